#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the demo and the benchmarks need.
set -euo pipefail
SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  build-essential cmake ninja-build ccache pkg-config git \
  libcurl4-openssl-dev libssl-dev openssl ca-certificates \
  libgtest-dev libgmock-dev libbenchmark-dev \
  clang libclang-rt-14-dev \
  python3 python3-pyftpdlib python3-openssl \
  nginx-light \
  qt6-base-dev xvfb xauth \
  libkrb5-dev
