#!/bin/bash
# Builds the parsing fuzz target with clang (libFuzzer, ASan, UBSan), runs it briefly and checks
# from the run's coverage that the header rules were reached.
# usage: run-fuzz.sh <clang++> <source dir> <work dir> <seconds>
set -euo pipefail
cxx=$1 src=$2 work=$3 secs=$4
mkdir -p "$work/corpus"
cp -n "$src"/tests/fuzz/seeds/* "$work/corpus/" 2>/dev/null || true
sources=(
  src/core/error_model.cpp src/platform/mime.cpp src/platform/html.cpp src/base/unicode.cpp
  src/sync/parse/body_structure.cpp src/sync/parse/attachment_names.cpp
  src/sync/parse/message_text.cpp src/sync/parse/message_header.cpp src/sync/bulk_bills.cpp
  src/reading/sanitize.cpp src/reading/css_urls.cpp
  tests/fuzz/parse_fuzz.cpp
)
cd "$src"
. tests/fuzz/fuzz-common.sh
build_fuzz_target "$cxx" "$work/parse_fuzz" "${sources[@]}"
set +e
"$work/parse_fuzz" -max_total_time="$secs" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
  -print_final_stats=1 -print_coverage=1 "$work/corpus" >"$work/run.log" 2>&1
rc=$?
set -e
grep -Ev '^(COVERED_FUNC|UNCOVERED_FUNC|  UNCOVERED_PC)' "$work/run.log" | tail -40
[[ $rc -eq 0 ]] || exit "$rc"
# The seeds carry these header fields; a run that never reads them checks nothing of theirs.
for f in parse_message_header mime::parse_message_id looks_like_bulk decode_text_part; do
  if ! grep -Eq "^COVERED_FUNC: .* lunaro::$f(\[abi:cxx11\])?\(" "$work/run.log"; then
    echo "the run never reached $f" >&2
    exit 1
  fi
done
