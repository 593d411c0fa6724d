#!/usr/bin/env bash
# A mail of 50 remote images in the page, as a person meets it: Debian's chromium at 1400x900
# against the real program (`lunaro --no-window`), the images on a web server of the bench's own
# that answers each one after a delay (LUNARO_IMAGES_DELAY_MS, 200), its port made public for the
# image route (--test-public-port). The mail's text is timed from the click on its row, beside the
# same mail without images, and the shown document is then put in a frame of its own twice in each
# round: as the image route serves it, and with its images loaded straight from the server (the
# direct load of before the route), so the two stand side by side in one sitting.
# LUNARO_IMAGES_ROUNDS changes the 20 rounds.
set -euo pipefail
export LUNARO_EXE="${LUNARO_PAGE_EXE:-$LUNARO_BENCH_BUILD/lunaro}"
exec bash "$LUNARO_SOURCE_DIR/tests/servers/dbus-session.sh" /usr/bin/node "$LUNARO_SOURCE_DIR/bench/images_bench.mjs" "$@"
