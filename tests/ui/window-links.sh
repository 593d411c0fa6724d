#!/usr/bin/env bash
# Links of a mail in the real WebKitGTK window under a virtual X server: a click of the user's
# on a web link (also on an image inside one), with the left or middle button or with Ctrl, a
# target="_blank" link and the context menu's "Åbn link" hand the cleaned address to the
# desktop's default program, found through GIO as on any desktop; here that program records
# what it was given. Nothing navigates: the mail stays in its frame. Each link is a block of its
# own colour, found on a screenshot of the window.
# Usage: window-links.sh LUNARO_EXE SCREENSHOT_PREFIX   (run inside tests/servers/dbus-session.sh)
set -euo pipefail
exe="$1"
shots="$2"
if [[ -z "${DISPLAY:-}" ]]; then
  exec xvfb-run -a -s "-screen 0 1920x1200x24" "$0" "$@"
fi
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=window-common.sh
source "$here/window-common.sh"
window_test_root lunaro-links
# Only the test's own programs are known to GIO: http and https go to the recorder, and no
# program at all takes mailto, so opening a mail link fails as on a desktop without a mail program.
export XDG_DATA_DIRS="$root/share" GSETTINGS_SCHEMA_DIR=/usr/share/glib-2.0/schemas
mkdir -p "$XDG_DATA_HOME/applications" "$root/share"
opened="$root/opened.txt"
touch "$opened"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' "$opened" >"$root/record"
chmod +x "$root/record"
cat >"$XDG_DATA_HOME/applications/lunaro-test-browser.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Testbrowser
Exec=$root/record %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
NoDisplay=true
DESKTOP
printf '[Default Applications]\nx-scheme-handler/http=lunaro-test-browser.desktop\nx-scheme-handler/https=lunaro-test-browser.desktop\n' \
  >"$XDG_CONFIG_HOME/mimeapps.list"
trace="$root/trace.log"

fail() {
  echo "window links test failed: $*" >&2
  echo "--- opened" >&2; cat "$opened" >&2 || true
  echo "--- trace" >&2; cut -c1-200 "$trace" >&2 2>/dev/null || true
  echo "--- stderr" >&2; grep -v '^dbus-daemon\|SpiRegistry' "$root/err.txt" >&2 || true
  exit 1
}
traced() { grep -qxF -- "$1" "$trace" 2>/dev/null; }
has_line() { grep -q -- "$1" "$trace" 2>/dev/null; }
count() { grep -cxF -- "$1" "$trace" 2>/dev/null || true; }
# Counted anew at each look of wait_for: a count given as an argument would be the one at the call.
more_than() { [[ "$(count "$1")" -gt "$2" ]]; }

# The database exists after a first start without a window; the mail names this run's port.
"$exe" --no-window --url-file "$root/url" >/dev/null 2>"$root/err-first.txt" &
pid=$!
wait_for "the first start" test -s "$root/url"
kill "$pid"; wait "$pid" 2>/dev/null || true
pid=""
port="$(sed -E 's|.*http://127\.0\.0\.1:([0-9]+)/.*|\1|' "$root/url")"
sed "s/{port}/$port/g" "$here/fixture-links.sql" | /usr/bin/sqlite3 -bail "$XDG_DATA_HOME/dk.lunaro.app/lunaro.db"

"$exe" --test-log "$trace" >"$root/out.txt" 2>"$root/err.txt" &
pid=$!
wait_for "the message list" has_line '^reply list_threads ok$'
window_id="$(xwininfo -name Lunaro | awk '/Window id:/ {print $4}')"
xdotool windowfocus --sync "$window_id"
# The page draws the list a moment after its reply is logged, and a key it gets before that finds
# no row: j is pressed again every two seconds until the mail is asked for (the list holds one
# mail, so a second j opens the same one).
looks=0
asked_for_mail() {
  has_line '^reply message_html ok$' && return 0
  if ((looks % 20 == 0)); then xdotool key j; fi
  looks=$((looks + 1))
  return 1
}
wait_for "the mail's HTML" asked_for_mail

shot="$root/shot.png"
# The box of a colour on the last screenshot, as WxH+X+Y; empty when the colour is not there.
box() { /usr/bin/convert "$shot" -fill black +opaque "#$1" -format '%@' info: 2>/dev/null | grep -v '^0x0' || true; }
painted() { /usr/bin/import -window "$window_id" "$shot" && [[ -n "$(box 808080)" ]]; }
wait_for "the mail frame to paint its links" painted
cp "$shot" "$shots-mail.png"
colours=(e01010 10a020 1040e0 e0c010 e010e0 10c0c0 f08010 402010 808080)
declare -A at
for c in "${colours[@]}"; do
  at[$c]="$(box "$c")"
  [[ -n "${at[$c]}" ]] || fail "the link coloured #$c is not in the window"
done

# Moves the pointer onto the middle of a link's block and waits until WebKit names that link.
point() {
  local g="${at[$1]}" w h x y
  w="${g%%x*}"; g="${g#*x}"; h="${g%%+*}"; g="${g#*+}"; x="${g%%+*}"; y="${g#*+}"
  local before; before="$(count "pointer-on-link $2")"
  xdotool mousemove --window "$window_id" $((x + w / 2)) $((y + h / 2))
  wait_for "the pointer on $2" more_than "pointer-on-link $2" "$before"
}
# The window looks again after each click and may report the pointer off the link before it
# moves, so what counts is the last report, not a new one.
off_link() { [[ "$(grep '^pointer-' "$trace" | tail -1)" == pointer-off-link ]]; }
away() {
  xdotool mousemove --window "$window_id" 5 500
  wait_for "the pointer off the links" off_link
}
lines() { [[ "$(wc -l <"$opened")" -ge "$1" ]]; }

# Left click; then Shift and a click on an image inside a link.
point e01010 "https://butik.test/tilbud?uge=51"; xdotool click 1
wait_for "the first link opened" lines 1
away
point 10a020 "https://butik.test/billede"; xdotool keydown shift click 1 keyup shift
wait_for "the image's link opened" lines 2
away
# A middle click on a link with a user name and password: the program gets the host alone.
point 1040e0 "https://bank.dk:kode@evil.example/konto"; xdotool click 2
wait_for "the middle click" lines 3
away
# Ctrl with a telephone link does nothing. A link to the program's own address is a web link
# like any other: it goes to the browser and never loads the program's page into the frame.
point e0c010 "tel:+4512345678"; xdotool keydown ctrl click 1 keyup ctrl
wait_for "the telephone link's click" traced "link-clicked tel:+4512345678"
away
point e010e0 "http://127.0.0.1:$port/#mappe"; xdotool click 1
wait_for "the link to the program's own address" lines 4
away
point 10c0c0 "https://butik.test/nyt-vindue"; xdotool click 1
wait_for "the target=_blank link" lines 5
away
# No program takes mailto here: the open fails, and the status line says so (screenshot).
point 402010 "mailto:kundeservice@butik.test?subject=Ordre%204711&attach=/etc/passwd"; xdotool click 1
wait_for "the failed mail link" more_than "reply host.open_url error" 0
/usr/bin/import -window "$window_id" "$shots-failed.png"
away
# An address longer than 2,000 characters is refused.
long_link="https://butik.test/?$(printf '0%.0s' $(seq 1 2000))"
point 808080 "$long_link"; xdotool click 1
wait_for "the long link refused" more_than "reply host.open_url error" 1

# The context menu: nothing to download or open in a new window; "Åbn link" opens as a click does.
point f08010 "https://butik.test/menu"; xdotool click 3
wait_for "the context menu" has_line '^context-menu open-link'
menu="$(grep '^context-menu' "$trace" | tail -1)"
for refused in 1 2 3 5 6 9 10 11; do  # WebKit's own open, new window, download and history items
  [[ " $menu " == *" $refused "* ]] && fail "the context menu holds item $refused: $menu"
done
/usr/bin/import -window root "$shots-menu.png"
xdotool key Down Return
wait_for "the context menu's link opened" lines 6
away

expected="https://butik.test/tilbud?uge=51
https://butik.test/billede
https://evil.example/konto
http://127.0.0.1:$port/#mappe
https://butik.test/nyt-vindue
https://butik.test/menu"
[[ "$(cat "$opened")" == "$expected" ]] || fail "the program was given other addresses than expected"
[[ "$(count "reply host.open_url ok")" == 5 ]] || fail "the page asked the opener for more than the five clicked web links"

# Nothing navigated: the page loaded once, and every link is still where it was in the mail.
[[ "$(grep -c '^page-loaded ' "$trace")" == 1 ]] || fail "the page was loaded again"
/usr/bin/import -window "$window_id" "$shot"
cp "$shot" "$shots-after.png"
for c in "${colours[@]}"; do
  [[ "$(box "$c")" == "${at[$c]}" ]] || fail "the link coloured #$c moved or went: the mail frame navigated"
done

# WebKit names the link under the pointer only when the pointer moves. With the message closed
# under a still pointer, a click where a link was opens nothing, and the next one is the page's.
xdotool mousemove --window "$window_id" 300 800 click 1  # the keys go to the page again, not the frame
point e01010 "https://butik.test/tilbud?uge=51"
xdotool key Escape
closed() { /usr/bin/import -window "$window_id" "$shot" && [[ -z "$(box e01010)" ]]; }
wait_for "the message to close" closed
gone_before="$(count pointer-off-link)"
xdotool click 1
# WebKit is made to look again, and names no link now.
wait_for "the vanished link let go" more_than pointer-off-link "$gone_before"
# The next link opened is the next one clicked, not the one that had gone.
xdotool key j
wait_for "the mail again" painted
point 10c0c0 "https://butik.test/nyt-vindue"; xdotool click 1
wait_for "the link after the vanished one" lines 7
[[ "$(tail -1 "$opened")" == "https://butik.test/nyt-vindue" ]] || fail "a link that was no longer there was opened"
echo "window links test passed: $(wc -l <"$opened") links opened, screenshots $shots-*.png"
