#!/usr/bin/env bash
# Runs the built jukebox on port 80 of a private network namespace, over three
# noisy songs, and drives it from a browser with browser-test.mjs.
# Usage: run-browser-test.sh PROGRAM chromium|firefox|webkit TEST_DIR
# TEST_DIR holds browser-test.mjs and its node_modules (see CMakeLists.txt).
# Exits 77 when the browser, or for WebKit its virtual display, is not installed.
set -euo pipefail
program=$(realpath "$1")
browser=$2
here=$(realpath "$3")

case $browser in
  chromium) executable=/usr/bin/chromium package=chromium ;;
  firefox) executable=/usr/bin/firefox-esr package=firefox-esr ;;
  webkit) executable=/usr/bin/WebKitWebDriver package=webkit2gtk-driver ;;
  *) echo "unknown browser $browser" >&2; exit 2 ;;
esac
if [[ ! -x "$executable" ]]; then
  echo "SKIP: $executable not found (scripts/install-deps --test installs $package)"
  exit 77
fi
if [[ $browser == webkit && ! -x /usr/bin/Xvfb ]]; then
  echo "SKIP: /usr/bin/Xvfb not found (scripts/install-deps --test installs xvfb)"
  exit 77
fi

folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cp "$program" "$folder/tolvane"
mkdir "$folder/mp3"
# Twenty seconds of noise: every sample of a playing song is far from silence.
sox -q -n -r 44100 -c 2 -b 16 "$folder/noise.wav" synth 20 whitenoise vol 0.5
for name in "Café" "日本" "Rock 'n' Roll"; do
  lame --quiet -b 64 "$folder/noise.wav" "$folder/mp3/$name.mp3"
done
rm "$folder/noise.wav"

# Without root, a user namespace gives the rights to make the network one.
namespace=(unshare --net)
((EUID == 0)) || namespace=(unshare --map-root-user --net)
"${namespace[@]}" -- bash -c 'ip link set lo up && node "$1/browser-test.mjs" "$2" "$3"' _ "$here" "$browser" "$folder"
