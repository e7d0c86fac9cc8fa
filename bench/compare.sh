#!/usr/bin/env bash
# Times vxpublish against lftp (mirror -R) and curl on a private vsftpd, and against curl's parallel mode on a
# private nginx WebDAV (HTTP PUT) and, when asked, against s3cmd, aws and rclone on the tests' object store;
# checks every uploaded tree by sha256, and measures vxpublish's and lftp's
# peak memory and time on trees of 1,000, 10,000 and 100,000 empty files. With --rtt MS the servers sit in
# their own network namespace behind a link delayed by MS/2 each way, and the clients run on the other side
# of it. Needs root: it installs missing
# tools, makes a temporary account and, for --rtt, namespaces. See bench/README.md.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(dirname "$HERE")

ROUNDS=
TREES=
TOOLS=
PARALLEL=
QUICK=0
RTT_MS=0
VXPUBLISH=${VXPUBLISH:-$ROOT/build/cli/vxpublish}
KEEP_LOGS=
SERVE=0
FTP_TOOLS=vxpublish,lftp,curl
HTTP_TOOLS=vxpublish-put,curl-put,vxpublish-basic,curl-basic
SECURE_TOOLS=vxpublish-ftps,lftp-ftps,vxpublish-sftp,lftp-sftp
TRUST_TOOLS=vxpublish-bundle-ftps,vxpublish-default-ftps,vxpublish-insecure-ftps
S3_TOOLS=vxpublish-s3,s3cmd,aws-s3,rclone-s3
# The delayed link: server and client addresses inside the run's own namespaces, reachable from nowhere else.
SERVER_NET_ADDR=192.168.213.1
CLIENT_NET_ADDR=192.168.213.2
# Whole-run bound for one tool's upload; compare_run.py ends a run that takes longer.
RUN_TIMEOUT_S=${RUN_TIMEOUT_S:-900}

usage() {
  cat <<USAGE
usage: bench/compare.sh [options]

  --rounds N        timed rounds per tree, tool and parallel setting (default 5; 3 with --rtt; 2 with --quick)
  --trees LIST      trees to run, from A,B,C,M,R (default A,B,C,M,R, with --rtt A; M is the memory check,
                    R the re-run case: second runs over tree A with only changed files sent, and over M)
  --tools LIST      tools to time, from $FTP_TOOLS,$HTTP_TOOLS,
                    $SECURE_TOOLS,
                    $TRUST_TOOLS, $S3_TOOLS
                    (default all but the trust and object-store ones; with --rtt the FTP ones); the HTTP, FTPS
                    and SFTP ones run on trees A and C, the object-store ones on A, B and C (loopback only)
  --parallel LIST   connections per tool, one timed set per value (default 5; with --rtt 5,16)
  --rtt MS          put the servers behind a link with an MS round trip (MS/2 each way), e.g. --rtt 20
  --quick           small trees and 2 rounds: a smoke run
  --vxpublish PATH  the publisher to time (default build/cli/vxpublish, or \$VXPUBLISH)
  --keep-logs DIR   copy the servers' logs and each tool's output into DIR before cleaning up
  --serve           only start the servers and the account, print how to reach them, and wait
                    (for tracing a tool by hand; Ctrl-C or SIGTERM cleans up)
  -h, --help        this text
USAGE
}

die() {
  echo "compare.sh: $*" >&2
  exit 2
}

# The first value whose condition holds: pick_default QUICK_VALUE RTT_VALUE OTHER_VALUE, "" skips one.
pick_default() {
  if [ "$QUICK" = 1 ] && [ -n "$1" ]; then echo "$1"; elif [ "$RTT_MS" != 0 ]; then echo "$2"; else echo "$3"; fi
}

parse_args() {
  while [ $# -gt 0 ]; do
    case "$1" in
    --rounds) ROUNDS=${2:?}; shift 2 ;;
    --trees) TREES=${2:?}; shift 2 ;;
    --tools) TOOLS=${2:?}; shift 2 ;;
    --parallel) PARALLEL=${2:?}; shift 2 ;;
    --rtt) RTT_MS=${2:?}; shift 2 ;;
    --quick) QUICK=1; shift ;;
    --vxpublish) VXPUBLISH=${2:?}; shift 2 ;;
    --keep-logs) KEEP_LOGS=${2:?}; shift 2 ;;
    --serve) SERVE=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
    esac
  done
  [[ "$RTT_MS" =~ ^[0-9]+$ ]] || die "--rtt needs a whole number of milliseconds"
  [ $((RTT_MS % 2)) = 0 ] || die "--rtt needs an even number: each way is delayed by half"
  ROUNDS=${ROUNDS:-$(pick_default 2 3 5)}
  TREES=${TREES:-$(pick_default "" A A,B,C,M,R)}
  TOOLS=${TOOLS:-$(pick_default "" "$FTP_TOOLS" "$FTP_TOOLS,$HTTP_TOOLS,$SECURE_TOOLS")}
  PARALLEL=${PARALLEL:-$(pick_default "" 5,16 5)}
  [[ "$ROUNDS" =~ ^[1-9][0-9]*$ ]] || die "--rounds needs a positive number"
  [[ "$PARALLEL" =~ ^[1-9][0-9]*(,[1-9][0-9]*)*$ ]] || die "--parallel needs positive numbers separated by commas"
  [ "$(id -u)" = 0 ] || die "run as root: the script makes (and removes) a temporary account"
  if uses_s3 && [ "$RTT_MS" != 0 ]; then die "the object-store tools run on loopback only (the store listens on 127.0.0.1)"; fi
}

uses_tool() { [[ ",$TOOLS," == *",$1,"* ]]; }
uses_http() { uses_tool vxpublish-put || uses_tool curl-put || uses_tool vxpublish-basic || uses_tool curl-basic; }
uses_ftps() { [[ ",$TOOLS," == *-ftps,* ]]; }
uses_sftp() { uses_tool vxpublish-sftp || uses_tool lftp-sftp; }
uses_s3() { uses_tool vxpublish-s3 || uses_tool s3cmd || uses_tool aws-s3 || uses_tool rclone-s3; }

# --- 1. tools ------------------------------------------------------------------------------------------
install_missing() {
  local missing=()
  [ -x /usr/sbin/vsftpd ] || missing+=(vsftpd)
  command -v lftp >/dev/null || missing+=(lftp)
  command -v curl >/dev/null || missing+=(curl)
  [ -x /usr/bin/time ] || missing+=(time)
  if uses_http; then [ -x /usr/sbin/nginx ] || missing+=(nginx-light); fi
  if uses_ftps; then command -v openssl >/dev/null || missing+=(openssl); fi
  if uses_sftp; then
    [ -x /usr/sbin/sshd ] || missing+=(openssh-server)
    command -v ssh >/dev/null || missing+=(openssh-client)
  fi
  if uses_s3; then
    for c in ceph-mon ceph-osd radosgw; do command -v $c >/dev/null || missing+=($c); done
    command -v ceph >/dev/null || missing+=(ceph-common)
    command -v s3cmd >/dev/null || missing+=(s3cmd)
    [ -x /usr/bin/aws ] || missing+=(awscli)
    command -v rclone >/dev/null || missing+=(rclone)
  fi
  if [ "$RTT_MS" != 0 ]; then
    command -v vde_switch >/dev/null || missing+=(vde-switch)
    command -v wirefilter >/dev/null || missing+=(vde-wirefilter)
    command -v ping >/dev/null || missing+=(iputils-ping)
  fi
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  # The packages would start system-wide servers; keep them from starting while installing.
  local policy=/usr/sbin/policy-rc.d made_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && made_policy=1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  [ "$made_policy" = 1 ] && rm -f "$policy"
  return 0
}

check_tools() {
  if [ "$SERVE" = 0 ] && [[ ",$TOOLS," == *,vxpublish* ]]; then
    [ -x "$VXPUBLISH" ] || die "no vxpublish at $VXPUBLISH (build it, pass --vxpublish PATH, or leave it out of --tools)"
  fi
  if uses_http; then
    /usr/sbin/nginx -V 2>&1 | grep -q -- --with-http_dav_module || die "this nginx has no WebDAV module (install nginx-light)"
  fi
}

# --- cleanup ---------------------------------------------------------------------------------------------
WORK=
FTP_USER=
SERVER_PIDS=()
NETNS=()
NS_SRV=
NS_CLI=
NS_NET=
MADE_RUN_SSHD=0
S3_DIR=

stop_daemon() {
  local pid=$1 child
  kill -0 "$pid" 2>/dev/null || return 0
  # Sessions and workers are children of the listener: end them, then the listener.
  for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do kill "$child" 2>/dev/null || true; done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

pids_in_namespaces() {
  local ns
  for ns in "${NETNS[@]}"; do ip netns pids "$ns" 2>/dev/null || true; done
}

# Every process inside the run's own namespaces was started by this run (switch, filter, servers, clients).
remove_namespaces() {
  [ ${#NETNS[@]} -eq 0 ] && return 0
  local pids ns
  pids=$(pids_in_namespaces)
  [ -n "$pids" ] && kill $pids 2>/dev/null
  for _ in $(seq 30); do
    pids=$(pids_in_namespaces)
    [ -z "$pids" ] && break
    sleep 0.1
  done
  [ -n "$pids" ] && kill -9 $pids 2>/dev/null
  # Deleting a namespace deletes its veths, bridges and taps with it.
  for ns in "${NETNS[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
}

cleanup() {
  local rc=$? pid
  trap - EXIT INT TERM
  for pid in "${SERVER_PIDS[@]}"; do stop_daemon "$pid"; done
  if [ -n "$S3_DIR" ]; then "$ROOT/tests/servers/s3_server.sh" stop "$S3_DIR" >/dev/null 2>&1 || true; fi
  remove_namespaces || true
  if [ "$MADE_RUN_SSHD" = 1 ]; then rmdir /run/sshd 2>/dev/null || true; fi
  if [ -n "$KEEP_LOGS" ] && [ -n "$WORK" ] && [ -d "$WORK/logs" ]; then
    mkdir -p "$KEEP_LOGS" && cp "$WORK"/logs/* "$KEEP_LOGS"/ 2>/dev/null || true
    if [ -n "$S3_DIR" ]; then cp "$S3_DIR/log/client.rgw.a.log" "$KEEP_LOGS"/ 2>/dev/null || true; fi
  fi
  if [ -n "$FTP_USER" ] && id "$FTP_USER" >/dev/null 2>&1; then
    userdel "$FTP_USER" 2>/dev/null || true
  fi
  [ -n "$WORK" ] && rm -rf "$WORK"
  exit "$rc"
}

# Servers run in the server namespace and clients in the client one when there is a delayed link. Prefixes,
# not functions, so that a server started with & is the listener itself, not a subshell above it.
IN_SERVER=()
IN_CLIENT=()

# --- 2. the delayed link ---------------------------------------------------------------------------------
# server ns: veth - bridge - tap A = hub = wirefilter (delays both ways) = tap B - bridge - veth :client ns
# The bridges, taps, hub and filter live in a third namespace, so nothing touches the host's own network.
make_namespaces() {
  local ns
  NS_SRV=vxb$$s NS_NET=vxb$$n NS_CLI=vxb$$c
  IN_SERVER=(ip netns exec "$NS_SRV")
  IN_CLIENT=(ip netns exec "$NS_CLI")
  for ns in "$NS_SRV" "$NS_NET" "$NS_CLI"; do
    ip netns add "$ns"
    NETNS+=("$ns")
    ip -n "$ns" link set lo up
  done
}

# One side of the filter: a veth from HOST_NS to a bridge in the link's namespace that also holds TAP.
bridge_side() {
  local bridge=$1 host_ns=$2 veth=$3 addr=$4 tap=$5 dev
  ip -n "$NS_NET" link add "$bridge" type bridge
  ip -n "$NS_NET" tuntap add "$tap" mode tap
  ip -n "$host_ns" link add "$veth" type veth peer name "${veth}p" netns "$NS_NET"
  for dev in "${veth}p" "$tap"; do ip -n "$NS_NET" link set "$dev" master "$bridge"; done
  for dev in "$bridge" "$tap" "${veth}p"; do ip -n "$NS_NET" link set "$dev" up; done
  ip -n "$host_ns" addr add "$addr/24" dev "$veth"
  ip -n "$host_ns" link set "$veth" up
}

start_delay() {
  local half=$((RTT_MS / 2)) sock="$WORK/vde"
  ip netns exec "$NS_NET" vde_switch --daemon --hub --tap vxta --sock "$sock" \
    --pidfile "$WORK/vde_switch.pid" </dev/null >"$WORK/logs/vde_switch.log" 2>&1
  # wirefilter wants a console on stdin: an endless pipe gives it one that never closes.
  ip netns exec "$NS_NET" setsid -f sh -c "sleep infinity | wirefilter -v $sock:tap://vxtb -d $half" \
    </dev/null >"$WORK/logs/wirefilter.log" 2>&1
}

# Prints the round trip's min/avg/max in ms and sets RTT_MEASURED to the average.
measure_rtt() {
  local label=$1 out
  out=$("${IN_CLIENT[@]}" ping -n -q -c 20 -i 0.05 -w 15 "$SERVER_ADDR" 2>&1) || { echo "$out" >&2; die "no ping over the link"; }
  RTT_MEASURED=$(sed -n 's|.*= [0-9.]*/\([0-9.]*\)/.*|\1|p' <<<"$out")
  echo "round trip $label: $(grep -o '[0-9.]*/[0-9.]*/[0-9.]*/[0-9.]* ms' <<<"$out") (min/avg/max/mdev by ping)"
}

make_delayed_link() {
  make_namespaces
  bridge_side brs "$NS_SRV" vxs "$SERVER_NET_ADDR" vxta
  bridge_side brc "$NS_CLI" vxc "$CLIENT_NET_ADDR" vxtb
  start_delay
  SERVER_ADDR=$SERVER_NET_ADDR
  for _ in $(seq 30); do
    "${IN_CLIENT[@]}" ping -n -q -c 1 -w 1 "$SERVER_ADDR" >/dev/null 2>&1 && return 0
  done
  die "the delayed link passes no traffic (see $WORK/logs/wirefilter.log)"
}

# --- 3. the account and the servers ------------------------------------------------------------------------
make_account() {
  FTP_USER=vxbench$$
  local password
  password=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
  useradd --no-create-home --home-dir "$WORK/ftproot" --shell /bin/sh --user-group "$FTP_USER"
  echo "$FTP_USER:$password" | chpasswd
  chown "$FTP_USER:" "$WORK/ftproot" "$WORK/webroot"
  (umask 077 && printf '%s\n' "$password" >"$WORK/password")
  # curl and lftp read the account from files too, so the password never appears in the process list.
  (umask 077 && printf 'machine %s login %s password %s\n' "$SERVER_ADDR" "$FTP_USER" "$password" >"$WORK/netrc")
}

free_port() {
  "${IN_SERVER[@]}" /usr/bin/python3 -c "import socket; s=socket.socket(); s.bind(('$SERVER_ADDR',0)); print(s.getsockname()[1])"
}

# Waits until PORT answers from the clients' side (with a line starting with BANNER, when one is given).
wait_for_server() {
  local name=$1 pid=$2 port=$3 banner=$4 log=$5
  local probe="import socket,sys; s=socket.create_connection(('$SERVER_ADDR',$port),0.5)"
  [ -n "$banner" ] && probe+="; sys.exit(0 if s.recv(64).startswith(b'$banner') else 1)"
  for _ in $(seq 100); do
    "${IN_CLIENT[@]}" /usr/bin/python3 -c "$probe" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { cat "$log" >&2; die "$name did not start"; }
    sleep 0.1
  done
  die "$name does not answer on $SERVER_ADDR:$port"
}

# fill_template TEMPLATE OUT NAME=VALUE...: replaces every @NAME@.
fill_template() {
  local template=$1 out=$2 pair
  shift 2
  local args=()
  for pair in "$@"; do args+=(-e "s|@${pair%%=*}@|${pair#*=}|g"); done
  sed "${args[@]}" "$template" >"$out"
}

start_vsftpd() {
  FTP_PORT=$(free_port)
  # Passive ports below the kernel's ephemeral range: after thousands of uploads most ephemeral ports are held
  # by client sockets in TIME_WAIT, which even SO_REUSEADDR does not let the server bind; after ten such ports
  # in a row it drops the session ("500 OOPS" to PASV).
  local ephemeral_low pasv_max
  ephemeral_low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range)
  pasv_max=$((ephemeral_low > 20000 ? ephemeral_low - 1 : 19999))
  echo "$FTP_USER" >"$WORK/userlist"
  fill_template "$HERE/vsftpd-bench.conf" "$WORK/vsftpd.conf" PORT="$FTP_PORT" ADDR="$SERVER_ADDR" \
    EMPTY="$WORK/empty" LOGS="$WORK/logs" PASV_MIN=10000 PASV_MAX="$pasv_max" USERLIST="$WORK/userlist"
  "${IN_SERVER[@]}" /usr/sbin/vsftpd "$WORK/vsftpd.conf" >"$WORK/logs/vsftpd.stderr" 2>&1 &
  SERVER_PIDS+=($!)
  wait_for_server vsftpd $! "$FTP_PORT" 220 "$WORK/logs/vsftpd.stderr"
  echo "vsftpd on $SERVER_ADDR:$FTP_PORT (pid $!), account $FTP_USER, work folder $WORK"
}

# A certificate for the server's address, made for this run; it is its own CA, which the clients are given.
make_certificate() {
  (umask 077 && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$SERVER_ADDR" \
    -addext "subjectAltName=IP:$SERVER_ADDR" -keyout "$WORK/tls/key.pem" -out "$WORK/tls/cert.pem" \
    >"$WORK/logs/openssl.log" 2>&1) || { cat "$WORK/logs/openssl.log" >&2; die "openssl could not make a certificate"; }
}

# A second vsftpd like the first, but requiring TLS for the login and every data connection.
start_vsftpd_tls() {
  mkdir -p "$WORK/tls"
  make_certificate
  FTPS_PORT=$(free_port)
  {
    sed -e "s|^listen_port=.*|listen_port=$FTPS_PORT|" -e "s|/vsftpd\.log\$|/vsftpd-tls.log|" \
      -e "s|/xferlog\$|/xferlog-tls|" "$WORK/vsftpd.conf"
    cat <<TLS
ssl_enable=YES
rsa_cert_file=$WORK/tls/cert.pem
rsa_private_key_file=$WORK/tls/key.pem
force_local_logins_ssl=YES
force_local_data_ssl=YES
ssl_sslv2=NO
ssl_sslv3=NO
TLS
  } >"$WORK/vsftpd-tls.conf"
  "${IN_SERVER[@]}" /usr/sbin/vsftpd "$WORK/vsftpd-tls.conf" >"$WORK/logs/vsftpd-tls.stderr" 2>&1 &
  SERVER_PIDS+=($!)
  wait_for_server "vsftpd (TLS)" $! "$FTPS_PORT" 220 "$WORK/logs/vsftpd-tls.stderr"
  echo "vsftpd requiring TLS on $SERVER_ADDR:$FTPS_PORT (pid $!), CA $WORK/tls/cert.pem"
}

# A private sshd on a free port with a host key of its own, admitting only the run's account by password.
start_sshd() {
  mkdir -p "$WORK/ssh"
  # sshd insists on its privilege-separation folder; made here only if missing, and removed again at the end.
  if [ ! -d /run/sshd ]; then mkdir -m 755 /run/sshd && MADE_RUN_SSHD=1; fi
  ssh-keygen -q -t ed25519 -N "" -f "$WORK/ssh/host_ed25519" >/dev/null
  SFTP_PORT=$(free_port)
  cat >"$WORK/ssh/sshd_config" <<SSHD
ListenAddress $SERVER_ADDR:$SFTP_PORT
HostKey $WORK/ssh/host_ed25519
PidFile none
AllowUsers $FTP_USER
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
PermitRootLogin no
UsePAM no
StrictModes no
MaxSessions 200
MaxStartups 200
Subsystem sftp internal-sftp
SSHD
  printf '[%s]:%s %s\n' "$SERVER_ADDR" "$SFTP_PORT" "$(cut -d' ' -f1,2 "$WORK/ssh/host_ed25519.pub")" \
    >"$WORK/ssh/known_hosts"
  "${IN_SERVER[@]}" /usr/sbin/sshd -D -e -f "$WORK/ssh/sshd_config" >"$WORK/logs/sshd.log" 2>&1 &
  SERVER_PIDS+=($!)
  wait_for_server sshd $! "$SFTP_PORT" SSH- "$WORK/logs/sshd.log"
  echo "sshd on $SERVER_ADDR:$SFTP_PORT (pid $!), known hosts $WORK/ssh/known_hosts"
}

start_nginx() {
  HTTP_PORT=$(free_port)
  mkdir -p "$WORK/nginx"
  # The account of the run behind Basic below /auth/, read by nginx's workers (they run as that account).
  (umask 077 && printf '%s:{PLAIN}%s\n' "$FTP_USER" "$(cat "$WORK/password")" >"$WORK/nginx/users")
  chown "$FTP_USER:" "$WORK/nginx/users"
  fill_template "$HERE/nginx-bench.conf" "$WORK/nginx/nginx.conf" PORT="$HTTP_PORT" ADDR="$SERVER_ADDR" \
    USER="$FTP_USER" WORK="$WORK/nginx" LOGS="$WORK/logs" WEBROOT="$WORK/webroot"
  "${IN_SERVER[@]}" /usr/sbin/nginx -p "$WORK/nginx" -e "$WORK/logs/nginx-error.log" -c "$WORK/nginx/nginx.conf" \
    >"$WORK/logs/nginx.stderr" 2>&1 &
  SERVER_PIDS+=($!)
  wait_for_server nginx $! "$HTTP_PORT" "" "$WORK/logs/nginx-error.log"
  echo "nginx WebDAV on $SERVER_ADDR:$HTTP_PORT (pid $!), root $WORK/webroot"
}

# The tests' object store (a one-node Ceph cluster with its RADOS Gateway, data in memory) on an odd free
# port of loopback (the fixture takes PORT..PORT+19; odd ports are less often taken by outgoing connections),
# and the bucket of the run.
start_s3() {
  S3_DIR=$WORK/s3
  mkdir -p "$S3_DIR"
  local port out tries=0
  while :; do
    port=$((40001 + 2 * (RANDOM % 9000)))
    tries=$((tries + 1))
    ss -Htan "( sport >= :$port and sport <= :$((port + 19)) )" | grep -q . && { [ $tries -lt 50 ] && continue; }
    out=$(S3_PORT_WAIT=10 "$ROOT/tests/servers/s3_server.sh" start "$S3_DIR" "$port" 2>&1) && break
    [ $tries -lt 5 ] || { echo "$out" >&2; die "the object store did not start"; }
  done
  S3_ENDPOINT=$(sed -n 's/^ENDPOINT=//p' <<<"$out")
  export S3_ACCESS_KEY S3_SECRET_KEY
  S3_ACCESS_KEY=$(sed -n 's/^ACCESS_KEY=//p' <<<"$out")
  S3_SECRET_KEY=$(sed -n 's/^SECRET_KEY=//p' <<<"$out")
  S3_BUCKET=vxbench
  # Signed as the fixture's own readiness check signs; the key pair goes to curl by a config file, not argv.
  local code
  code=$(printf 'user = "%s:%s"\n' "$S3_ACCESS_KEY" "$S3_SECRET_KEY" |
    curl -s -o /dev/null -w '%{http_code}' -X PUT --aws-sigv4 "aws:amz:us-east-1:s3" --config - \
      -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$S3_ENDPOINT/$S3_BUCKET")
  [ "$code" = 200 ] || die "could not make the bucket $S3_BUCKET (HTTP $code)"
  echo "object store at $S3_ENDPOINT (fixture folder $S3_DIR), bucket $S3_BUCKET"
}

serve_forever() {
  echo "serving: ftp://$FTP_USER@$SERVER_ADDR:$FTP_PORT/  password file $WORK/password  netrc $WORK/netrc"
  if [ -n "${HTTP_PORT:-}" ]; then echo "         http://$SERVER_ADDR:$HTTP_PORT/ (PUT; /auth/ behind Basic)"; fi
  if [ -n "${FTPS_PORT:-}" ]; then echo "         ftpes://$FTP_USER@$SERVER_ADDR:$FTPS_PORT/ (CA $WORK/tls/cert.pem)"; fi
  if [ -n "${SFTP_PORT:-}" ]; then echo "         sftp://$FTP_USER@$SERVER_ADDR:$SFTP_PORT$WORK/ftproot/"; fi
  if [ -n "$S3_DIR" ]; then echo "         $S3_ENDPOINT bucket $S3_BUCKET (keys in the environment of compare_run.py: S3_ACCESS_KEY, S3_SECRET_KEY)"; fi
  if [ -n "$NS_CLI" ]; then echo "clients: ip netns exec $NS_CLI COMMAND"; fi
  echo "root folders $WORK/ftproot, $WORK/webroot; logs $WORK/logs"
  while kill -0 "${SERVER_PIDS[0]}" 2>/dev/null; do sleep 1; done
}

run_timed() {
  local args=(--work "$WORK" --host "$SERVER_ADDR" --port "$FTP_PORT" --user "$FTP_USER" --rounds "$ROUNDS"
    --trees "$TREES" --tools "$TOOLS" --parallel "$PARALLEL" --vxpublish "$VXPUBLISH" --timeout "$RUN_TIMEOUT_S")
  if [ -n "${HTTP_PORT:-}" ]; then args+=(--http-port "$HTTP_PORT"); fi
  if [ -n "${FTPS_PORT:-}" ]; then args+=(--ftps-port "$FTPS_PORT" --ca-file "$WORK/tls/cert.pem"); fi
  if [ -n "${SFTP_PORT:-}" ]; then args+=(--sftp-port "$SFTP_PORT" --known-hosts "$WORK/ssh/known_hosts"); fi
  if [ -n "$S3_DIR" ]; then args+=(--s3-endpoint "$S3_ENDPOINT" --s3-bucket "$S3_BUCKET" --s3-dir "$S3_DIR"); fi
  if [ -n "$NS_CLI" ]; then args+=(--netns "$NS_CLI" --rtt-ms "$RTT_MEASURED"); fi
  if [ "$QUICK" = 1 ]; then args+=(--quick); fi
  /usr/bin/python3 "$HERE/compare_run.py" "${args[@]}"
}

main() {
  parse_args "$@"
  install_missing
  check_tools
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  WORK=$(mktemp -d /tmp/vxbench.XXXXXX)
  chmod 755 "$WORK" # the account must reach its roots below it
  mkdir -p "$WORK/logs" "$WORK/empty" "$WORK/ftproot" "$WORK/webroot" "$WORK/trees"
  SERVER_ADDR=127.0.0.1
  if [ "$RTT_MS" != 0 ]; then
    make_delayed_link
    measure_rtt "before the runs ($RTT_MS ms asked)"
  fi
  make_account
  start_vsftpd
  if uses_http; then start_nginx; fi
  if uses_ftps; then start_vsftpd_tls; fi
  if uses_sftp; then start_sshd; fi
  if uses_s3; then start_s3; fi
  if [ "$SERVE" = 1 ]; then
    serve_forever
    exit 0
  fi
  local rc=0
  run_timed || rc=$?
  if [ "$RTT_MS" != 0 ]; then measure_rtt "after the runs"; fi
  exit "$rc"
}

main "$@"
