#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked GNOME keyring and a throw-away HOME,
# so that nothing touches the user's own keyring or bus. Exits with the command's status.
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
  # Not exec: the trap must still remove the temporary HOME afterwards.
  set +e
  dbus-run-session -- "$0" "$@" 2> >(grep --line-buffered -v 'Failed to set fd limit' >&2)
  rc=$?
  exit $rc
fi

# Inside the session: the keyring's secret service in the foreground, so its pid is ours to stop.
# --unlock reads the login keyring's password from standard input and unlocks it before use
# (a locked keyring would fail every lookup without a display).
printf 'lunaro-test' | gnome-keyring-daemon --foreground --unlock --components=secrets \
  >"$HOME/gnome-keyring.out" 2>"$HOME/gnome-keyring.err" &
keyring_pid=$!
trap 'kill "$keyring_pid" 2>/dev/null || true; wait "$keyring_pid" 2>/dev/null || true' EXIT
up=""
for _ in $(seq 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    up=1; break
  fi
  kill -0 "$keyring_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -z "$up" ]]; then
  echo "dbus-session.sh: gnome-keyring-daemon did not start:" >&2
  cat "$HOME/gnome-keyring.err" >&2 || true
  exit 1
fi
set +e
"$@"
exit $?
