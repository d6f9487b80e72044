#!/bin/sh
# Runs a test program inside a private session bus with a Secret Service of its own: a
# gnome-keyring-daemon whose login keyring is created and unlocked with a fixed password, its
# files under <folder>, so the user's real keyring is never touched.
# Usage: with-keyring.sh <folder> <program> [arguments…]. Exit 77 (skipped) without the tools.
set -eu
folder=$1
shift
for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed (scripts/setup installs gnome-keyring and dbus)"
    exit 77
  fi
done
rm -rf "$folder"
mkdir -p "$folder/home/.local/share" "$folder/runtime"
# The daemon's control socket lives here; it refuses a folder others may enter.
chmod 700 "$folder/runtime"
export HOME="$folder/home" XDG_DATA_HOME="$folder/home/.local/share" XDG_RUNTIME_DIR="$folder/runtime"
export TP_TEST_SECRET_SERVICE=1
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
exec dbus-run-session -- sh -c \
  'printf PASSWORD | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' sh "$@"
