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
# CI keeps line tables only: enough for every stack trace a failing test or a sanitizer prints,
# at a fraction of the compile and link time of full debug information.
ci_flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
          -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DCMAKE_C_FLAGS_DEBUG="-g1")

# Which folder of src/ may include which.
/usr/bin/python3 "$here/scripts/check-layout.py" "$here"

# One test CA for the whole run, trusted once before the first test and taken out again however the
# run ends: every stage's tests take it from LUNARO_TEST_CA_DIR (a test started alone makes its own).
# Each change of the trust store costs seconds behind one lock, so a CA per test would queue them all.
run_ca="$(mktemp -d /tmp/lunaro-run-ca.XXXXXX)"
chmod 0755 "$run_ca"  # the test servers' own users read its certificates
drop_run_ca() {
  bash "$here/tests/servers/test-ca.sh" remove "$run_ca" || true
  rm -rf "$run_ca"
}
trap drop_run_ca EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
bash "$here/tests/servers/test-ca.sh" create "$run_ca"
export LUNARO_TEST_CA_DIR="$run_ca"

# The browser tests (Chromium or WebKit, with Lunaro and its servers behind each) take a slot of
# this resource, so that no more of them run at once than the machine holds beside the rest.
browser_slots=$(( jobs / 2 > 1 ? jobs / 2 : 1 ))
resources="$here/build/resources.json"
mkdir -p "$here/build"
printf '{"version":{"major":1,"minor":0},"local":[{"browser":[{"id":"0","slots":%d}]}]}\n' "$browser_slots" >"$resources"

# Each stage's time, for the log.
stage_start=$SECONDS
stage() { echo "== $1: $((SECONDS - stage_start)) s" >&2; stage_start=$SECONDS; }

# A build that runs beside a pass of tests: those tests mostly wait on their servers, so the
# build takes the processor time they leave, at a lower priority so that it never slows them
# much. Its output is kept and shown after the tests.
background_build() {
  local log="$1"; shift
  nice -n 10 "$@" >"$log" 2>&1 &
  background_pid=$!
}
finish_background_build() {
  local log="$1" rc=0
  wait "$background_pid" || rc=$?
  tail -n 3 "$log"
  if ((rc != 0)); then cat "$log" >&2; exit "$rc"; fi
}

cmake -S "$here" -B "$here/build/test" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${ci_flags[@]}"
cmake --build "$here/build/test" -j "$jobs"
stage "normal build"

# No benchmark runs sanitized: the normal build alone builds their programs.
cmake -S "$here" -B "$here/build/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUNARO_SANITIZE=ON -DLUNARO_BENCHMARKS=OFF "${ci_flags[@]}"
background_build "$here/build/asan/build.log" cmake --build "$here/build/asan" -j "$jobs"
tests_rc=0
(cd "$here/build/test" && ctest --output-on-failure -j "$jobs" --timeout 900 --resource-spec-file "$resources") || tests_rc=$?
stage "normal tests (AddressSanitizer build beside them)"
finish_background_build "$here/build/asan/build.log"
stage "rest of the AddressSanitizer build"
((tests_rc == 0)) || exit "$tests_rc"

cmake -S "$here" -B "$here/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUNARO_TSAN=ON "${ci_flags[@]}"
background_build "$here/build/tsan/build.log" cmake --build "$here/build/tsan" -j "$jobs" --target tsan_tests
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
(cd "$here/build/asan" && ctest --output-on-failure -j "$jobs" --timeout 900 --resource-spec-file "$resources" -LE "^(fuzz|nosanitize)$") || tests_rc=$?
stage "AddressSanitizer tests (ThreadSanitizer build beside them)"
finish_background_build "$here/build/tsan/build.log"
stage "rest of the ThreadSanitizer build"
((tests_rc == 0)) || exit "$tests_rc"

# GLib's slice allocator bypasses malloc; with it off, what remains of GLib is suppressed (tests/tsan.supp).
export G_SLICE=always-malloc TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$here/tests/tsan.supp"
(cd "$here/build/tsan" && ctest --output-on-failure -j "$jobs" --timeout 900 -L "^tsan$")
stage "ThreadSanitizer tests"
