#!/usr/bin/env bash
# The house style, checked: clang-format (the repository's .clang-format) over every tracked C++
# source, and clang-tidy (.clang-tidy: bugprone and performance checks) over the library's sources.
# Prints the files that are off and the clang-tidy findings counted per check; exits 0 only when
# both are clean.
#   scripts/check-style.sh [BUILD_DIR]    a build with compile_commands.json (default: build)
#   JOBS=N                                clang-tidy processes at once (default: number of cores)
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=${JOBS:-$(nproc)}
scratch=$(mktemp -d /tmp/vxstyle.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
status=0

mapfile -t sources < <(git ls-files '*.cpp' '*.h')
echo "== clang-format: ${#sources[@]} tracked files"
clang-format --dry-run --Werror "${sources[@]}" 2> "$scratch/format.log"
mapfile -t off < <(grep -oE '^[^:]+:[0-9]+:[0-9]+: (error|warning)' "$scratch/format.log" | cut -d: -f1 | sort -u)
if [ ${#off[@]} -gt 0 ]; then
  printf 'not formatted: %s\n' "${off[@]}"
  status=1
else
  echo "all formatted"
fi

mapfile -t library < <(git ls-files 'base/*.cpp' 'util/*.cpp' 'codec/*.cpp' 'inet/*.cpp' 'http/*.cpp' \
  'transfer/*.cpp')
echo "== clang-tidy: ${#library[@]} library sources"
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" -G Ninja > /dev/null || { echo "cannot configure $build" >&2; exit 2; }
fi
printf '%s\n' "${library[@]}" |
  xargs -P "$jobs" -n 2 clang-tidy -p "$build" --quiet > "$scratch/tidy.log" 2> "$scratch/tidy.err"
# A header's finding is reported by every file that includes it: count each place once.
grep -E '^[^ ].*:[0-9]+:[0-9]+: (warning|error): .*\[[a-zA-Z0-9.,-]+\]$' "$scratch/tidy.log" | sort -u \
  > "$scratch/findings"
if [ -s "$scratch/findings" ]; then
  cat "$scratch/findings"
  echo "-- findings per check"
  grep -oE '\[[a-zA-Z0-9.,-]+\]$' "$scratch/findings" | tr -d '[]' | sort | uniq -c | sort -rn
  echo "-- findings per file"
  cut -d: -f1 "$scratch/findings" | sed "s|^$PWD/||" | sort | uniq -c | sort -rn
  status=1
else
  echo "no findings"
fi
exit "$status"
