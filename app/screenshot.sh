#!/usr/bin/env bash
# Shows the publisher window as a user sees it: starts the demo FTP server and the window under
# Xvfb, saves a screenshot, clicks "Publish", and saves a second one with the log filled.
#   app/screenshot.sh [OUTPUT_DIR]      (default: ./screenshots)
# Needs: xvfb, xdotool, imagemagick (installed here when missing and running as root).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-screenshots}
mkdir -p "$out"
need=()
command -v Xvfb >/dev/null || need+=(xvfb)
command -v xdotool >/dev/null || need+=(xdotool)
command -v import >/dev/null || need+=(imagemagick)
if [ ${#need[@]} -gt 0 ]; then
  [ "$(id -u)" = 0 ] || { echo "please install: ${need[*]}" >&2; exit 2; }
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi
[ -x build/app/vxpublisher ] || { cmake -S . -B build -G Ninja >/dev/null && cmake --build build --target vxpublisher; }

work=$(mktemp -d /tmp/vxpublisher-shot.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

mkdir -p "$work/remote/forpublish" "$work/site/css" "$work/site/img"
echo '<h1>Hello</h1>' > "$work/site/index.html"
echo 'body{}' > "$work/site/css/site.css"
head -c 50000 /dev/urandom > "$work/site/img/photo.jpg"
echo publishdemos > "$work/password"
/usr/bin/python3 scripts/demo_ftp_server.py --root "$work/remote" --user VexaTester \
  --password-file "$work/password" --port 2121 > "$work/port" 2> "$work/server.log" &
pids+=($!)

display=:97
Xvfb "$display" -screen 0 800x600x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
pids+=($!)
sleep 1
DISPLAY=$display VXPUBLISHER_LOCAL_FOLDER="$work/site" build/app/vxpublisher > "$work/app.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  win=$(DISPLAY=$display xdotool search --name "Publish FTP directory" 2>/dev/null | head -n1 || true)
  [ -n "$win" ] && break
  sleep 0.2
done
[ -n "${win:-}" ] || { echo "the window did not appear"; cat "$work/app.log"; exit 1; }
sleep 0.5
DISPLAY=$display import -window "$win" "$out/window.png"
# "Publish" sits at 23,169 in the main panel, below the 78-pixel logo strip.
DISPLAY=$display xdotool mousemove --window "$win" 60 259 click 1
sleep 2
DISPLAY=$display import -window "$win" "$out/window-published.png"
echo "saved $out/window.png and $out/window-published.png"
