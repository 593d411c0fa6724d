#!/usr/bin/env bash
# A mail's remote images in the real WebKitGTK window under a virtual X server, on the test's own
# network of a desktop with public addresses (run inside tests/servers/public-network.sh): the
# mails of tests/ui/hostile-images.mjs are opened one after another while a listener on every
# address of this machine, and one on its neighbour, wait for a connection that must never come,
# neither from WebKit nor from the image route. The table's made-up names resolve to this machine
# in the test's own hosts file (run inside tests/servers/private-hosts.sh). The mail of images that
# must show paints each of them, found on a screenshot by its colour, and the route answers each of
# its images as expected.
# Usage: window-images.sh LUNARO_EXE NODE SCREENSHOT_PREFIX   (inside tests/servers/dbus-session.sh)
set -euo pipefail
exe="$1"
node="$2"
shots="$3"
if [[ -z "${DISPLAY:-}" ]]; then
  exec xvfb-run -a -s "-screen 0 1920x1200x24" "$0" "$@"
fi
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=window-common.sh
source "$here/window-common.sh"
window_test_root lunaro-images
mkdir -p "$root/servers"
trace="$root/trace.log"
local_log="$root/servers/local.log"
neighbour_log="$root/servers/neighbour.log"
touch "$local_log" "$neighbour_log"
servers=""

fail() {
  echo "window images test failed: $*" >&2
  echo "--- connections the listener saw" >&2; cat "$local_log" >&2 || true
  echo "--- connections the neighbour saw" >&2; cat "$neighbour_log" >&2 || true
  echo "--- trace" >&2; grep -v '^access-key-digests' "$trace" | cut -c1-300 >&2 2>/dev/null || true
  echo "--- stderr" >&2; grep -v '^dbus-daemon\|SpiRegistry' "$root/err.txt" >&2 || true
  exit 1
}
stop_servers() { [[ -n "$servers" ]] && kill "$servers" 2>/dev/null && wait "$servers" 2>/dev/null || true; }
trap 'stop_servers; window_test_cleanup' EXIT
has_line() { grep -q -- "$1" "$trace" 2>/dev/null; }
count() { grep -c -- "$1" "$trace" 2>/dev/null || true; }
more_than() { [[ "$(count "$1")" -gt "$2" ]]; }

# The names must resolve to this machine here, or their cases would prove nothing.
[[ "$(getent ahostsv4 pixel.example.test | awk 'NR == 1 {print $1}')" == 127.0.0.1 ]] ||
  fail "pixel.example.test does not resolve to 127.0.0.1: not inside private-hosts.sh?"
[[ "$(getent ahostsv4 desktop.example.test | awk 'NR == 1 {print $1}')" == 6.6.6.6 ]] ||
  fail "desktop.example.test does not resolve to 6.6.6.6: not inside public-network.sh and private-hosts.sh?"

"$node" "$here/hostile-images.mjs" serve "$root/servers" &
servers=$!
wait_for "the test's servers" test -s "$root/servers/ports"
read -r local_port public_port _ _ <"$root/servers/ports"

"$exe" --no-window --url-file "$root/url" >/dev/null 2>"$root/err-first.txt" &
pid=$!
wait_for "the first start" test -s "$root/url"
kill "$pid"; wait "$pid" 2>/dev/null || true
pid=""
/usr/bin/sqlite3 -bail "$XDG_DATA_HOME/dk.lunaro.app/lunaro.db" ".read $root/servers/mails.sql"
mails="$(/usr/bin/sqlite3 "$XDG_DATA_HOME/dk.lunaro.app/lunaro.db" 'SELECT count(*) FROM messages')"

"$exe" --test-log "$trace" --test-public-port "$public_port" >"$root/out.txt" 2>"$root/err.txt" &
pid=$!
wait_for "the message list" has_line '^reply list_threads ok$'
window_id="$(xwininfo -name Lunaro | awk '/Window id:/ {print $4}')"
xdotool windowfocus --sync "$window_id"

# Opens the next mail with j (again every two seconds, as a key the page gets before its list is
# drawn finds no row) and waits until its HTML came and the image route had nothing new to
# answer for a second and a half.
opened=0
open_next() {
  local looks=0
  asked() {
    [[ "$(count '^reply message_html ok$')" -gt "$opened" ]] && return 0
    if ((looks % 20 == 0)); then xdotool key j; fi
    looks=$((looks + 1))
    return 1
  }
  wait_for "mail $((opened + 1))'s HTML" asked
  opened=$((opened + 1))
  local answers=-1 still=0
  quiet() {
    local now; now="$(count '^remote-image ')"
    if [[ "$now" == "$answers" ]]; then still=$((still + 1)); else still=0; answers="$now"; fi
    ((still >= 15))
  }
  wait_for "the image route to go quiet" quiet
}

shot="$root/shot.png"
box() { /usr/bin/convert "$shot" -fill black +opaque "#$1" -format '%@' info: 2>/dev/null | grep -v '^0x0' || true; }
# The shown images' colours (hostile-images.mjs shownColours, then dotSegmentColours).
colours=(2f6df6 10a020 e0c010 e010e0 f06010 20d0d0 c04000 0090a0)
painted() {
  /usr/bin/import -window "$window_id" "$shot" || return 1
  for c in "${colours[@]}"; do [[ -n "$(box "$c")" ]] || return 1; done
}

# The first mail: its images show.
open_next
wait_for "the shown images to paint" painted
cp "$shot" "$shots-shown.png"
# The route answers each image in its own time, the refused and failed ones too, which paint nothing.
while read -r status url; do
  wait_for "the route to answer $url as $status" grep -qxF -- "remote-image $status $url" "$trace"
done <"$root/servers/answers.txt"
[[ -s "$local_log" ]] && fail "the listener saw a connection during the mail of shown images"
[[ -s "$neighbour_log" ]] && fail "the neighbour saw a connection during the mail of shown images"

# Then every hostile mail, after the mail whose images are held (the route's fetches take their
# time there, and the next mail opens all the same).
open_next
for ((n = 3; n <= mails; n++)); do
  open_next
  /usr/bin/import -window "$window_id" "$shots-hostile-$((n - 2)).png"
  [[ -s "$local_log" ]] && fail "the listener saw a connection during mail $n"
  [[ -s "$neighbour_log" ]] && fail "the neighbour saw a connection during mail $n"
  grep -- '^remote-image image ' "$trace" | grep -vxF -f <(sed -n 's/^image /remote-image image /p' "$root/servers/answers.txt") &&
    fail "the route served an image of a hostile mail"
done
# The user-info spellings went to the route from an image source, a style attribute and a style element.
for c in '(' ')' ',' ';' "'" ' ' '{' '}' '<' '>'; do
  [[ "$(grep -cF -- "x$c@127.0.0.1:$local_port/" "$trace")" -ge 3 ]] || fail "x$c@ did not reach the route three times"
done
for name in pixel.example.test desktop.example.test; do
  grep -qF -- "$name:$local_port/" "$trace" || fail "$name's address did not reach the route"
done
# Each address of the network's table went to the route.
for ((i = 0; i < $(grep -c '^/to/' "$root/servers/beyond-expected.txt"); i++)); do
  grep -qE -- "^remote-image [a-z]+ .*/p$i\.gif$" "$trace" || fail "the network's target $i did not reach the route"
done
# The host beyond was asked for each of its redirects.
[[ "$(LC_ALL=C sort "$root/servers/beyond.log" | grep -v '^/beyond')" == "$(LC_ALL=C sort "$root/servers/beyond-expected.txt")" ]] ||
  fail "the host beyond was not asked for each redirect: $(tr '\n' ' ' <"$root/servers/beyond.log")"
sleep 1
[[ -s "$local_log" ]] && fail "the listener saw a connection"
[[ -s "$neighbour_log" ]] && fail "the neighbour saw a connection"
echo "window images test passed: $mails mails, $(count '^remote-image ') answers of the image route, screenshots $shots-*.png"
