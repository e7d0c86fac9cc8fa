#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/packages.txt.
set -euo pipefail
SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
mapfile -t packages < <(grep -v '^\s*#' "$(dirname "$0")/packages.txt" | grep -v '^\s*$')
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${packages[@]}"
