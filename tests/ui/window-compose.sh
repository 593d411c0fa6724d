#!/usr/bin/env bash
# A draft whose mail is in flight, in the real WebKitGTK window under a virtual X server: the
# draft is opened from Kladder and sent with Ctrl+Enter; the scripted SMTP server takes the whole
# mail and holds back its answer. Escape closes the form, the draft is opened again, and Ctrl+Enter
# there hands nothing over: the server sees one connection and one mail. Then the server closes
# unanswered, and the reopened draft says the mail may have gone out and offers "Send igen".
# What the window shows is judged on its screenshots: the reopened form's Send button is not the
# enabled blue one while the mail is in flight, and the note (in the danger colour) and the blue
# "Send igen" stand there at the end.
# Usage: window-compose.sh LUNARO_EXE SCREENSHOT_PREFIX   (run inside tests/servers/dbus-session.sh)
set -euo pipefail
exe="$1"
shots="$2"
if [[ -z "${DISPLAY:-}" ]]; then
  exec xvfb-run -a -s "-screen 0 1920x1200x24" "$0" "$@"
fi
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=window-common.sh
source "$here/window-common.sh"
window_test_root lunaro-compose
mkdir -p "$root/smtp"
trace="$root/trace.log"
record="$root/smtp/record.jsonl"
user="anna@firma.test"
smtp=""
own_ca=""

fail() {
  echo "window compose test failed: $*" >&2
  echo "--- smtp" >&2; cat "$record" >&2 2>/dev/null || true
  echo "--- trace" >&2; grep -v '^access-key-digests' "$trace" | cut -c1-200 >&2 2>/dev/null || true
  echo "--- stderr" >&2; grep -v '^dbus-daemon\|SpiRegistry' "$root/err.txt" >&2 || true
  exit 1
}
finish() {
  [[ -n "$smtp" ]] && kill "$smtp" 2>/dev/null && wait "$smtp" 2>/dev/null || true
  [[ -n "$own_ca" ]] && bash "$here/../servers/test-ca.sh" remove "$own_ca" >/dev/null 2>&1 || true
  window_test_cleanup
}
trap finish EXIT
count() { grep -c -- "$1" "$trace" 2>/dev/null || true; }
at_least() { [[ "$(count "$1")" -ge "$2" ]]; }
smtp_events() { grep -c "\"event\": \"$1\"" "$record" 2>/dev/null || true; }
dotted() { [[ "$(smtp_events dot)" -ge 1 ]]; }

# The run's test CA, or one of this test's own; the scripted server holds its answer to the dot.
ca="${LUNARO_TEST_CA_DIR:-}"
if [[ -z "$ca" || ! -f "$ca/ca.crt" ]]; then
  own_ca="$root/ca"
  bash "$here/../servers/test-ca.sh" create "$own_ca" >/dev/null
  ca="$own_ca"
fi
printf '{"at": "dot", "then": "hold"}' >"$record.script"
/usr/bin/python3 "$here/../servers/fake_smtp.py" "$ca/server.crt" "$ca/server.key" "$record" >"$root/smtp/out" 2>"$root/smtp/err" &
smtp=$!
wait_for "the SMTP server" test -s "$root/smtp/out"
smtp_port="$(sed -E 's/.*"port": ([0-9]+).*/\1/' "$root/smtp/out")"

# One account whose SMTP server is the scripted one (no Sent folder, so no IMAP server is asked for
# a copy), its app password in the session's keyring, and one draft in Kladder.
"$exe" --no-window --url-file "$root/url" >/dev/null 2>"$root/err-first.txt" &
pid=$!
wait_for "the first start" test -s "$root/url"
kill "$pid"; wait "$pid" 2>/dev/null || true
pid=""
db="$XDG_DATA_HOME/dk.lunaro.app/lunaro.db"
/usr/bin/sqlite3 -bail "$db" <<SQL
INSERT INTO accounts (id, email, host, port, smtp_host, smtp_port, cred_kind) VALUES
  (1, '$user', '127.0.0.1', 1, '127.0.0.1', $smtp_port, 'app_password');
INSERT INTO mailboxes (id, account_id, name, role, delimiter, uidvalidity, last_uid, history_done, remote_total) VALUES
  (1, 1, 'INBOX', 'inbox', '/', 7, 0, 1, 0),
  (2, 1, 'Kladder', 'drafts', '/', 7, 0, 1, 0);
INSERT INTO drafts (id, account_id, to_addrs, subject, body, updated_at) VALUES
  (1, 1, 'bo@kunde.test', 'Tilbud på stole', 'Hej Bo, her er tilbuddet.', strftime('%s','now') - 60);
SQL
printf 'stole-og-borde-42' | secret-tool store --label=Lunaro service dk.lunaro.app user "$user"

"$exe" --test-log "$trace" >"$root/out.txt" 2>"$root/err.txt" &
pid=$!
wait_for "the message list" at_least '^reply list_threads ok$' 1
window_id="$(xwininfo -name Lunaro | awk '/Window id:/ {print $4}')"
xdotool windowfocus --sync "$window_id"

shot="$root/shot.png"
# The box of a colour inside a region (WxH+X+Y) of the last screenshot; empty when it is not there.
box() { /usr/bin/convert "$shot" -crop "$2" +repage -fill black +opaque "#$1" -format '%@' info: 2>/dev/null | grep -v '^0x0' || true; }
snap() { /usr/bin/import -window "$window_id" "$shot"; }
reader="1040x300+560+700"   # the reader's lower part: the form's buttons and the line under them
accent=2f6df6 danger=b4232b

# Kladder is the folder under the one shown first (the inbox, marked in the accent's soft colour).
marked() { snap && [[ -n "$(box e8efff 200x400+0+80)" ]]; }
wait_for "the folder pane" marked
geometry="$(box e8efff 200x400+0+80)"
w="${geometry%%x*}"; rest="${geometry#*x}"; h="${rest%%+*}"; rest="${rest#*+}"; x="${rest%%+*}"; y="${rest#*+}"
xdotool mousemove --window "$window_id" $((x + w / 2)) $((80 + y + h + h / 2)) click 1
wait_for "the drafts of Kladder" at_least '^reply list_drafts ok$' 1

# The draft is the list's only row: j opens it (again every two seconds, as a key the page gets
# before the list is drawn finds no row).
looks=0
opened() {
  at_least '^reply get_draft ok$' "$1" && return 0
  if ((looks % 20 == 0)); then xdotool key j; fi
  looks=$((looks + 1))
  return 1
}
wait_for "the draft" opened 1
sleep 0.5
xdotool key ctrl+Return
wait_for "the final dot at the server" dotted

# Escape closes the form (Luk) while the mail is in flight; the draft is opened again.
lists="$(count '^reply list_drafts ok$')"
xdotool key Escape
wait_for "the list after Luk" at_least '^reply list_drafts ok$' $((lists + 1))
looks=0
wait_for "the draft opened again" opened 2
# The focus goes up to the subject, so that no focus ring in the accent stands near the buttons.
sleep 0.5
xdotool key shift+Tab
sleep 1
snap
cp "$shot" "$shots-in-flight.png"
[[ -z "$(box "$accent" "$reader")" ]] || fail "the reopened draft offers Send while its mail is in flight"

# Ctrl+Enter in the reopened draft hands nothing over.
xdotool key ctrl+Return
sleep 1.5
[[ "$(smtp_events connect)" == 1 ]] || fail "the reopened draft's mail reached the server again"
[[ "$(count '^reply send_message ')" == 0 ]] || fail "a send ended while the server held its answer"

# The server closes unanswered: the reopened draft says the mail may have gone out.
touch "$record.go"
wait_for "the end of the send" at_least '^reply send_message error$' 1
told() { snap && [[ -n "$(box "$danger" "$reader")" && -n "$(box "$accent" "$reader")" ]]; }
wait_for "the maybe-sent note and Send igen on the draft" told
cp "$shot" "$shots-maybe-sent.png"
sleep 1.5
[[ "$(smtp_events connect)" == 1 && "$(smtp_events message)" == 1 ]] || fail "the server got the mail more than once"
[[ "$(count '^reply send_message ')" == 1 ]] || fail "more than one send was answered"
[[ "$(/usr/bin/sqlite3 "$db" 'SELECT count(*) FROM drafts')" == 1 ]] || fail "the draft of a mail that may have gone out is gone"
echo "window compose test passed: one connection, one mail, screenshots $shots-*.png"
