#!/usr/bin/env bash
# Folder synchronisation against a private Dovecot holding a generated 10,000-message corpus:
# Lunaro's synchronisation repeated until the history is done, against the raw fetch of every
# message over one TLS session and against mbsync (isync) pulling the folder into a Maildir.
set -euo pipefail
exec "$LUNARO_BENCH_BUILD/bench/bench_sync" "$@"
