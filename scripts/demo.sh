#!/usr/bin/env bash
# Sets up, builds and runs the main job: publish a sample tree to a local FTP server.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${SKIP_DEPS:-0}" = 1 ] || scripts/install-deps.sh
cmake -S . -B build -G Ninja
cmake --build build -j "$(nproc)"
if [ ! -x build/cli/vxpublish ]; then
  echo "The command-line publisher is not built yet: the library and its tests are all there is so far." >&2
  exit 1
fi
