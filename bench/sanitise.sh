#!/usr/bin/env bash
# The HTML sanitiser on generated newsletter HTML of 100 KB, 1 MB and 4 MB against gumbo's bare
# parse of the same input in the same run, and on hostile nesting that makes parsing super-linear.
set -euo pipefail
exec "$LUNARO_BENCH_BUILD/bench/bench_sanitise" "$@"
