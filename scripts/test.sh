#!/usr/bin/env bash
# Installs what is missing, builds Lunaro with its tests, and runs every test: once in a normal
# build, once more built with AddressSanitizer and UndefinedBehaviorSanitizer, and the tests of the
# folder synchronisation's worker threads a third time under ThreadSanitizer.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [[ -z "${LUNARO_TEST_RUN:-}" ]]; then
  # Installing changes the real system, so it comes first; the tests then run with a trust store
  # of their own (scripts/private-trust-store.sh), so the machine's store is never changed.
  bash "$here/scripts/install-deps.sh"
  LUNARO_TEST_RUN=1 exec bash "$here/scripts/private-trust-store.sh" bash "$here/scripts/test.sh" "$@"
fi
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

cmake -S "$here" -B "$here/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUNARO_TSAN=ON
cmake --build "$here/build/tsan" -j "$jobs" --target tsan_tests
# GLib's slice allocator bypasses malloc; with it off, what remains of GLib is suppressed (tests/tsan.supp).
export G_SLICE=always-malloc TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$here/tests/tsan.supp"
(cd "$here/build/tsan" && ctest --output-on-failure -j "$jobs" --timeout 900 -L "^tsan$")
