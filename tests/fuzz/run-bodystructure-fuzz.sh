#!/bin/bash
# Builds the body-structure fuzz target with clang (libFuzzer, ASan, UBSan), runs it briefly and
# checks from the run's coverage that the body-structure mapping was reached.
# usage: run-bodystructure-fuzz.sh <clang++> <source dir> <work dir> <seconds>
set -euo pipefail
cxx=$1 src=$2 work=$3 secs=$4
mkdir -p "$work/corpus"
cp -n "$src"/tests/fuzz/seeds-bodystructure/* "$work/corpus/" 2>/dev/null || true
sources=(
  src/base/unicode.cpp src/core/error_model.cpp src/platform/mime.cpp src/platform/html.cpp src/platform/imap_input_guard.cpp
  src/sync/parse/body_structure.cpp src/sync/parse/attachment_names.cpp src/sync/parse/message_text.cpp
  tests/fuzz/bodystructure_fuzz.cpp
)
cd "$src"
. tests/fuzz/fuzz-common.sh
build_fuzz_target "$cxx" "$work/bodystructure_fuzz" "${sources[@]}"
set +e
LSAN_OPTIONS="suppressions=$src/tests/fuzz/libetpan-leaks.supp:print_suppressions=0" \
  "$work/bodystructure_fuzz" -max_total_time="$secs" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
  -print_final_stats=1 -print_coverage=1 "$work/corpus" >"$work/run.log" 2>&1
rc=$?
set -e
grep -Ev '^(COVERED_FUNC|UNCOVERED_FUNC|  UNCOVERED_PC)' "$work/run.log" | tail -40
[[ $rc -eq 0 ]] || exit "$rc"
for f in body_from_etpan select_text_parts walk_body_structure structure_has_attachments \
         describe_attachment_part text_part_entity decode_content; do
  if ! grep -Eq "^COVERED_FUNC: .* lunaro::(mime::)?$f(\[abi:cxx11\])?\(" "$work/run.log"; then
    echo "the run never reached $f" >&2
    exit 1
  fi
done
echo "reached the body-structure mapping, the text plan and the attachment names"
