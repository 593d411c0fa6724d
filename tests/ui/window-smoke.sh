#!/usr/bin/env bash
# Window smoke test: under a virtual X server the WebKitGTK window opens at its configured size,
# loads the page from the loopback server, a command round-trips, and a screenshot is taken.
# Usage: window-smoke.sh LUNARO_EXE SCREENSHOT.png   (run inside tests/servers/dbus-session.sh)
set -euo pipefail
exe="$1"
shot="$2"
if [[ -z "${DISPLAY:-}" ]]; then
  exec xvfb-run -a -s "-screen 0 1920x1200x24" "$0" "$@"
fi
# shellcheck source=window-common.sh
source "$(dirname "$0")/window-common.sh"
window_test_root lunaro-window
trace="$root/trace.log"

# One account in the database, so the window shows the main view: a first start without a
# window creates the database, then the fixture goes in.
"$exe" --no-window --url-file "$root/url" >/dev/null 2>"$root/err-first.txt" &
pid=$!
for _ in $(seq 1 300); do [[ -s "$root/url" ]] && break; sleep 0.1; done
kill "$pid"; wait "$pid" 2>/dev/null || true
pid=""
/usr/bin/sqlite3 -bail "$XDG_DATA_HOME/dk.lunaro.app/lunaro.db" ".read $(dirname "$0")/fixture-one.sql"

"$exe" --test-log "$trace" >"$root/out.txt" 2>"$root/err.txt" &
pid=$!

fail() {
  echo "window smoke test failed: $*" >&2
  echo "--- trace" >&2; cat "$trace" >&2 2>/dev/null || true
  echo "--- stderr" >&2; cat "$root/err.txt" >&2 || true
  exit 1
}

for _ in $(seq 1 300); do
  if [[ -f "$trace" ]] && grep -q '^reply list_threads' "$trace"; then break; fi
  kill -0 "$pid" 2>/dev/null || fail "lunaro ended early"
  sleep 0.1
done
grep -q '^window-shown$' "$trace" || fail "no window was shown"
grep -Eq '^page-loaded http://127\.0\.0\.1:[0-9]+/$' "$trace" || fail "the page did not load from the loopback server"
grep -q '^reply app_version ok$' "$trace" || fail "no command round-tripped"
grep -Eq 'secret=|events=|assets=' "$trace" && fail "the bridge's keys stood in the window's address"

info="$(xwininfo -name Lunaro)" || fail "no window named Lunaro"
width="$(awk '/Width:/ {print $2}' <<<"$info")"
height="$(awk '/Height:/ {print $2}' <<<"$info")"
[[ "$width" == 1600 && "$height" == 1000 ]] || fail "window is ${width}x${height}, not 1600x1000"

window_id="$(awk '/Window id:/ {print $4}' <<<"$info")"
# The desktop groups the window under the application identifier and finds its icon by it.
xprop -id "$window_id" WM_CLASS | grep -q '"dk.lunaro.app"' || fail "the window's class is not dk.lunaro.app"
grep -q '^reply list_threads ok$' "$trace" || fail "the main view did not load its list"
# The window paints the list in its own time after the reply: screenshots until the top bar
# (brand, version, search field) and the message list (middle column) are drawn, 20 s at most.
spread() { /usr/bin/convert "$shot" -crop "$1" -format '%[fx:standard_deviation]' info:; }
drawn() { awk -v s="$(spread "$1")" 'BEGIN { exit !(s > 0.02) }'; }
for _ in $(seq 1 100); do
  /usr/bin/import -window "$window_id" "$shot" && drawn 1600x60+0+0 && drawn 380x400+200+100 && break
  kill -0 "$pid" 2>/dev/null || fail "lunaro ended early"
  sleep 0.1
done
drawn 1600x60+0+0 || fail "the top bar of the screenshot is blank"
drawn 380x400+200+100 || fail "the message list of the screenshot is blank"

# A second start on the same data folder is refused: the user sees why in a dialog, closes it,
# and the second program ends with a failure while the first keeps its window.
"$exe" >"$root/out-second.txt" 2>"$root/err-second.txt" &
second=$!
dialog=""
for _ in $(seq 1 300); do
  dialog="$(xdotool search --onlyvisible --pid "$second" 2>/dev/null | head -1)" && [[ -n "$dialog" ]] && break
  kill -0 "$second" 2>/dev/null || break
  sleep 0.1
done
[[ -n "$dialog" ]] || { kill "$second" 2>/dev/null; fail "a second start showed no dialog"; }
xdotool windowfocus --sync "$dialog" key Escape
for _ in $(seq 1 100); do kill -0 "$second" 2>/dev/null || break; sleep 0.1; done
kill -0 "$second" 2>/dev/null && { kill "$second"; fail "a second start kept running"; }
status=0
wait "$second" || status=$?
[[ "$status" != 0 ]] || fail "a second start on the same data folder ended with success"
grep -q "^Lunaro kører allerede med datamappen $XDG_DATA_HOME/dk.lunaro.app\." "$root/err-second.txt" ||
  fail "a second start did not say that Lunaro already runs: $(cat "$root/err-second.txt")"
kill -0 "$pid" 2>/dev/null || fail "the first program ended when a second was started"
echo "window smoke test passed: ${width}x${height}, screenshot $shot"
