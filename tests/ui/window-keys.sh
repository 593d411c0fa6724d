#!/usr/bin/env bash
# The bridge's keys stay in memory: the real WebKitGTK window under a virtual X server opens the
# page, reloads it with F5, opens a message and shows a cached image's thumbnail; afterwards no
# file under the run's XDG folders or HOME holds any of the four keys (as text, UTF-8 or UTF-16),
# and the program's data and cache folders and every folder beneath them are 0700.
# Usage: window-keys.sh LUNARO_EXE SCREENSHOT.png   (run inside tests/servers/dbus-session.sh)
set -euo pipefail
exe="$1"
shot_out="$2"
if [[ -z "${DISPLAY:-}" ]]; then
  exec xvfb-run -a -s "-screen 0 1920x1200x24" "$0" "$@"
fi
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=window-common.sh
source "$here/window-common.sh"
window_test_root lunaro-keys
export XDG_STATE_HOME="$root/state"
mkdir -p "$XDG_STATE_HOME"
trace="$root/trace.log"
shot="$root/shot.png"

fail() {
  echo "window keys test failed: $*" >&2
  echo "--- trace" >&2; grep -v '^access-key-digests' "$trace" >&2 2>/dev/null || true
  echo "--- stderr" >&2; grep -v '^dbus-daemon\|SpiRegistry' "$root/err.txt" >&2 || true
  exit 1
}
count() { grep -cx -- "$1" "$trace" 2>/dev/null || true; }
at_least() { [[ "$(count "$1")" -ge "$2" ]]; }

# A first start without a window creates the database; then one account's mail goes in, and a
# message with an image already in the attachment cache (its thumbnail loads through the asset
# route, whose address carries a key).
"$exe" --no-window --url-file "$root/url" >/dev/null 2>"$root/err-first.txt" &
pid=$!
wait_for "the first start" test -s "$root/url"
kill "$pid"; wait "$pid" 2>/dev/null || true
pid=""
rm "$root/url"  # the url file of a run without a window holds its keys by design; not this run's
db="$XDG_DATA_HOME/dk.lunaro.app/lunaro.db"
# The data folder's own attachment folder, which the first start made in the shared one.
attachments="$(find "$XDG_CACHE_HOME/dk.lunaro.app/attachments" -mindepth 1 -maxdepth 1 -type d)"
[[ -d "$attachments" ]] || fail "no attachment folder of the data folder's own: $attachments"
/usr/bin/sqlite3 -bail "$db" ".read $here/fixture-one.sql"
/usr/bin/convert -size 240x160 xc:'#10a020' "$attachments/vedhaeftning-1.png"
/usr/bin/sqlite3 -bail "$db" <<SQL
UPDATE messages SET has_attachments = 1 WHERE id = 4;
INSERT INTO attachments (id, message_id, path, filename, mime, size) VALUES
  (1, 4, '2', 'kort.png', 'image/png', $(stat -c %s "$attachments/vedhaeftning-1.png"));
INSERT INTO attachment_cache (attachment_id, path, bytes, mime, previewable, accessed_at, sha256) VALUES
  (1, '$attachments/vedhaeftning-1.png', $(stat -c %s "$attachments/vedhaeftning-1.png"), 'image/png', 1, 1,
   '$(sha256sum "$attachments/vedhaeftning-1.png" | cut -d' ' -f1)');
SQL
# Folders of an earlier version, made with the usual umask, are tightened at start-up.
mkdir -p "$XDG_CACHE_HOME/dk.lunaro.app/webview/old"
chmod 755 "$XDG_CACHE_HOME/dk.lunaro.app" "$XDG_CACHE_HOME/dk.lunaro.app/webview" \
  "$XDG_CACHE_HOME/dk.lunaro.app/webview/old" "$attachments"

"$exe" --test-log "$trace" >"$root/out.txt" 2>"$root/err.txt" &
pid=$!
wait_for "the message list" at_least 'reply list_threads ok' 1
window_id="$(xwininfo -name Lunaro | awk '/Window id:/ {print $4}')"
xdotool windowfocus --sync "$window_id"

# F5 reloads the page, which reaches the host again with the same keys.
loads="$(count 'page-loaded .*')"
lists="$(count 'reply list_threads ok')"
xdotool key F5
wait_for "the reload" at_least 'page-loaded .*' $((loads + 1))
wait_for "the list after the reload" at_least 'reply list_threads ok' $((lists + 1))
grep -q '^reply app_version error$' "$trace" && fail "a call failed after the reload"

# The newest message holds the image; its thumbnail shows once the asset route has answered.
# On a busy machine the list may not be drawn yet when the key comes: until a message opens, the
# click and the key are given again (a key that did land opens one within seconds).
opened() { at_least 'reply \(get_message\|thread_messages\) .*' 1; }
for _ in 1 2 3 4 5 6; do
  xdotool mousemove --window "$window_id" 300 800 click 1
  xdotool key j
  for _ in $(seq 1 100); do opened && break 2; sleep 0.1; done
done
wait_for "the attachment's cache entry" at_least 'reply cache_attachment ok' 1
thumbnail() { /usr/bin/import -window "$window_id" "$shot" &&
  /usr/bin/convert "$shot" -fill black +opaque '#10a020' -format '%@' info: 2>/dev/null | grep -qv '^0x0'; }
wait_for "the thumbnail" thumbnail
cp "$shot" "$shot_out"

# WebKit writes some of what it learned of a load only once the page has been quiet for five
# seconds (the records of a page's subresources among it); then an orderly end, as when the
# window is closed, lets its processes write the rest.
sleep 6
helpers="$(pgrep -P "$pid" | tr '\n' ' ')"
kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
pid=""
gone() { for h in $helpers; do kill -0 "$h" 2>/dev/null && return 1; done; return 0; }
wait_for "WebKit's processes to end" gone

digests="$(sed -n 's/^access-key-digests //p' "$trace")"
[[ "$(wc -w <<<"$digests")" == 4 ]] || fail "the run named no key digests"
# Every run of 64 hex digits in any file, read as bytes and as UTF-16, is hashed and compared.
/usr/bin/python3 - "$digests" "$root" "$HOME" <<'PY' || fail "a key of the run reached a file"
import hashlib, os, re, sys
digests = set(sys.argv[1].split())
runs = [re.compile(rb"[0-9a-f]{64}"), re.compile(rb"(?:[0-9a-f]\x00){64}"), re.compile(rb"(?:\x00[0-9a-f]){64}")]
leaks = []
seen = set()
for top in sys.argv[2:]:
    for folder, dirs, files in os.walk(top):
        for name in files:
            path = os.path.join(folder, name)
            if os.path.islink(path) or not os.path.isfile(path) or os.path.realpath(path) in seen:
                continue
            seen.add(os.path.realpath(path))
            with open(path, "rb") as f:
                data = f.read()
            for r in runs:
                for m in r.finditer(data):
                    text = m.group().replace(b"\x00", b"")
                    for start in range(0, len(text) - 63):
                        if hashlib.sha256(text[start:start + 64]).hexdigest() in digests:
                            leaks.append(path)
if leaks:
    print("keys found in:", *sorted(set(leaks)), sep="\n  ", file=sys.stderr)
    sys.exit(1)
PY

for top in "$XDG_DATA_HOME/dk.lunaro.app" "$XDG_CACHE_HOME/dk.lunaro.app"; do
  loose="$(find "$top" -type d ! -perm 700 -printf '%m %p\n')"
  [[ -z "$loose" ]] || fail "folders not private to the user:
$loose"
done
echo "window keys test passed: no key in $(find "$root" "$HOME" -type f | wc -l) files, screenshot $shot_out"
