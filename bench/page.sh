#!/usr/bin/env bash
# The page as a person meets it: a generated store of 5,000 messages served by the real program
# (`lunaro --no-window`), Debian's chromium at 1400x900 through playwright. Each action is timed
# from the click to the frame that shows its outcome, and the same commands are then sent alone
# over the page's own transport, so the page's share is the difference. LUNARO_PAGE_EXE names
# another build's program, to set two builds side by side in one sitting; LUNARO_PAGE_ROUNDS
# changes the 20 rounds of each action.
set -euo pipefail
export LUNARO_EXE="${LUNARO_PAGE_EXE:-$LUNARO_BENCH_BUILD/lunaro}"
exec bash "$LUNARO_SOURCE_DIR/tests/servers/dbus-session.sh" /usr/bin/node "$LUNARO_SOURCE_DIR/bench/page_bench.mjs" "$@"
