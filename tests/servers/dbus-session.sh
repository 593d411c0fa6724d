#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked GNOME keyring and a throw-away HOME,
# so that nothing touches the user's own keyring or bus.
set -euo pipefail
if [[ -z "${LUNARO_IN_DBUS_SESSION:-}" ]]; then
  export LUNARO_IN_DBUS_SESSION=1
  tmp_home="$(mktemp -d /tmp/lunaro-home.XXXXXX)"
  trap 'rm -rf "$tmp_home"' EXIT
  export HOME="$tmp_home" XDG_DATA_HOME="$tmp_home/.local/share" XDG_CACHE_HOME="$tmp_home/.cache" \
         XDG_CONFIG_HOME="$tmp_home/.config" XDG_RUNTIME_DIR="$tmp_home/run"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  unset DISPLAY WAYLAND_DISPLAY
  exec dbus-run-session -- "$0" "$@"
fi
# Inside the session: start and unlock the keyring's secret service.
eval "$(printf 'lunaro-test' | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
"$@"
rc=$?
[[ -n "${GNOME_KEYRING_PID:-}" ]] && kill "$GNOME_KEYRING_PID" 2>/dev/null || true
exit $rc
