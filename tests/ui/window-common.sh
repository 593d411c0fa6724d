# Sourced by the window tests: a scratch folder of the run's own, removed with the program when
# the script ends, and a wait for a condition. The sourcing script defines `fail`.
#   window_test_root PREFIX   sets root (the folder) and pid (the program's, once started), and
#                             points the program's XDG data, cache and config folders into root

window_test_root() {
  root="$(mktemp -d "/tmp/$1.XXXXXX")"
  pid=""
  trap window_test_cleanup EXIT
  # The program's data, cache and settings live in the folder; no accessibility bus, and WebKit
  # draws without DMA-BUF, which the virtual X server lacks.
  export XDG_DATA_HOME="$root/data" XDG_CACHE_HOME="$root/cache" XDG_CONFIG_HOME="$root/config" \
         NO_AT_BRIDGE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1
  mkdir -p "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME"
}

window_test_cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  # WebKit's helper processes may still be writing their data when the window is gone.
  rm -rf "$root" 2>/dev/null || { sleep 1; rm -rf "$root" 2>/dev/null || true; }
}

# Waits (at most 60 s: a sanitizer build on a busy machine is slow) until the command succeeds.
wait_for() {
  local what="$1"; shift
  for _ in $(seq 1 600); do
    "$@" && return 0
    [[ -z "$pid" ]] || kill -0 "$pid" 2>/dev/null || fail "lunaro ended early, waiting for $what"
    sleep 0.1
  done
  fail "timed out waiting for $what"
}
