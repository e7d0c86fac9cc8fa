#!/bin/bash
# s3_server.sh - a throwaway one-node Ceph cluster (mon + osd + radosgw) on loopback,
# for testing an S3 client against a real S3 implementation.
#
#   s3_server.sh start DIR PORT   -> prints ENDPOINT / ACCESS_KEY / SECRET_KEY when ready
#   s3_server.sh stop DIR         -> stops the daemons started from DIR (by PID)
#   s3_server.sh status DIR
#
# Ports: PORT is the S3 endpoint (radosgw's beast frontend). The mon and the OSD take free ports
# from PORT+1..PORT+19 (the mon the first free one, the OSD the next four it can bind).
# PORT inside net.ipv4.ip_local_port_range (32768-60999 by default) can be taken at any moment by
# some other program's outgoing connection; Linux gives connect() even ports first, so under load an
# ODD PORT is much more likely to be free. Reserving the ports is the sure way (root), e.g. for 46001:
#   sysctl -w net.ipv4.ip_local_reserved_ports=46001-46020
# Everything (config, data, logs, sockets, pid files) lives under DIR.
# Needs Debian packages: ceph-mon ceph-osd radosgw ceph-common (run as root or as a user
# owning DIR). Environment knobs:
#   S3_OBJECTSTORE=memstore|bluestore (default memstore: data in RAM, lost on stop)
#   S3_ACCESS_KEY / S3_SECRET_KEY     (defaults below)
#   S3_START_TIMEOUT                  (seconds radosgw may take to answer, default 120)
#   S3_PORT_WAIT                      (seconds to keep retrying a PORT held by someone else, default 75)
#   S3_STOP_GRACE                     (seconds between SIGTERM and SIGKILL on stop, default 2)
#   S3_VERBOSE=1 (progress on stderr), S3_KEEP_ON_FAIL=1 (leave daemons up after a failed start)
set -u

ACCESS_KEY=${S3_ACCESS_KEY:-TESTACCESSKEY0000001}
SECRET_KEY=${S3_SECRET_KEY:-testsecretkey0000000000000000000000000001}
OBJECTSTORE=${S3_OBJECTSTORE:-memstore}
TIMEOUT=${S3_START_TIMEOUT:-120}
DAEMONS="mon.a osd.0 client.rgw.a"

die() { echo "s3-server: $*" >&2; exit 1; }
log() { [ -n "${S3_VERBOSE:-}" ] && echo "s3-server: $(date +%T.%N | cut -c1-12) $*" >&2; return 0; }

pid_alive() { # pidfile -> 0 if the recorded process is alive and is one of ours
    local f=$1 p
    [ -s "$f" ] || return 1
    p=$(cat "$f")
    [ -n "$p" ] && kill -0 "$p" 2>/dev/null || return 1
    # guard against PID reuse: the process must have been started with our config
    tr '\0' ' ' < "/proc/$p/cmdline" 2>/dev/null | grep -qF -- "$D/ceph.conf"
}

ceph_() { timeout 30 ceph -c "$D/ceph.conf" --connect-timeout 10 "$@"; }

# ---------------------------------------------------------------- stop
do_stop() { # TERM all three, give them a few seconds, then KILL (the data is a throwaway anyway)
    local n f p i pids="" left
    [ -d "$D" ] || { echo "s3-server: nothing to stop in $D"; return 0; }
    for n in client.rgw.a osd.0 mon.a; do
        f=$D/run/$n.pid
        if pid_alive "$f"; then p=$(cat "$f"); kill -TERM "$p" 2>/dev/null; pids="$pids $p"; fi
    done
    for i in $(seq 1 $(( ${S3_STOP_GRACE:-2} * 10 ))); do
        left=""; for p in $pids; do kill -0 "$p" 2>/dev/null && left="$left $p"; done
        [ -z "$left" ] && break; sleep 0.1
    done
    for p in $pids; do kill -0 "$p" 2>/dev/null && kill -KILL "$p" 2>/dev/null; done
    for p in $pids; do while kill -0 "$p" 2>/dev/null; do sleep 0.05; done; done
    for n in $DAEMONS; do rm -f "$D/run/$n.pid"; done
    [ -n "$pids" ] && echo "s3-server: stopped ($D)" || echo "s3-server: not running ($D)"
    return 0
}

# ---------------------------------------------------------------- start
write_conf() {
    local fsid=$1 p=$PORT
    cat > "$D/ceph.conf" <<EOF
[global]
fsid = $fsid
mon host = v2:127.0.0.1:$MON_PORT
mon initial members = a
public addr = 127.0.0.1
cluster addr = 127.0.0.1
ms bind msgr1 = false
ms bind ipv6 = false
ms bind port min = $((p+1))
ms bind port max = $((p+19))
auth cluster required = none
auth service required = none
auth client required = none
auth supported = none
run dir = $D/run
pid file = $D/run/\$name.pid
log file = $D/log/\$name.log
crash dir = $D/crash
keyring = $D/keyring
log to stderr = false
err to stderr = true
mon cluster log file = $D/log/cluster.log
mon data avail warn = 1
mon warn on insecure global id reclaim allowed = false
mon warn on insecure global id reclaim = false
mon mgr mkfs grace = 31536000
# propose map changes at once instead of every second: pool creation goes from ~9 s to <1 s
paxos propose interval = 0.05
paxos min wait = 0.01
mon data avail crit = 0
mon allow pool size one = true
mon allow pool delete = true
mon warn on pool no redundancy = false
mon max pg per osd = 1000
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
osd objectstore = $OBJECTSTORE
memstore device bytes = 8589934592
memstore page set = false
bluestore block create = true
bluestore block size = 8589934592
bluestore fsck on mount = false
osd memory target = 939524096
osd max object name len = 460
osd max object namespace len = 64

[mon.a]
mon data = $D/mon/a
admin socket = $D/run/\$name.asok

[osd.0]
osd data = $D/osd/0
admin socket = $D/run/\$name.asok

[client.rgw.a]
admin socket = $D/run/\$name.asok
# radosgw defaults to "secure" mon connections, which need cephx; with auth none use crc
ms mon client mode = crc
rgw frontends = beast endpoint=127.0.0.1:$p
rgw data = $D/rgw
rgw thread pool size = 64
rgw enable usage log = false
rgw dns name = localhost
EOF
}

spawn() { # name cmd... : start a daemon in the foreground, in its own session, record its pid
    local n=$1; shift
    setsid "$@" -f -c "$D/ceph.conf" < /dev/null > "$D/log/$n.out" 2>&1 9>&- &
    echo $! > "$D/run/$n.pid"
}

wait_for() { # description seconds command...
    local what=$1 secs=$2 t; shift 2
    t=$(( $(date +%s) + secs ))
    until "$@" > /dev/null 2>&1; do
        [ "$(date +%s)" -ge "$t" ] && return 1
        for n in $DAEMONS; do
            if [ -s "$D/run/$n.pid" ] && ! kill -0 "$(cat "$D/run/$n.pid")" 2>/dev/null; then
                if [ "$n" = client.rgw.a ] && grep -q "failed to bind address" "$D/log/$n.out" 2>/dev/null; then
                    [ -n "${RGW_BIND_RETRY:-}" ] || fail "radosgw cannot bind 127.0.0.1:$PORT (address in use) after ${S3_PORT_WAIT:-75} s; held by: $(ss -Htan "( sport = :$PORT )" | head -3 | tr -s ' ' | tr '\n' ';')"
                    log "radosgw could not bind $PORT (try $try; held by: $(ss -Htan "( sport = :$PORT )" | head -1 | tr -s ' ')), retrying"
                    mv "$D/log/$n.out" "$D/log/$n.bindfail.$try.out"; rm -f "$D/run/$n.pid"; sleep 2; return 2
                fi
                fail "$n died while waiting for $what: $(tail -n 5 "$D/log/$n.out" "$D/log/$n.log" 2>/dev/null | tr '\n' ' ' | cut -c1-600)"
            fi
        done
        sleep 0.2
    done
}

fail() { echo "s3-server: start failed: $*" >&2; [ -n "${S3_KEEP_ON_FAIL:-}" ] || do_stop > /dev/null 2>&1; exit 1; }

# a port is taken if any TCP socket (listening, connected or TIME-WAIT) holds it on 127.0.0.1 or any address
port_busy() { ss -Htan "( sport = :$1 )" 2>/dev/null | awk '{print $4}' | grep -qE '^(127\.0\.0\.1|0\.0\.0\.0|\*|\[::\]|\[::ffff:127\.0\.0\.1\]):'; }

s3_ready() { # any HTTP answer from radosgw means the frontend is up; a signed ListBuckets means auth works
    curl -s -o /dev/null -w '%{http_code}' --max-time 3 \
        --aws-sigv4 "aws:amz:us-east-1:s3" --user "$ACCESS_KEY:$SECRET_KEY" -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" \
        "http://127.0.0.1:$PORT/" | grep -q '^200$'
}

print_ready() {
    echo "ENDPOINT=http://127.0.0.1:$PORT"
    echo "ACCESS_KEY=$ACCESS_KEY"
    echo "SECRET_KEY=$SECRET_KEY"
    echo "REGION=us-east-1"
}

do_start() {
    local n fsid osd_uuid all_alive=1 any_alive=0
    for c in ceph-mon ceph-osd radosgw radosgw-admin ceph monmaptool curl ss setsid; do
        command -v $c > /dev/null || die "missing $c (apt-get install -y --no-install-recommends ceph-mon ceph-osd radosgw ceph-common curl)"
    done
    case $OBJECTSTORE in memstore|bluestore) ;; *) die "S3_OBJECTSTORE must be memstore or bluestore";; esac
    case $PORT in ''|*[!0-9]*) die "PORT must be a number";; esac
    [ "$PORT" -ge 1024 ] && [ "$PORT" -le 65516 ] || die "PORT must be 1024..65516 (uses PORT..PORT+19)"
    # idempotent: already running from this DIR -> just report
    for n in $DAEMONS; do
        if pid_alive "$D/run/$n.pid"; then any_alive=1; else all_alive=0; fi
    done
    if [ $all_alive = 1 ] && [ -f "$D/port" ] && [ "$(cat "$D/port")" = "$PORT" ] && s3_ready; then
        print_ready; return 0
    fi
    [ $any_alive = 1 ] && do_stop > /dev/null

    ss -Htln "( sport = :$PORT )" | grep -q . && die "port $PORT is already listened on: $(ss -Htlnp "( sport = :$PORT )" | head -1)"
    MON_PORT=
    free=0
    for p in $(seq $((PORT+1)) $((PORT+19))); do
        port_busy "$p" && continue
        [ -z "$MON_PORT" ] && MON_PORT=$p || free=$((free+1))
    done
    [ -n "$MON_PORT" ] && [ $free -ge 4 ] || die "need 5 free ports in $((PORT+1))..$((PORT+19)), found $([ -n "$MON_PORT" ] && echo $((free+1)) || echo 0)"

    # fresh cluster every time: the data is a throwaway
    rm -rf "$D/mon" "$D/osd" "$D/run" "$D/log" "$D/crash" "$D/rgw" "$D/monmap"
    mkdir -p "$D/mon/a" "$D/osd/0" "$D/run" "$D/log" "$D/crash" "$D/rgw"
    echo "$PORT" > "$D/port"
    fsid=$(cat /proc/sys/kernel/random/uuid)
    osd_uuid=$(cat /proc/sys/kernel/random/uuid)
    write_conf "$fsid"
    log "config written"

    # monitor
    monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$MON_PORT]" "$D/monmap" > "$D/log/monmaptool.out" 2>&1 \
        || fail "monmaptool: $(cat "$D/log/monmaptool.out")"
    timeout 60 ceph-mon -c "$D/ceph.conf" --mkfs -i a --monmap "$D/monmap" > "$D/log/mon-mkfs.out" 2>&1 \
        || fail "ceph-mon --mkfs: $(tail -5 "$D/log/mon-mkfs.out")"
    spawn mon.a ceph-mon -i a
    wait_for "the monitor" 30 ceph_ mon stat || fail "monitor did not answer in 30 s: $(tail -5 "$D/log/mon.a.log" 2>/dev/null)"
    log "mon up"

    # one OSD
    ceph_ osd new "$osd_uuid" 0 > "$D/log/osd-new.out" 2>&1 || fail "ceph osd new: $(cat "$D/log/osd-new.out")"
    timeout 60 ceph-osd -c "$D/ceph.conf" -i 0 --mkfs --osd-uuid "$osd_uuid" > "$D/log/osd-mkfs.out" 2>&1 \
        || fail "ceph-osd --mkfs: $(tail -5 "$D/log/osd-mkfs.out")"
    log "osd mkfs done"
    spawn osd.0 ceph-osd -i 0
    osd_up() { ceph_ osd dump 2>/dev/null | grep -q '^osd\.0 up '; }
    wait_for "the OSD" 60 osd_up || fail "osd.0 not up in 60 s: $(tail -5 "$D/log/osd.0.log" 2>/dev/null)"
    log "osd up"

    # S3 user (creates the RGW pools and the default zone as a side effect)
    timeout 60 radosgw-admin -c "$D/ceph.conf" user create --uid=test --display-name="Test User" \
        --access-key="$ACCESS_KEY" --secret-key="$SECRET_KEY" > "$D/log/user-create.out" 2>&1 \
        || fail "radosgw-admin user create: $(tail -5 "$D/log/user-create.out")"
    log "user created"

    # the gateway. PORT may be held by some other program's outgoing connection (Linux hands out
    # ports of ip_local_port_range to connect()), and after that connection closes, by its TIME-WAIT
    # for 60 s: radosgw then exits with "failed to bind address". Wait for the port and try again,
    # up to S3_PORT_WAIT seconds (default 75).
    local deadline=$(( $(date +%s) + ${S3_PORT_WAIT:-75} )) rc try=0
    while :; do
        try=$((try+1))
        spawn client.rgw.a radosgw -n client.rgw.a
        RGW_BIND_RETRY=$([ "$(date +%s)" -lt "$deadline" ] && echo 1)
        wait_for "the S3 endpoint" "$TIMEOUT" s3_ready; rc=$?
        [ $rc = 0 ] && break
        [ $rc = 2 ] && continue
        fail "S3 endpoint not ready in $TIMEOUT s: $(tail -5 "$D/log/client.rgw.a.log" 2>/dev/null)"
    done
    log "rgw ready"
    print_ready
}

lock() { # one start/stop at a time per DIR (fd 9 is closed for the daemons)
    exec 9> "$D/.lock" || die "cannot write $D/.lock"
    flock -w 180 9 || die "another s3_server.sh start/stop holds $D/.lock"
}

cmd=${1:-}
D=${2:-}
PORT=${3:-}
case $cmd in
    start) [ -n "$D" ] && [ -n "$PORT" ] || die "usage: $0 start DIR PORT"
           mkdir -p "$D" || die "cannot create $D"; D=$(cd "$D" && pwd); lock; do_start ;;
    stop)  [ -n "$D" ] || die "usage: $0 stop DIR"
           [ -d "$D" ] || { echo "s3-server: nothing to stop in $D"; exit 0; }
           D=$(cd "$D" && pwd); lock; do_stop ;;
    status)
        [ -n "$D" ] || die "usage: $0 status DIR"; D=$(cd "$D" && pwd)
        for n in $DAEMONS; do pid_alive "$D/run/$n.pid" && echo "$n running pid $(cat "$D/run/$n.pid")" || echo "$n stopped"; done
        ceph_ -s 2>/dev/null ;;
    *) die "usage: $0 start DIR PORT | stop DIR | status DIR" ;;
esac
