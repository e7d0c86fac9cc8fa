#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/packages.txt.
set -euo pipefail
SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
mapfile -t packages < <(grep -v '^\s*#' "$(dirname "$0")/packages.txt" | grep -v '^\s*$')
# Server packages among them (the test fixtures' FTP and SSH servers) must not start the machine's own
# services: for the install, a policy-rc.d forbids every start; the one that was there before (if any)
# is put back afterwards.
policy=/usr/sbin/policy-rc.d
saved=""
if [ -e "$policy" ]; then
  saved=$(mktemp)
  $SUDO cp -p "$policy" "$saved"
fi
restore() {
  if [ -n "$saved" ]; then
    $SUDO cp -p "$saved" "$policy"
    rm -f "$saved"
  else
    $SUDO rm -f "$policy"
  fi
}
trap restore EXIT
printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
$SUDO chmod 755 "$policy"
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${packages[@]}"
