#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/packages.txt.
set -euo pipefail
SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
mapfile -t packages < <(grep -v '^\s*#' "$(dirname "$0")/packages.txt" | grep -v '^\s*$')
# Server packages among them (the test fixtures' FTP and SSH servers) must not start the machine's own
# services: a policy-rc.d that forbids every start is in place for the install, and removed afterwards
# unless one was there before.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  own_policy=1
fi
cleanup() { [ "$own_policy" = 1 ] && $SUDO rm -f "$policy"; return 0; }
trap cleanup EXIT
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${packages[@]}"
