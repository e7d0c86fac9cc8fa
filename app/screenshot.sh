#!/usr/bin/env bash
# Shows the publisher window as a user sees it: starts the demo FTP server and the window under
# Xvfb, saves a screenshot, clicks "Publish", waits until the status bar says the run has ended
# (or a time-out), and saves a second one with the finished log.
#   app/screenshot.sh [OUTPUT_DIR]      (default: ./screenshots)
# Needs: xvfb, xdotool, imagemagick (installed here when missing and running as root).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-screenshots}
timeout_s=${SCREENSHOT_TIMEOUT:-60}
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
cleanup() {
  local status=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

# A small site with the kinds of names users have: the log shows them as written.
site=$work/site
mkdir -p "$work/remote/forpublish" "$site/css" "$site/img" "$site/Über uns" "$site/docs"
echo '<h1>Hello</h1>' > "$site/index.html"
echo '<h1>My page</h1>' > "$site/my page.html"
echo 'body{}' > "$site/css/site.css"
echo 'Wir über uns' > "$site/Über uns/index.html"
echo 'notes' > "$site/docs/notes #1.txt"
head -c 50000 /dev/urandom > "$site/img/photo.jpg"
umask 077
head -c 9 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$work/password"
umask 022
/usr/bin/python3 scripts/demo_ftp_server.py --root "$work/remote" --user VexaTester \
  --password-file "$work/password" > "$work/port" 2> "$work/server.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(head -n1 "$work/port")
[[ "$port" =~ ^[0-9]+$ ]] || { echo "the demo FTP server did not start:" >&2; cat "$work/server.log" >&2; exit 1; }

# Xvfb picks a free display and writes its number to fd 3.
exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"

# Its own settings folder and no session bus: nothing of the user's is read or written.
status_file=$work/status
env -u DBUS_SESSION_BUS_ADDRESS XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work" \
  VXPUBLISHER_LOCAL_FOLDER="$site" VXPUBLISHER_FTP_DIR="ftp://127.0.0.1:$port/forpublish" \
  VXPUBLISHER_PASSWORD_FILE="$work/password" VXPUBLISHER_STATUS_FILE="$status_file" \
  build/app/vxpublisher > "$work/app.log" 2>&1 &
pids+=($!)
win=""
for _ in $(seq 100); do
  win=$(xdotool search --name "Publish FTP directory" 2>/dev/null | head -n1 || true)
  [ -n "$win" ] && [ -s "$status_file" ] && break
  sleep 0.1
done
[ -n "$win" ] || { echo "the window did not appear" >&2; cat "$work/app.log" >&2; exit 1; }
sleep 0.5 # let the first frame be painted
import -window "$win" "$out/window.png"

# The window writes its status on every change; a run has ended when "Ready" follows "Publishing...".
rm -f "$status_file"
# "Publish" sits at 23,169 in the main panel, below the 78-pixel logo strip.
xdotool mousemove --window "$win" 60 259 click 1
ended=0
for _ in $(seq $((timeout_s * 10))); do
  if [ "$(cat "$status_file" 2>/dev/null)" = "Ready" ]; then ended=1; break; fi
  sleep 0.1
done
[ "$ended" = 1 ] || echo "the run did not end within ${timeout_s}s; capturing as it is" >&2
sleep 0.3 # the last log line and the status bar are painted
import -window "$win" "$out/window-published.png"
echo "saved $out/window.png and $out/window-published.png"
[ "$ended" = 1 ]
