#!/usr/bin/env bash
# Runs one benchmark: bash bench/run.sh NAME [ARGS...]. A benchmark is bench/NAME.sh; it gets the
# build folder in LUNARO_BENCH_BUILD (built here first, optimised, tests included), prints one line
# per figure and ends with one line "NAME: key=value ...". Without NAME, lists the benchmarks.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
name="${1:-}"
if [[ -z "$name" || ! -f "$here/bench/$name.sh" ]]; then
  echo "usage: bash bench/run.sh NAME   (benchmarks: $(cd "$here/bench" && ls *.sh | grep -v '^run\.sh$' | sed 's/\.sh$//' | tr '\n' ' '))" >&2
  exit 2
fi
shift
bash "$here/scripts/install-deps.sh" >/dev/null
build="${LUNARO_BENCH_BUILD:-$here/build/bench}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUNARO_OPTIMISE_TEST_CODE=ON >/dev/null
cmake --build "$build" -j "${LUNARO_BENCH_JOBS:-3}" --target "bench_$name" >/dev/null
export LUNARO_BENCH_BUILD="$build" LUNARO_SOURCE_DIR="$here"
exec bash "$here/bench/$name.sh" "$@"
