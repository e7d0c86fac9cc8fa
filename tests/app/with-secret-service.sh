#!/bin/sh
# Runs a command in a D-Bus session of its own with a fresh, unlocked gnome-keyring secret
# service, under a home folder of its own that is removed afterwards.
#   tests/app/with-secret-service.sh COMMAND [ARGS...]
set -eu
scratch=$(mktemp -d /tmp/vxkeyring.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/config"
mkdir -m 700 "$scratch/run"
HOME=$scratch/home XDG_RUNTIME_DIR=$scratch/run XDG_CONFIG_HOME=$scratch/config
XDG_DATA_HOME=$scratch/home/.local/share
export HOME XDG_RUNTIME_DIR XDG_CONFIG_HOME XDG_DATA_HOME
# The daemon makes the "login" collection with the password it reads and leaves it unlocked; it
# ends with the session bus.
dbus-run-session -- sh -c '
  printf "test-keyring" | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
  exec "$@"' sh "$@"
