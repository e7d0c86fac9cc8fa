#!/usr/bin/env bash
# The main job: set up, build, start a local FTP server with a demo account, make a sample tree,
# publish it with vxpublish, show that the remote copy is identical, stop the server.
#   scripts/demo.sh            publish from the command line
#   scripts/demo.sh --window   open the publisher window against the same server (needs a display)
# VXPUBLISH=/usr/bin/vxpublish SKIP_BUILD=1 scripts/demo.sh runs an installed vxpublish instead.
# DEMO_PORT picks the server's port (default: a free one).
# Exit status: 0 when the server's copy is identical, non-zero (with the reason) otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-cli}
vxpublish=${VXPUBLISH:-build/cli/vxpublish}
if [ "${SKIP_BUILD:-0}" != 1 ]; then
  [ "${SKIP_DEPS:-0}" = 1 ] || scripts/install-deps.sh
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S . -B build -G Ninja "${launcher[@]}" >/dev/null
  cmake --build build -j "$(nproc)"
fi

work=$(mktemp -d /tmp/vxpublish-demo.XXXXXX)
server_pid=""
# Keeps the demo's own status: the server it stops ends by a signal, and waiting for it must
# not turn a finished demo into a failed one.
cleanup() {
  local status=$?
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

# The demo account's password is made for this run and kept in a file only we can read.
mkdir -p "$work/remote/forpublish" "$work/site"
umask 077
head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$work/password"
umask 022

/usr/bin/python3 scripts/demo_ftp_server.py --root "$work/remote" --user VexaTester \
  --password-file "$work/password" --port "${DEMO_PORT:-0}" > "$work/port" 2> "$work/server.log" &
server_pid=$!
for _ in $(seq 100); do
  [ -s "$work/port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break # ended before it listened
  sleep 0.1
done
port=$(head -n1 "$work/port")
if ! [[ "$port" =~ ^[0-9]+$ ]]; then
  echo "the demo FTP server did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
fi
url="ftp://VexaTester@127.0.0.1:$port/forpublish/"
echo "Demo FTP server on 127.0.0.1:$port, account VexaTester"

# A small web site: pages, styles, pictures, nested folders, and names a user might have.
site="$work/site"
mkdir -p "$site/css" "$site/img" "$site/docs/2026" "$site/Über uns"
printf '<!doctype html>\n<title>Demo</title>\n<h1>Published by vxpublish</h1>\n' > "$site/index.html"
printf 'body { font-family: sans-serif; }\n' > "$site/css/site.css"
head -c 20000 /dev/urandom > "$site/img/photo.jpg"
head -c 300000 /dev/urandom > "$site/docs/2026/report 2026.pdf"
printf 'Wir über uns\n' > "$site/Über uns/index.html"
printf 'notes #1 & 100%% done\n' > "$site/docs/notes #1.txt"
: > "$site/docs/empty.txt"

case "$mode" in
  --window)
    if [ -z "${DISPLAY:-}" ] || [ ! -x build/app/vxpublisher ]; then
      echo "The window needs a display and Qt 6 (build/app/vxpublisher)." >&2
      exit 2
    fi
    # A settings folder of its own and no session bus, so the demo neither reads nor changes the user's
    # settings or remembered password.
    env -u DBUS_SESSION_BUS_ADDRESS XDG_CONFIG_HOME="$work/config" \
      VXPUBLISHER_LOCAL_FOLDER="$site" VXPUBLISHER_FTP_DIR="ftp://127.0.0.1:$port/forpublish" \
      VXPUBLISHER_PASSWORD_FILE="$work/password" build/app/vxpublisher
    ;;
  *)
    if ! command -v "$vxpublish" >/dev/null; then
      echo "$vxpublish was not built." >&2
      exit 1
    fi
    "$vxpublish" --password-file "$work/password" --verbose "$site" "$url"
    echo
    echo "Comparing the local tree with the server's copy:"
    if diff -r "$site" "$work/remote/forpublish"; then
      echo "identical: $(find "$site" -type f | wc -l) files"
    else
      echo "the remote copy differs" >&2
      exit 1
    fi
    ;;
esac
