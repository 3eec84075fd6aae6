#!/usr/bin/env bash
# Sets the machine up, builds everything and starts Veltrane. Without a
# display it runs under Xvfb; without a session bus it gets its own, so the
# secret store works.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" >/dev/null
app="$root/build/bundle/veltrane"
launch=("$app" "$@")
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  launch=(dbus-run-session -- sh -c 'printf "" | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null; exec "$@"' sh "${launch[@]}")
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  launch=(xvfb-run -a -s "-screen 0 1280x800x24" "${launch[@]}")
fi
exec "${launch[@]}"
