#!/usr/bin/env bash
# Runs a command in a private network namespace with its loopback up, so that
# what it counts there (listen-queue overflows, say) is its own, and sets
# TOLVANE_IN_NETWORK_NAMESPACE for it. Exits 77 (skipped) where no namespace
# can be made.
set -euo pipefail
if [[ -z ${TOLVANE_IN_NETWORK_NAMESPACE:-} ]]; then
  unshare_cmd=(unshare --net)
  ((EUID == 0)) || unshare_cmd+=(--map-root-user)
  if ! "${unshare_cmd[@]}" true 2>/dev/null; then
    echo "run-in-network-namespace: needs root or unprivileged user namespaces: skipped"
    exit 77
  fi
  exec "${unshare_cmd[@]}" -- env TOLVANE_IN_NETWORK_NAMESPACE=1 "$0" "$@"
fi
ip link set lo up
exec "$@"
