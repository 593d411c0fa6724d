#!/usr/bin/env bash
# Reading from the local store: a generated 100,000-message store (1,000,000 with --large) timed
# through the dispatcher warm and cold, against notmuch on the same corpus as a Maildir with the
# same query mix, and the real program's start-up to the first list answered. Inside a private
# D-Bus session with a keyring, as the program looks up credentials when it starts.
set -euo pipefail
export LUNARO_EXE="$LUNARO_BENCH_BUILD/lunaro"
exec bash "$LUNARO_SOURCE_DIR/tests/servers/dbus-session.sh" "$LUNARO_BENCH_BUILD/bench/bench_reading" "$@"
