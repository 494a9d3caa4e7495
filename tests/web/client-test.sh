#!/usr/bin/env bash
# The HTTP clients that scripts use, against the built jukebox on port 80: each
# must get status 200, the page's content type and the very bytes of the page,
# as gzip where it offers gzip;
# a simple request (no version) gets the page bare, and a method other than GET
# and POST gets nothing. Needs port 80 to itself: run it through
# run-in-network-namespace.sh.
# Usage: client-test.sh PROGRAM
set -euo pipefail
[[ -n ${TOLVANE_IN_NETWORK_NAMESPACE:-} ]] || { echo "run me in a private network namespace" >&2; exit 2; }

for tool in curl python3 node; do
  command -v "$tool" >/dev/null || { echo "SKIP: no $tool (scripts/install-deps --test installs it)"; exit 77; }
done

program=$(realpath "$1")
passed=0
folder=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$folder"
}
trap cleanup EXIT

ok() {
  echo "ok - $*"
  ((++passed))
}

fail() {
  echo "FAIL: $*"
  echo "program log:"
  cat "$folder/log"
  exit 1
}

# The songs need not play: their names make the page, one of them outside ASCII.
cp "$program" "$folder/tolvane"
mkdir "$folder/mp3"
touch "$folder/mp3/Café.mp3" "$folder/mp3/Rock 'n' Roll.mp3"
SDL_AUDIODRIVER=dummy "$folder/tolvane" >"$folder/log" 2>&1 &
pid=$!
for ((try = 0; try < 100; ++try)); do
  grep -q 'Socket.Listen()' "$folder/log" && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended"
  sleep 0.1
done
grep -q 'Socket.Listen()' "$folder/log" || fail "not listening after ten seconds"

url=http://127.0.0.1/

# Sends REQUEST's bytes on a connection of its own, ends its sending side (a
# simple request has no empty line to end it), and writes the whole answer to
# FILE.
raw() {  # raw REQUEST FILE
  python3 - "$1" "$2" <<'EOF' || fail "no end of the answer to $1"
import socket, sys
with socket.create_connection(("127.0.0.1", 80), timeout=10) as connection:
    connection.sendall(sys.argv[1].encode("latin-1"))
    connection.shutdown(socket.SHUT_WR)
    with open(sys.argv[2], "wb") as answer:
        while chunk := connection.recv(65536):
            answer.write(chunk)
EOF
}

# The clients. Each writes the body of the answer to FILE, decoded, and prints
# the status, the content type and the content coding on the wire ("none"
# without one).
curl_get() {
  curl -sS --max-time 10 -o "$1" -w '%{http_code} %{content_type} %header{content-encoding}' "$url" |
    sed 's/ $/ none/'
}
curl_compressed_get() {
  curl -sS --compressed --max-time 10 -o "$1" \
    -w '%{http_code} %{content_type} %header{content-encoding}' "$url" | sed 's/ $/ none/'
}
python_get() {
  python3 - "$1" "$url" <<'EOF'
import sys, urllib.request
with urllib.request.urlopen(sys.argv[2], timeout=10) as answer:
    open(sys.argv[1], "wb").write(answer.read())
    print(answer.status, answer.headers["Content-Type"],
          answer.headers.get("Content-Encoding", "none"), end="")
EOF
}
node_get() {
  node --input-type=module -e '
    import fs from "node:fs";
    const answer = await fetch(process.argv[2], { signal: AbortSignal.timeout(10000) });
    fs.writeFileSync(process.argv[1], Buffer.from(await answer.arrayBuffer()));
    const coding = answer.headers.get("content-encoding") ?? "none";
    process.stdout.write(`${answer.status} ${answer.headers.get("content-type")} ${coding}`);
  ' "$1" "$url"
}

# The bare page answers the simple request, which the head never opens.
raw $'GET /\r\n' "$folder/page"
head -c 8 "$folder/page" | cmp -s - <(printf '<html>\r\n') || fail "the simple request got no bare page"
LC_ALL=C grep -qa $'Caf\xe9' "$folder/page" || fail "the page does not name Café in windows-1252"
ok "a simple request gets the bare page"

# Those that offer gzip get it, and decode it to the very page; curl without
# --compressed and urllib offer nothing and get the page as it is.
for client_coding in curl_get:none curl_compressed_get:gzip python_get:none node_get:gzip; do
  client=${client_coding%:*}
  expected="200 text/html; charset=windows-1252 ${client_coding#*:}"
  got=$("$client" "$folder/body") || fail "$client: the request failed"
  [[ $got == "$expected" ]] || fail "$client: '$got', not '$expected'"
  cmp -s "$folder/body" "$folder/page" || fail "$client: the body is not the page"
  ok "$client gets status 200 and the page (coding: ${client_coding#*:})"
done

# A script's command: a URL-encoded form, as curl -d sends it.
got=$(curl -sS --max-time 10 -o "$folder/body" -w '%{http_code}' -d 'form_name=changesong&song_id=2' "$url") ||
  fail "curl -d: the request failed"
[[ $got == 200 ]] || fail "curl -d: status $got"
grep -qF "Currently Playing: Rock &#39;n&#39; Roll" "$folder/body" || fail "curl -d: the page names no new song"
# The log's own thread writes the line, at once but not before the answer.
for ((try = 0; try < 100; ++try)); do
  grep -qF "NewSong( 'Rock 'n' Roll' )" "$folder/log" && break
  sleep 0.1
done
grep -qF "NewSong( 'Rock 'n' Roll' )" "$folder/log" || fail "curl -d: no NewSong logged in ten seconds"
ok "curl -d changes the song"

for version in " HTTP/1.1" " HTTP/1.0" ""; do
  raw "DELETE /$version"$'\r\n\r\n' "$folder/body"
  [[ ! -s $folder/body ]] || fail "DELETE /$version got $(wc -c <"$folder/body") bytes"
done
ok "other methods get no bytes"
echo "$passed passed, 0 failed"
