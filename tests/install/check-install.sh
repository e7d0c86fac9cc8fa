#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks what a user gets there.
#   check-install.sh BUILD_DIR SOURCE_DIR package   an outside project finds and links the library
#   check-install.sh BUILD_DIR SOURCE_DIR docs      man page and completion cover every option
set -euo pipefail
build=$1 source=$2 mode=$3
scratch=$(mktemp -d /tmp/vxinstall.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "FAIL: $*" >&2; exit 1; }
for f in bin/vxpublish share/man/man1/vxpublish.1 share/bash-completion/completions/vxpublish \
  include/vxpublisher/transfer/vxMultiUploader.h lib/cmake/vxpublisher/vxpublisherConfig.cmake; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
if [ -x "$build/app/vxpublisher" ]; then
  for f in bin/vxpublisher share/applications/vxpublisher.desktop \
    share/icons/hicolor/scalable/apps/vxpublisher.svg; do
    [ -e "$prefix/$f" ] || fail "$f is not installed"
  done
  # Answered without a display, and without opening the window.
  version=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$prefix/bin/vxpublisher" --version 2>&1) ||
    fail "vxpublisher --version failed: $version"
  [[ "$version" =~ ^vxpublisher\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "vxpublisher --version printed '$version'"
fi
version=$("$prefix/bin/vxpublish" --version)
[[ "$version" =~ ^vxpublish\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "--version printed '$version'"

case "$mode" in
  package)
    cmake -S "$source/tests/install/consumer" -B "$scratch/consumer" -G Ninja \
      -DCMAKE_PREFIX_PATH="$prefix" >"$scratch/configure.log" 2>&1 ||
      { cat "$scratch/configure.log"; fail "the outside project does not configure"; }
    cmake --build "$scratch/consumer" >"$scratch/build.log" 2>&1 ||
      { cat "$scratch/build.log"; fail "the outside project does not build"; }
    "$scratch/consumer/consumer" || fail "the outside program failed"
    ;;
  docs)
    page=$prefix/share/man/man1/vxpublish.1
    MANPATH=$prefix/share/man man -w vxpublish >/dev/null || fail "man does not find vxpublish"
    warnings=$(MANWIDTH=100 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man page warnings: $warnings"
    text=$(sed 's/\\-/-/g' "$page")
    mapfile -t options < <("$prefix/bin/vxpublish" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u)
    [ ${#options[@]} -gt 5 ] || fail "no options found in --help"
    for option in "${options[@]}"; do
      grep -qF -- "$option" <<<"$text" || fail "the man page does not describe $option"
    done
    # Completion offers the options of --help, and files after an option that takes one.
    # shellcheck disable=SC1090
    source "$prefix/share/bash-completion/completions/vxpublish"
    complete_words() {
      COMP_WORDS=("$@")
      COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
      COMPREPLY=()
      _vxpublish
      printf '%s\n' "${COMPREPLY[@]}"
    }
    PATH=$prefix/bin:$PATH
    got=$(complete_words vxpublish --pa | sort | tr '\n' ' ')
    [ "$got" = "--parallel --part-size --passive --password-env --password-file --pause " ] || fail "completion of --pa: $got"
    got=$(cd "$scratch" && complete_words vxpublish --log-json pre | tr '\n' ' ')
    [ "$got" = "prefix " ] || fail "completion of a file name: $got"
    got=$(complete_words vxpublish --method P | sort | tr '\n' ' ')
    [ "$got" = "POST PUT " ] || fail "completion of --method: $got"
    # Files after the options that take one, the choices of --tls, the sites of the sites file.
    : >"$scratch/key.pem"
    for option in --identity --ca-file --known-hosts --debug-file; do
      got=$(cd "$scratch" && complete_words vxpublish "$option" key | tr '\n' ' ')
      [ "$got" = "key.pem " ] || fail "completion after $option: $got"
    done
    got=$(complete_words vxpublish --tls "" | sort | tr '\n' ' ')
    [ "$got" = "required try " ] || fail "completion of --tls: $got"
    mkdir -p "$scratch/config/vxpublish"
    printf '[defaults]\nparallel = 2\n\n[www]\nurl = ftp://h/\n[ docs ]\n' >"$scratch/config/vxpublish/sites.conf"
    got=$(XDG_CONFIG_HOME=$scratch/config complete_words vxpublish --site "" | sort | tr '\n' ' ')
    [ "$got" = "docs www " ] || fail "completion of --site: $got"
    got=$(complete_words vxpublish -j "" | tr '\n' ' ')
    [ -z "${got// /}" ] || fail "completion of a number: $got"
    # The window's page, when the window is built.
    if [ -x "$build/app/vxpublisher" ]; then
      window=$prefix/share/man/man1/vxpublisher.1
      MANPATH=$prefix/share/man man -w vxpublisher >/dev/null || fail "man does not find vxpublisher"
      warnings=$(MANWIDTH=100 man --warnings -l "$window" 2>&1 >/dev/null)
      [ -z "$warnings" ] || fail "vxpublisher.1 warnings: $warnings"
      for name in VXPUBLISHER_LOCAL_FOLDER VXPUBLISHER_FTP_DIR VXPUBLISHER_USER VXPUBLISHER_PASSWORD_FILE \
        VXPUBLISHER_STATUS_FILE --version sites.conf; do
        grep -qF -- "$name" <(sed 's/\\-/-/g; s/\\//g' "$window") || fail "vxpublisher.1 does not name $name"
      done
    fi
    ;;
  *) fail "unknown mode $mode" ;;
esac
echo "install check '$mode' passed"
