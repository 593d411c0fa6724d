#!/usr/bin/python3
"""A scripted IMAP server over TLS, for answers Dovecot cannot be made to give.

  fake_imap.py MODE CERT KEY RECORDFILE   -> prints the port, then serves until killed
Modes: ok (greeting OK, LOGIN OK), bye (BYE greeting), preauth (PREAUTH greeting),
limit (LOGIN answered NO [LIMIT]), refused-bye (LOGIN answered NO [AUTHENTICATIONFAILED] and a BYE in the same
write), wrong-tag (LOGIN answered OK under another tag), wrong-tag-no (likewise NO [AUTHENTICATIONFAILED]), list (a LIST answer with odd names), silent (TLS, then never a byte), xoauth2-error (an error
challenge, then NO [AUTHENTICATIONFAILED]), xoauth2-loop (continuations until the client cancels),
xoauth2-endless (continuations whatever the client answers), unsolicited (a FETCH for a UID nobody asked for),
unsolicited-first (a flag FETCH for the UID asked for before and after the answer that carries the items:
UID 5 is a multipart/alternative with its HTML at 2, and a text part at 3; asked for 1, 2 and 3 together,
the sections come split over two answers among three flag answers),
gone-mid-fetch (three mails; during the text fetch one is expunged and one answered with \\Deleted alone),
caps-move / caps-uidplus / caps-none (CAPABILITY with MOVE and UIDPLUS, UIDPLUS only, neither; STATUS
answers UIDNEXT 9 and UIDVALIDITY 7, as SELECT does for every folder; UID SEARCH answers no UIDs; a UID FETCH of
INTERNALDATE answers every UID its set names with one size and date; UID MOVE and UID COPY to a folder named "Findes ikke" are refused), caps-X-cut-VERB (caps-X,
but the connection dropped unanswered at the first UID VERB: caps-none-cut-search, caps-move-cut-move,
caps-none-cut-store, caps-none-cut-copy), caps-none-kept (caps-none, but a UID SEARCH UID by a set
without "*" that names 2 finds UID 2, unflagged, in every folder but "Archive"; a UID FETCH of the MESSAGE-ID field
answers nothing), caps-none-kept-copied (likewise, and in "Archive" a UID SEARCH HEADER Message-ID
"<f@example.test>" finds UID 9, and a UID FETCH of the MESSAGE-ID field that names 9 reads it as that message,
the copy: the size and INTERNALDATE of every UID above), no-uidvalidity (a SELECT answer without UIDVALIDITY),
deep-N (UIDs 1 to 3, single text parts, but UID 2's BODYSTRUCTURE nested N levels deep), huge-literal (the
same three, UID 2's text announced as a literal of 4294967295 bytes),
cut-greeting, cut-list, cut-fetch (the connection dropped without a TLS close inside a literal of the
greeting, of a LIST answer, of a FETCH answer), cut-greeting-clean, cut-list-clean, cut-fetch-clean
(likewise after a TLS close notification), bye-close (a BYE greeting, then the connection dropped),
old-tls (TLS 1.0 and 1.1 only), sent-renamed / sent-gone (APPEND to "Sent" answered NO [TRYCREATE]; LIST
names "Sendt post" with \\Sent, which takes the copy, or no such folder), list-left-out (LIST names INBOX and
Drafts only; SELECT of "Findes ikke" is answered NO [NONEXISTENT], of any other folder as it exists),
mail-CAPS[-FAULT-VERB] (a small mail store kept across connections: CAPS is move (MOVE and UIDPLUS),
uidplus or none; INBOX holds UID 2 <f@example.test> and UID 3 <g@example.test>, "Archive", "Trash",
"Junk" and "Proj" are empty, "Hemmelig" takes copies and moves but refuses SELECT and STATUS with NO
[NOPERM]; LIST, STATUS (UIDNEXT, UIDVALIDITY), SELECT, UID SEARCH (UID set, DELETED, UNSEEN, HEADER
Message-ID, LARGER/SMALLER), UID FETCH (RFC822.SIZE and INTERNALDATE each message's own, header fields as
asked), STORE, COPY, MOVE and EXPUNGE work
on it, COPYUID only with UIDPLUS; what another
client did meanwhile is read from RECORDFILE.change before each command (see other_client). FAULT happens at the first UID VERB: lost (carried out, the connection
dropped unanswered), cut (dropped unanswered, not carried out) or hang (held until RECORDFILE.go appears: "answer" goes on, "drop" drops the
connection without carrying it out). The store is written to RECORDFILE.state as JSON after every
command).
Every line received is appended to RECORDFILE; the server name of each handshake (SNI, "-" for none)
to RECORDFILE.sni; the reason of each failed handshake to RECORDFILE.tls.
"""
import json
import os
import socket
import ssl
import sys
import threading
import time
import warnings

mode, cert, key, record = sys.argv[1:5]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
if mode == "old-tls":
    # OpenSSL 3 offers TLS 1.0/1.1 only at security level 0.
    ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        ctx.minimum_version = ssl.TLSVersion.TLSv1
        ctx.maximum_version = ssl.TLSVersion.TLSv1_1


def note_sni(_sslobj, name, _ctx):
    with open(record + ".sni", "a") as f:
        f.write((name or "-") + "\n")


ctx.sni_callback = note_sni
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(16)
lock = threading.Lock()


def log(line):
    with lock, open(record, "ab") as f:
        f.write(line + b"\n")


def cut(conn, data, clean=False):
    """Sends `data` and drops the connection: with a TLS close notification when `clean`."""
    if data:
        conn.sendall(data)
    time.sleep(0.05)
    if clean:
        try:
            conn.settimeout(0.2)  # the close notification goes out at once; the peer's never comes
            conn.unwrap()
        except (ssl.SSLError, OSError):
            pass
    # Closed under the TLS layer (no close notification of its own), and now: the file object
    # made from the connection would otherwise keep the socket open.
    socket.socket(fileno=conn.detach()).close()


def uids_of(command, known=(1, 2, 3)):
    """The known UIDs a UID FETCH or UID SEARCH set names ("2", "1:3", "4:*", "1,3")."""
    words = command.split(b" ")
    spec = next((w for w in words if w[:1].isdigit()), b"1:*")
    out = []
    for piece in spec.split(b","):
        lo, _, hi = piece.partition(b":")
        lo = int(lo)
        hi = max(known) if hi == b"*" else int(hi or lo)
        lo, hi = min(lo, hi), max(lo, hi)
        out += [u for u in known if lo <= u <= hi and u not in out]
    return sorted(out)


def guarded_answer(mode, tag, rest):
    """The answers of the deep-N and huge-literal modes to one UID command."""
    if rest.upper().startswith(b"SEARCH"):
        if b"DELETED" in rest.upper():
            uids = []  # nothing here is flagged \Deleted
        else:
            uids = uids_of(rest) if b" UID " in b" " + rest.upper() else [1, 2, 3]
        return b"* SEARCH " + b" ".join(str(u).encode() for u in uids) + b"\r\n" + tag + b" OK done\r\n"
    if not rest.upper().startswith(b"FETCH"):
        return tag + b" OK done\r\n"
    leaf = b'("TEXT" "PLAIN" ("CHARSET" "utf-8") NIL NIL "7BIT" 5 1 NIL NIL NIL)'
    out = b""
    for n, uid in enumerate(uids_of(rest.split(b" ")[1]), 1):
        items = []
        if b"BODYSTRUCTURE" in rest:
            structure = leaf
            if mode.startswith("deep-") and uid == 2:
                depth = int(mode[5:])
                structure = b"(" * depth + leaf + b' "MIXED")' * depth
            items.append(b"FLAGS () RFC822.SIZE 200 BODYSTRUCTURE " + structure)
        if b"HEADER.FIELDS" in rest:
            header = b"Subject: msg %d\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" % uid
            items.append(b"BODY[HEADER.FIELDS (SUBJECT CONTENT-TYPE)] {%d}\r\n" % len(header) + header)
        if b"BODY.PEEK[TEXT]" in rest:
            if mode == "huge-literal" and uid == 2:
                items.append(b"BODY[TEXT] {4294967295}\r\nhello")
            else:
                items.append(b"BODY[TEXT] {5}\r\nhel%d!" % uid)
        out += b"* %d FETCH (UID %d " % (n, uid) + b" ".join(items) + b")\r\n"
    return out + tag + b" OK done\r\n"


def mail_header(m):
    return ("Subject: %s\r\nMessage-ID: %s\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
            % (m["subject"], m["mid"])).encode()


MAIL_BODY = b"hej!!"


def mail_message(mid, subject, date):
    """A message of the store: its RFC822.SIZE is that of its text, its INTERNALDATE `date` (COPY and MOVE
    keep both)."""
    m = {"mid": mid, "subject": subject, "flags": [], "date": date}
    m["size"] = len(mail_header(m)) + len(MAIL_BODY)
    return m


# The mail-* modes' store, shared by every connection: folder -> {"validity", "next", "msgs": {uid: msg}}.
mail_folders = {
    "INBOX": {"validity": 7, "next": 4, "msgs": {
        2: mail_message("<f@example.test>", "Faktura", "14-Mar-2024 09:30:00 +0100"),
        3: mail_message("<g@example.test>", "Ny post", "14-Mar-2024 09:31:00 +0100")}},
    "Archive": {"validity": 8, "next": 9, "msgs": {}},
    "Trash": {"validity": 9, "next": 20, "msgs": {}},
    "Junk": {"validity": 10, "next": 30, "msgs": {}},
    "Hemmelig": {"validity": 11, "next": 40, "msgs": {}, "noperm": True},
    "Proj": {"validity": 12, "next": 50, "msgs": {}},
}
mail_fault = {"done": False}
# Changes another client makes while the faulty command is on its way ("during ..."): carried out
# when that command arrives, before it is.
mail_during = []


def other_client():
    """Carries out what another client did meanwhile, as RECORDFILE.change lists it, one change a line:
    "delete F", "rename F NEW", "expunge F UID", "unflag F UID", "validity F N" (the folder made anew:
    UIDVALIDITY N, its messages numbered from 1), "add F MID SUBJECT" (a message appended: its size that of
    its text, its INTERNALDATE the moment, or DATE with "add F MID SUBJECT | DATE"). A line "during CHANGE"
    is carried out once the faulty command arrives, before that command is. "written F UID MID..." is a
    fixture, given before the first command: the message at UID as delivered with that Message-ID field
    (the rest of the line, spaces and all), its size that of its text."""
    path = record + ".change"
    if not os.path.exists(path):
        return
    with open(path) as fh:
        lines = fh.read().splitlines()
    os.remove(path)
    mail_during.extend(line[len("during "):] for line in lines if line.startswith("during "))
    carry_out([line for line in lines if not line.startswith("during ")])


def carry_out(lines):
    for line in lines:
        words = line.split(" ")
        box = mail_folders.get(words[1])
        if words[0] == "delete":
            del mail_folders[words[1]]
        elif words[0] == "rename":
            mail_folders[words[2]] = mail_folders.pop(words[1])
        elif words[0] == "expunge":
            del box["msgs"][int(words[2])]
        elif words[0] == "unflag":
            m = box["msgs"][int(words[2])]
            m["flags"] = [x for x in m["flags"] if x != "\\Deleted"]
        elif words[0] == "validity":
            box["validity"] = int(words[2])
            box["msgs"] = {n: m for n, (_, m) in enumerate(sorted(box["msgs"].items()), 1)}
            box["next"] = len(box["msgs"]) + 1
        elif words[0] == "written":
            # The message as delivered with this Message-ID field (a space, a comment...): the rest of the line.
            m = box["msgs"][int(words[2])]
            box["msgs"][int(words[2])] = mail_message(line.split(" ", 3)[3], m["subject"], m["date"])
        elif words[0] == "add":
            subject, _, date = " ".join(words[3:]).partition(" | ")
            box["msgs"][box["next"]] = mail_message(words[2], subject,
                                                    date or time.strftime("%d-%b-%Y %H:%M:%S +0000", time.gmtime()))
            box["next"] += 1
    mail_state()


def mail_state():
    out = {name: {str(u): m for u, m in sorted(b["msgs"].items())} for name, b in mail_folders.items()}
    tmp = record + ".state.tmp"
    with open(tmp, "w") as fh:
        json.dump(out, fh)
    os.replace(tmp, record + ".state")


def mail_uids(spec, box):
    """The UIDs of `box` that a UID set text names ("2", "1:*", "2,4:6")."""
    known = sorted(box["msgs"])
    top = max(known) if known else 0
    out = []
    for piece in spec.split(b","):
        lo, _, hi = piece.partition(b":")
        lo = top if lo == b"*" else int(lo)
        hi = lo if not hi else (max(top, lo) if hi == b"*" else int(hi))
        lo, hi = min(lo, hi), max(lo, hi)
        out += [u for u in known if lo <= u <= hi and u not in out]
    return sorted(out)


def unquote(word):
    return word[1:-1] if word[:1] == b'"' and word[-1:] == b'"' else word


def mail_fetch(tag, rest, box):
    words = rest.split(b" ", 2)
    out = b""
    leaf = b'("TEXT" "PLAIN" ("CHARSET" "utf-8") NIL NIL "7BIT" 5 1 NIL NIL NIL)'
    seq = {u: n for n, u in enumerate(sorted(box["msgs"]), 1)}
    for uid in mail_uids(words[1], box):
        m = box["msgs"][uid]
        items = [b"UID %d" % uid]
        if b"FLAGS" in rest or b"BODYSTRUCTURE" in rest:
            items.append(b"FLAGS (" + " ".join(m["flags"]).encode() + b")")
        if b"RFC822.SIZE" in rest:
            items.append(b"RFC822.SIZE %d" % m["size"])
        if b"INTERNALDATE" in rest:
            items.append(b'INTERNALDATE "%s"' % m["date"].encode())
        if b"BODYSTRUCTURE" in rest:
            items.append(b"BODYSTRUCTURE " + leaf)
        if b"HEADER.FIELDS" in rest:
            # The fields asked for, as written.
            names = rest[rest.index(b"HEADER.FIELDS (") + 15:].split(b")", 1)[0]
            wanted = names.upper().split()
            header = b"".join(f + b"\r\n" for f in mail_header(m).split(b"\r\n")
                              if f and f.split(b":", 1)[0].upper() in wanted) + b"\r\n"
            items.append(b"BODY[HEADER.FIELDS (%s)] {%d}\r\n" % (names, len(header)) + header)
        if b"BODY.PEEK[TEXT]" in rest:
            items.append(b"BODY[TEXT] {%d}\r\n" % len(MAIL_BODY) + MAIL_BODY)
        out += b"* %d FETCH (" % seq[uid] + b" ".join(items) + b")\r\n"
    return out + tag + b" OK done\r\n"


def mail_answer(mode, tag, cmd, rest, session):
    """One command of the mail-* modes against the store; None when the connection is to be dropped."""
    caps = mode.split("-")[1]
    uidplus = caps in ("move", "uidplus")
    box = mail_folders.get(session.get("selected"))
    if cmd == b"SELECT":
        name = unquote(rest).decode()
        session["selected"] = None
        target = mail_folders.get(name)
        if target is None:
            return tag + b" NO [NONEXISTENT] Mailbox doesn't exist\r\n"
        if target.get("noperm"):
            return tag + b" NO [NOPERM] Permission denied\r\n"
        session["selected"] = name
        return (b"* %d EXISTS\r\n* OK [UIDVALIDITY %d] ok\r\n* OK [UIDNEXT %d] ok\r\n" %
                (len(target["msgs"]), target["validity"], target["next"]) + tag + b" OK [READ-WRITE] done\r\n")
    if cmd == b"LIST":
        out = b"".join(b'* LIST (\\HasNoChildren) "/" "%s"\r\n' % n.encode() for n in sorted(mail_folders))
        return out + tag + b" OK done\r\n"
    if cmd == b"STATUS":
        name = unquote(rest[:rest.rindex(b" (")]).decode()
        target = mail_folders.get(name)
        if target is None:
            return tag + b" NO [NONEXISTENT] Mailbox doesn't exist\r\n"
        if target.get("noperm"):
            return tag + b" NO [NOPERM] Permission denied\r\n"
        return (b'* STATUS "%s" (UIDNEXT %d UIDVALIDITY %d)\r\n' % (name.encode(), target["next"], target["validity"]) +
                tag + b" OK done\r\n")
    if cmd == b"CAPABILITY":
        extra = {"move": b" MOVE UIDPLUS", "uidplus": b" UIDPLUS", "none": b""}[caps]
        return b"* CAPABILITY IMAP4rev1" + extra + b"\r\n" + tag + b" OK done\r\n"
    if cmd != b"UID":
        return tag + b" OK done\r\n"
    if box is None:
        return tag + b" BAD no mailbox selected\r\n"
    verb = rest.split(b" ", 1)[0].upper()
    words = rest.split(b" ")
    if verb == b"SEARCH":
        key = words[1].upper() if len(words) > 1 else b""
        if key == b"UID":
            found = mail_uids(words[2], box)
        elif key == b"DELETED":
            found = [u for u, m in box["msgs"].items() if "\\Deleted" in m["flags"]]
        elif key == b"UNSEEN":
            found = [u for u, m in box["msgs"].items() if "\\Seen" not in m["flags"]]
        elif key == b"HEADER":
            value = unquote(rest.split(b" ", 3)[3]).decode()
            found = [u for u, m in box["msgs"].items() if value in m["mid"]]  # a substring, as IMAP has it
        elif key.lstrip(b"(") in (b"LARGER", b"SMALLER"):
            # By size, as RFC822.SIZE counts it: "LARGER N SMALLER M", either alone, or in parentheses.
            terms = rest.split(b" ", 1)[1].replace(b"(", b"").replace(b")", b"").upper().split()
            bounds = dict(zip(terms[::2], (int(n) for n in terms[1::2])))
            found = [u for u, m in box["msgs"].items()
                     if m["size"] > bounds.get(b"LARGER", -1) and m["size"] < bounds.get(b"SMALLER", 1 << 32)]
        else:
            found = sorted(box["msgs"])
        return b"* SEARCH" + b"".join(b" %d" % u for u in sorted(found)) + b"\r\n" + tag + b" OK done\r\n"
    if verb == b"FETCH":
        return mail_fetch(tag, rest, box)
    if verb == b"STORE":
        uids = mail_uids(words[1], box)
        flags = rest[rest.index(b"(") + 1:rest.rindex(b")")].decode().split()
        for u in uids:
            m = box["msgs"][u]
            if words[2].startswith(b"+"):
                m["flags"] += [x for x in flags if x not in m["flags"]]
            else:
                m["flags"] = [x for x in m["flags"] if x not in flags]
        return tag + b" OK done\r\n"
    if verb in (b"COPY", b"MOVE"):
        uids = mail_uids(words[1], box)
        target = mail_folders.get(unquote(rest.split(b" ", 2)[2]).decode())
        if target is None:
            return tag + b" NO [TRYCREATE] Mailbox doesn't exist\r\n"
        made = []
        for u in uids:
            copy = dict(box["msgs"][u])  # its size and INTERNALDATE with it
            copy["flags"] = [x for x in copy["flags"] if x != "\\Deleted"]
            target["msgs"][target["next"]] = copy
            made.append(target["next"])
            target["next"] += 1
        code = b""
        if uidplus and uids:
            code = b"[COPYUID %d %s %s] " % (target["validity"], b",".join(b"%d" % u for u in uids),
                                            b",".join(b"%d" % u for u in made))
        if verb == b"COPY":
            return tag + b" OK " + code + b"done\r\n"
        out = b"* OK " + code + b"moved\r\n"
        for u in sorted(uids, reverse=True):
            out += b"* %d EXPUNGE\r\n" % (sorted(box["msgs"]).index(u) + 1)
            del box["msgs"][u]
        return out + tag + b" OK done\r\n"
    if verb == b"EXPUNGE":
        out = b""
        for u in sorted(mail_uids(words[1], box), reverse=True):
            if "\\Deleted" in box["msgs"][u]["flags"]:
                out += b"* %d EXPUNGE\r\n" % (sorted(box["msgs"]).index(u) + 1)
                del box["msgs"][u]
        return out + tag + b" OK done\r\n"
    return tag + b" OK done\r\n"


def serve_mail(conn, f):
    session = {"selected": None}
    pieces = mode.split("-")
    fault, fault_verb = (pieces[2], pieces[3].upper().encode()) if len(pieces) > 3 else (None, None)
    while True:
        line = f.readline()
        if not line:
            return
        line = line.rstrip(b"\r\n")
        log(line)
        parts = line.split(b" ", 2)
        tag = parts[0]
        cmd = parts[1].upper() if len(parts) > 1 else b""
        rest = parts[2] if len(parts) > 2 else b""
        if cmd == b"LOGOUT":
            f.write(b"* BYE bye\r\n" + tag + b" OK done\r\n")
            return
        hit = False
        with lock:
            other_client()
            if (fault and not mail_fault["done"] and cmd == b"UID"
                    and rest.split(b" ", 1)[0].upper() == fault_verb):
                mail_fault["done"] = hit = True
                carry_out(mail_during)
                mail_during.clear()
        if hit and fault == "cut":
            cut(conn, b"")
            return
        if hit and fault == "hang":
            while not os.path.exists(record + ".go"):
                time.sleep(0.01)
            with open(record + ".go") as fh:
                how = fh.read().strip()
            if how == "drop":
                cut(conn, b"")
                return
        with lock:
            answer = mail_answer(mode, tag, cmd, rest, session)
            mail_state()
        if hit and fault == "lost":
            cut(conn, b"")
            return
        f.write(answer)


def serve(raw):
    try:
        conn = ctx.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError) as e:
        with lock, open(record + ".tls", "a") as f:
            f.write(str(getattr(e, "reason", None) or e) + "\n")
        raw.close()
        return
    f = conn.makefile("rwb", buffering=0)
    if mode.startswith("mail-"):
        f.write(b"* OK fake ready\r\n")
        try:
            serve_mail(conn, f)
        except OSError:
            pass
        return
    if mode == "silent":
        time.sleep(3600)
        return
    if mode == "bye-close":
        f.write(b"* BYE going away\r\n")
        cut(conn, b"")
        return
    if mode.startswith("cut-greeting"):
        # Dropped once the client's first command is in, so that no reset can overtake the end.
        f.write(b"* OK [ALERT] {99}\r\nx")
        log(f.readline().rstrip(b"\r\n"))
        cut(conn, b"", clean=mode.endswith("-clean"))
        return
    greeting = {"bye": b"* BYE not now\r\n", "preauth": b"* PREAUTH welcome\r\n"}.get(mode, b"* OK fake ready\r\n")
    f.write(greeting)
    selected = b""
    while True:
        line = f.readline()
        if not line:
            return
        line = line.rstrip(b"\r\n")
        log(line)
        parts = line.split(b" ", 2)
        tag = parts[0]
        cmd = parts[1].upper() if len(parts) > 1 else b""
        if cmd == b"LOGIN":
            if mode == "limit":
                f.write(tag + b" NO [LIMIT] Come back in a while\r\n")
            elif mode == "wrong-tag":
                f.write(b"X" + tag + b" OK logged in\r\n")
            elif mode == "wrong-tag-no":
                f.write(b"X" + tag + b" NO [AUTHENTICATIONFAILED] Wrong password\r\n")
            elif mode == "refused-bye":
                f.write(tag + b" NO [AUTHENTICATIONFAILED] Wrong password\r\n* BYE Too many failures\r\n")
                return
            else:
                f.write(tag + b" OK logged in\r\n")
        elif cmd == b"AUTHENTICATE":
            # {"status":"401","schemes":"bearer","scope":"https://mail.google.com/"}
            f.write(b"+ eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIiwic2NvcGUiOiJodHRwczovL21haWwuZ29vZ2xlLmNvbS8ifQ==\r\n")
            log(f.readline().rstrip(b"\r\n"))
            if mode == "xoauth2-loop":
                for _ in range(10):
                    f.write(b"+ \r\n")
                    answer = f.readline().rstrip(b"\r\n")
                    log(answer)
                    if answer == b"*":
                        break
                f.write(tag + b" BAD exchange cancelled\r\n")
            elif mode == "xoauth2-endless":
                for _ in range(100):
                    f.write(b"+ \r\n")
                    answer = f.readline()
                    if not answer:
                        return
                    log(answer.rstrip(b"\r\n"))
                f.write(tag + b" BAD giving up\r\n")
            else:
                f.write(tag + b" NO [AUTHENTICATIONFAILED] Go away\r\n")
        elif cmd == b"SELECT" and mode == "list-left-out" and b"Findes ikke" in (parts[2] if len(parts) > 2 else b""):
            f.write(tag + b" NO [NONEXISTENT] Mailbox doesn't exist\r\n")
        elif cmd == b"LIST" and mode == "list-left-out":
            f.write(b'* LIST (\\HasNoChildren) "/" INBOX\r\n* LIST (\\HasNoChildren \\Drafts) "/" Drafts\r\n' +
                    tag + b" OK done\r\n")
        elif cmd == b"SELECT" and mode == "no-uidvalidity":
            f.write(b"* 3 EXISTS\r\n* OK [UIDNEXT 4] ok\r\n" + tag + b" OK [READ-WRITE] done\r\n")
        elif cmd == b"SELECT":
            selected = parts[2].strip(b'"') if len(parts) > 2 else b""
            f.write(b"* 3 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n" + tag + b" OK [READ-WRITE] done\r\n")
        elif cmd == b"STATUS" and mode.startswith("caps-"):
            name = parts[2][:parts[2].rindex(b" (")] if len(parts) > 2 else b""
            f.write(b"* STATUS " + name + b" (UIDNEXT 9 UIDVALIDITY 7)\r\n" + tag + b" OK done\r\n")
        elif cmd == b"CAPABILITY" and mode.startswith("caps-"):
            caps = {"caps-move": b" MOVE UIDPLUS", "caps-uidplus": b" UIDPLUS", "caps-none": b""}[
                mode.split("-cut-")[0].split("-kept")[0]]
            f.write(b"* CAPABILITY IMAP4rev1" + caps + b"\r\n" + tag + b" OK done\r\n")
        elif (cmd == b"UID" and "-cut-" in mode and len(parts) > 2
              and parts[2].upper().startswith(mode.split("-cut-")[1].upper().encode())):
            cut(conn, b"")
            return
        elif cmd == b"UID" and mode.startswith("caps-"):
            rest = parts[2] if len(parts) > 2 else b""
            found = b""
            words = rest.upper().split(b" ")
            if "-kept" in mode and selected == b"Archive":
                if mode.endswith("-copied") and words[1:3] == [b"HEADER", b"MESSAGE-ID"] and b"<f@example.test>" in rest:
                    found = b" 9"
            elif "-kept" in mode and words[1:2] == [b"UID"] and b"*" not in rest and 2 in uids_of(rest, (2,)):
                found = b" 2"
            if words[0] == b"FETCH" and b"HEADER.FIELDS (MESSAGE-ID)" in rest.upper():
                # What a folder holds, read: in "Archive" of the -copied mode UID 9, the copy.
                message_id = b"Message-ID: <f@example.test>\r\n\r\n"
                held = mode.endswith("-copied") and selected == b"Archive" and 9 in uids_of(rest, (9,))
                f.write((b'* 1 FETCH (UID 9 RFC822.SIZE 200 INTERNALDATE "14-Mar-2024 09:30:00 +0100" '
                         b"BODY[HEADER.FIELDS (MESSAGE-ID)] {%d}\r\n%s)\r\n" % (len(message_id), message_id)
                         if held else b"") + tag + b" OK done\r\n")
            elif words[0] == b"FETCH" and b"INTERNALDATE" in rest.upper():
                # Every UID named is one message: the same size and INTERNALDATE wherever it is.
                named = [u for piece in words[1].split(b",") for u in
                         range(int(piece.partition(b":")[0]), int(piece.partition(b":")[2] or piece) + 1)]
                f.write(b"".join(b'* %d FETCH (UID %d RFC822.SIZE 200 INTERNALDATE "14-Mar-2024 09:30:00 +0100")\r\n'
                                 % (n, u) for n, u in enumerate(named, 1)) + tag + b" OK done\r\n")
            elif rest.upper().startswith(b"SEARCH"):
                f.write(b"* SEARCH" + found + b"\r\n" + tag + b" OK done\r\n")
            elif b"Findes ikke" in rest:
                f.write(tag + b" NO [TRYCREATE] Mailbox doesn't exist\r\n")
            else:
                f.write(tag + b" OK done\r\n")
        elif cmd == b"LIST" and mode.startswith("cut-list"):
            cut(conn, b'* LIST (\\HasNoChildren) "/" {99}\r\nx', clean=mode.endswith("-clean"))
            return
        elif cmd == b"UID" and mode.startswith("cut-fetch"):
            cut(conn, b'* 1 FETCH (UID 7 BODYSTRUCTURE ("TEXT" {99}\r\nx', clean=mode.endswith("-clean"))
            return
        elif cmd == b"APPEND" and mode in ("sent-renamed", "sent-gone"):
            # The folder "Sent" is gone: refused before the literal, as a server refuses a
            # folder it does not have; "Sendt post" (sent-renamed only) takes the copy.
            rest = parts[2] if len(parts) > 2 else b""
            if mode == "sent-renamed" and rest.startswith(b'"Sendt post"'):
                size = int(rest[rest.rindex(b"{") + 1:rest.rindex(b"}")])
                f.write(b"+ go ahead\r\n")
                f.read(size)
                f.readline()
                f.write(tag + b" OK [APPENDUID 7 3] saved\r\n")
            else:
                f.write(tag + b" NO [TRYCREATE] Mailbox doesn't exist\r\n")
        elif cmd == b"LIST" and mode in ("sent-renamed", "sent-gone"):
            if mode == "sent-renamed":
                f.write(b'* LIST (\\HasNoChildren \\Sent) "/" "Sendt post"\r\n')
            f.write(b'* LIST (\\HasNoChildren) "/" INBOX\r\n' + tag + b" OK done\r\n")
        elif cmd == b"LIST" and mode == "list":
            f.write(b'* LIST (\\HasNoChildren) "." inbox\r\n'
                    b'* LIST (\\Noselect \\HasChildren) NIL "Top"\r\n'
                    b'* LIST (\\sent) "/" {5}\r\nab"cd\r\n' + tag + b" OK done\r\n")
        elif cmd == b"UID" and mode == "unsolicited-first":
            rest = parts[2] if len(parts) > 2 else b""
            flags = b"* 1 FETCH (UID 5 FLAGS (\\Seen))\r\n"
            if b"BODYSTRUCTURE" in rest:
                item = (b'BODYSTRUCTURE (("TEXT" "PLAIN" ("CHARSET" "utf-8") NIL NIL "7BIT" 5 1 NIL NIL NIL)'
                        b'("TEXT" "HTML" ("CHARSET" "utf-8") NIL NIL "7BIT" 12 1 NIL NIL NIL)'
                        b'("TEXT" "PLAIN" ("CHARSET" "utf-8") NIL NIL "7BIT" 11 1 NIL NIL NIL) "MIXED" ("BOUNDARY" "b") NIL NIL)')
            elif b"BODY.PEEK[1]" in rest and b"BODY.PEEK[2]" in rest and b"BODY.PEEK[3]" in rest:
                # The text stage: its sections split over two answers, flag answers around them.
                f.write(flags + b"* 1 FETCH (UID 5 BODY[2] {12}\r\n<p>right</p>)\r\n" + flags +
                        b"* 1 FETCH (UID 5 BODY[1] {5}\r\nfirst BODY[3] {11}\r\nattachment!)\r\n" + flags +
                        tag + b" OK done\r\n")
                continue
            elif b"BODY.PEEK[2]" in rest:
                item = b"BODY[2] {12}\r\n<p>right</p>"
            elif b"BODY.PEEK[3]" in rest:
                item = b"BODY[3] {11}\r\nattachment!"
            else:
                item = b"FLAGS ()"
            f.write(flags + b"* 1 FETCH (UID 5 " + item + b")\r\n" + flags + tag + b" OK done\r\n")
        elif cmd == b"UID" and (mode.startswith("deep-") or mode == "huge-literal"):
            try:
                f.write(guarded_answer(mode, tag, parts[2] if len(parts) > 2 else b""))
            except OSError:
                return  # the client refused the answer and went away
        elif cmd == b"UID" and mode == "gone-mid-fetch":
            # UIDs 5, 6 and 7 are plain mails. While their text is fetched, 6 is expunged (by
            # sequence number) and 7 is answered with only a \Deleted flag.
            rest = parts[2] if len(parts) > 2 else b""
            if rest.upper().startswith(b"SEARCH"):
                f.write(b"* SEARCH 5 7\r\n" + tag + b" OK done\r\n")
            elif b"BODYSTRUCTURE" in rest:
                for seq, uid in ((1, b"5"), (2, b"6"), (3, b"7")):
                    f.write(b"* %d FETCH (UID %s FLAGS () RFC822.SIZE 40 BODYSTRUCTURE (\"TEXT\" \"PLAIN\" "
                            b"(\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 6 1 NIL NIL NIL) "
                            b"BODY[HEADER.FIELDS (SUBJECT)] {16}\r\nSubject: mail%s\r\n)\r\n" % (seq, uid, uid))
                f.write(tag + b" OK done\r\n")
            else:
                f.write(b"* 1 FETCH (UID 5 BODY[TEXT] {6}\r\nhello!)\r\n* 2 EXPUNGE\r\n"
                        b"* 2 FETCH (UID 7 FLAGS (\\Deleted))\r\n" + tag + b" OK done\r\n")
        elif cmd == b"UID" and mode == "unsolicited":
            f.write(b"* 1 FETCH (UID 5 FLAGS (\\Seen))\r\n* 2 FETCH (UID 99 FLAGS (\\Seen))\r\n" + tag + b" OK done\r\n")
        elif cmd == b"LOGOUT":
            f.write(b"* BYE bye\r\n" + tag + b" OK done\r\n")
            return
        else:
            f.write(tag + b" OK done\r\n")


if mode.startswith("mail-"):
    mail_state()
print(srv.getsockname()[1], flush=True)
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
