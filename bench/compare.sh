#!/usr/bin/env bash
# Times vxpublish against lftp (mirror -R, 5 parallel) and curl (one connection) on a private vsftpd
# bound to 127.0.0.1, checks every uploaded tree by sha256, and measures vxpublish's peak memory on a
# tree of 100,000 empty files. Needs root: it installs missing tools and makes a temporary FTP account.
# See bench/README.md.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(dirname "$HERE")

ROUNDS=5
ROUNDS_SET=0
TREES=A,B,C,M
TOOLS=vxpublish,lftp,curl
QUICK=0
VXPUBLISH=${VXPUBLISH:-$ROOT/build/cli/vxpublish}
KEEP_LOGS=
SERVE=0

usage() {
  cat <<EOF
usage: bench/compare.sh [options]

  --rounds N        timed rounds per tree and tool (default 5; 2 with --quick)
  --trees LIST      trees to run, from A,B,C,M (default A,B,C,M; M is the memory check)
  --tools LIST      tools to time, from vxpublish,lftp,curl (default all three)
  --quick           small trees and 2 rounds: a smoke run
  --vxpublish PATH  the publisher to time (default build/cli/vxpublish, or \$VXPUBLISH)
  --keep-logs DIR   copy the server's protocol log and xferlog into DIR before cleaning up
  --serve           only start the server and the account, print how to reach them, and wait
                    (for tracing a tool by hand; Ctrl-C or SIGTERM cleans up)
  -h, --help        this text
EOF
}

die() {
  echo "compare.sh: $*" >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case "$1" in
  --rounds) ROUNDS=${2:?}; ROUNDS_SET=1; shift 2 ;;
  --trees) TREES=${2:?}; shift 2 ;;
  --tools) TOOLS=${2:?}; shift 2 ;;
  --quick) QUICK=1; shift ;;
  --vxpublish) VXPUBLISH=${2:?}; shift 2 ;;
  --keep-logs) KEEP_LOGS=${2:?}; shift 2 ;;
  --serve) SERVE=1; shift ;;
  -h | --help) usage; exit 0 ;;
  *) usage >&2; exit 2 ;;
  esac
done
[[ "$ROUNDS" =~ ^[1-9][0-9]*$ ]] || die "--rounds needs a positive number"
if [ "$QUICK" = 1 ] && [ "$ROUNDS_SET" = 0 ]; then ROUNDS=2; fi
[ "$(id -u)" = 0 ] || die "run as root: the script makes (and removes) a temporary FTP account"

# --- 1. tools ------------------------------------------------------------------------------------------
install_missing() {
  local missing=()
  [ -x /usr/sbin/vsftpd ] || missing+=(vsftpd)
  command -v lftp >/dev/null || missing+=(lftp)
  command -v curl >/dev/null || missing+=(curl)
  [ -x /usr/bin/time ] || missing+=(time)
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  # The package would start a system-wide server on port 21; keep it from starting while installing.
  local policy=/usr/sbin/policy-rc.d made_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && made_policy=1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  [ "$made_policy" = 1 ] && rm -f "$policy"
  return 0
}
install_missing
if [ "$SERVE" = 0 ] && [[ ",$TOOLS," == *",vxpublish,"* ]]; then
  [ -x "$VXPUBLISH" ] || die "no vxpublish at $VXPUBLISH (build it, pass --vxpublish PATH, or --tools lftp,curl)"
fi

# --- cleanup ---------------------------------------------------------------------------------------------
WORK=
FTP_USER=
VSFTPD_PID=
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [ -n "$VSFTPD_PID" ] && kill -0 "$VSFTPD_PID" 2>/dev/null; then
    # Sessions are children of the listener: end them, then the listener.
    for child in $(ps -o pid= --ppid "$VSFTPD_PID" 2>/dev/null); do kill "$child" 2>/dev/null || true; done
    kill "$VSFTPD_PID" 2>/dev/null || true
    wait "$VSFTPD_PID" 2>/dev/null || true
  fi
  if [ -n "$KEEP_LOGS" ] && [ -n "$WORK" ] && [ -d "$WORK/logs" ]; then
    mkdir -p "$KEEP_LOGS" && cp "$WORK"/logs/* "$KEEP_LOGS"/ 2>/dev/null || true
  fi
  if [ -n "$FTP_USER" ] && id "$FTP_USER" >/dev/null 2>&1; then
    userdel "$FTP_USER" 2>/dev/null || true
  fi
  [ -n "$WORK" ] && rm -rf "$WORK"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

WORK=$(mktemp -d /tmp/vxbench.XXXXXX)
chmod 755 "$WORK" # the FTP account must reach its root below it
mkdir -p "$WORK/logs" "$WORK/empty" "$WORK/ftproot" "$WORK/trees"

# --- 3. the account and the server ------------------------------------------------------------------------
FTP_USER=vxbench$$
FTP_PASSWORD=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
useradd --no-create-home --home-dir "$WORK/ftproot" --shell /bin/sh --user-group "$FTP_USER"
echo "$FTP_USER:$FTP_PASSWORD" | chpasswd
chown "$FTP_USER:" "$WORK/ftproot"
(umask 077 && printf '%s\n' "$FTP_PASSWORD" >"$WORK/password")
# curl and lftp read the account from files too, so the password never appears in the process list.
(umask 077 && printf 'machine 127.0.0.1 login %s password %s\n' "$FTP_USER" "$FTP_PASSWORD" >"$WORK/netrc")

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
PORT=$(free_port)
# Passive ports below the kernel's ephemeral range: after thousands of uploads most ephemeral ports are held
# by client sockets in TIME_WAIT, which even SO_REUSEADDR does not let the server bind; after ten such ports in a
# row it drops the session ("500 OOPS" to PASV).
EPHEMERAL_LOW=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range)
PASV_MIN=10000
PASV_MAX=$((EPHEMERAL_LOW > 20000 ? EPHEMERAL_LOW - 1 : 19999))

sed -e "s|@PORT@|$PORT|" -e "s|@EMPTY@|$WORK/empty|" -e "s|@LOGS@|$WORK/logs|g" \
  -e "s|@PASV_MIN@|$PASV_MIN|" -e "s|@PASV_MAX@|$PASV_MAX|" -e "s|@USER@|$FTP_USER|" \
  "$HERE/vsftpd-bench.conf" >"$WORK/vsftpd.conf"
echo "$FTP_USER" >"$WORK/userlist"
sed -i "s|@USERLIST@|$WORK/userlist|" "$WORK/vsftpd.conf"

/usr/sbin/vsftpd "$WORK/vsftpd.conf" >"$WORK/logs/vsftpd.stderr" 2>&1 &
VSFTPD_PID=$!
for _ in $(seq 100); do
  if /usr/bin/python3 -c "import socket,sys; s=socket.create_connection(('127.0.0.1',$PORT),0.2); sys.exit(0 if s.recv(64).startswith(b'220') else 1)" 2>/dev/null; then
    break
  fi
  kill -0 "$VSFTPD_PID" 2>/dev/null || { cat "$WORK/logs/vsftpd.stderr" >&2; die "vsftpd did not start"; }
  sleep 0.1
done
echo "vsftpd on 127.0.0.1:$PORT (pid $VSFTPD_PID), account $FTP_USER, work folder $WORK"

if [ "$SERVE" = 1 ]; then
  echo "serving: ftp://$FTP_USER@127.0.0.1:$PORT/  password file $WORK/password  netrc $WORK/netrc"
  echo "root folder $WORK/ftproot  protocol log $WORK/logs/vsftpd.log"
  while kill -0 "$VSFTPD_PID" 2>/dev/null; do sleep 1; done
  exit 0
fi

# --- 2, 4-7. trees, timed rounds, checks, figures ---------------------------------------------------------
args=(--work "$WORK" --port "$PORT" --user "$FTP_USER" --rounds "$ROUNDS" --trees "$TREES" --tools "$TOOLS"
  --vxpublish "$VXPUBLISH")
[ "$QUICK" = 1 ] && args+=(--quick)
/usr/bin/python3 "$HERE/compare_run.py" "${args[@]}"
