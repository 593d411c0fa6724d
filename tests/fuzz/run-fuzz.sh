#!/bin/bash
# Builds the parsing fuzz target with clang (libFuzzer, ASan, UBSan) and runs it briefly.
# usage: run-fuzz.sh <clang++> <source dir> <work dir> <seconds>
set -euo pipefail
cxx=$1 src=$2 work=$3 secs=$4
mkdir -p "$work/corpus"
cp -n "$src"/tests/fuzz/seeds/* "$work/corpus/" 2>/dev/null || true
sources=(
  src/core/error_model.cpp src/platform/mime.cpp src/platform/html.cpp src/base/unicode.cpp
  src/sync/parse/body_structure.cpp src/sync/parse/attachment_names.cpp
  src/sync/parse/message_text.cpp src/sync/parse/message_header.cpp src/sync/bulk_bills.cpp
  src/reading/sanitize.cpp
  tests/fuzz/parse_fuzz.cpp
)
cd "$src"
# shellcheck disable=SC2046
"$cxx" -std=gnu++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I src -I tests $(pkg-config --cflags gmime-3.0 gumbo glib-2.0) "${sources[@]}" \
  $(pkg-config --libs gmime-3.0 gumbo glib-2.0) -letpan -o "$work/parse_fuzz"
"$work/parse_fuzz" -max_total_time="$secs" -max_len=16384 -timeout=20 -rss_limit_mb=2048 \
  -print_final_stats=1 "$work/corpus"
