#!/usr/bin/env bash
# Installs the browser test's npm packages, as the committed lock file names
# them, into TEST_DIR (in the build folder): again only when the lock changed.
# Usage: install-modules.sh TEST_DIR
set -euo pipefail
cd "$1"
stamp=node_modules/.installed-lock.json
if ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi
