#!/usr/bin/env bash
# Installs what is missing, builds Lunaro with its tests, and runs every test: once in a normal
# build, and once more built with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/install-deps.sh"
jobs="$(nproc)"

# Which folder of src/ may include which.
/usr/bin/python3 "$here/scripts/check-layout.py" "$here"

cmake -S "$here" -B "$here/build/test" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$here/build/test" -j "$jobs"
(cd "$here/build/test" && ctest --output-on-failure -j "$jobs" --timeout 900)

cmake -S "$here" -B "$here/build/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUNARO_SANITIZE=ON
cmake --build "$here/build/asan" -j "$jobs"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
(cd "$here/build/asan" && ctest --output-on-failure -j "$jobs" --timeout 900 -LE "^(fuzz|nosanitize)$")
