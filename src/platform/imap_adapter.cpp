/*
 * Drives libetpan's IMAP engine over the program's own TLS stream and turns its C structures and
 * return codes into Result values. ImapConnection owns the mailimap session, whose low-level
 * stream owns the ImapStreamData with the TlsStream and the input guard; stream_ only borrows that
 * data. LOGIN, SELECT and AUTHENTICATE are written out here and set imap_state themselves, while
 * the other commands go through libetpan's functions, which rely on that state. So a connection is
 * made, logged in and given a folder before the UID commands run. Failed commands mostly end in
 * error_from, which recovers the server's own words from the recent input.
 */
#include "platform/imap_adapter.h"

#include <libetpan/uidplus.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/base64.h"

namespace lunaro {

namespace {

// The mailstream_low driver: every byte goes through our TlsStream, and what the server sends
// passes the input guard before libetpan may parse it.
ssize_t drv_read(mailstream_low* s, void* buf, size_t n) {
    auto* d = static_cast<ImapStreamData*>(s->data);
    ssize_t r = d->tls->read(buf, n);
    // Only bytes actually read are judged; 0 and errors pass through unchanged. A refusal becomes
    // -1, a failed read to libetpan, so the refused bytes are not parsed; error_from later asks
    // input_refused() to tell this from a lost connection.
    if (r > 0 && !d->guard.accept(static_cast<const char*>(buf), static_cast<size_t>(r))) return -1;
    return r;
}
ssize_t drv_write(mailstream_low* s, const void* buf, size_t n) {
    return static_cast<ImapStreamData*>(s->data)->tls->write(buf, n);
}
int drv_close(mailstream_low* s) {
    static_cast<ImapStreamData*>(s->data)->tls->close();
    return 0;
}
int drv_get_fd(mailstream_low* s) { return static_cast<ImapStreamData*>(s->data)->tls->fd(); }
// Runs when libetpan frees the low stream, from mailstream_close or mailstream_low_free. It
// deletes the TlsStream too, so a stream_ pointer to this data dangles afterwards.
void drv_free(mailstream_low* s) {
    delete static_cast<ImapStreamData*>(s->data);
    s->data = nullptr;
    free(s);  // allocated by mailstream_low_new with malloc
}
void drv_cancel(mailstream_low*) {}
struct mailstream_cancel* drv_get_cancel(mailstream_low*) { return nullptr; }
carray* drv_get_certificate_chain(mailstream_low*) { return nullptr; }
int drv_no_idle(mailstream_low*) { return -1; }

// The initialisers are positional and must keep the field order of libetpan's struct. The last
// three slots are its idle hooks, which share one stub.
mailstream_low_driver g_tls_driver = {
    drv_read, drv_write, drv_close, drv_get_fd, drv_free, drv_cancel, drv_get_cancel,
    drv_get_certificate_chain, drv_no_idle, drv_no_idle, drv_no_idle,
};

struct SetDeleter {
    void operator()(mailimap_set* s) const { if (s) mailimap_set_free(s); }
};
using SetPtr = std::unique_ptr<mailimap_set, SetDeleter>;

// Builds the set that the UID commands send. The SetPtr frees a half-built set on the error
// returns.
Result<SetPtr> make_set(const std::vector<UidRange>& uids) {
    if (uids.empty()) return Error::imap_error(ImapErrorKind::Validate, "empty UID set");
    SetPtr set(mailimap_set_new_empty());
    if (!set) return Error::imap_error(ImapErrorKind::Other, "out of memory");
    for (const auto& r : uids) {
        // libetpan writes 0 as "*", the highest message, so a zero UID would reach a message
        // nobody named. A reversed range such as 9 to 5 is refused too, since IMAP would read it
        // as 5 to 9.
        if (r.first == 0 || r.last < r.first) return Error::imap_error(ImapErrorKind::Validate, "invalid UID range");
        if (mailimap_set_add_interval(set.get(), r.first, r.last) != MAILIMAP_NO_ERROR)
            return Error::imap_error(ImapErrorKind::Other, "out of memory");
    }
    return set;
}

bool uid_asked(const std::vector<UidRange>& uids, uint32_t uid) {
    return std::any_of(uids.begin(), uids.end(), [uid](const UidRange& r) { return uid >= r.first && uid <= r.last; });
}

// Folds ASCII letters only, whatever the locale; bytes above 127 must match exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

mailimap_flag* make_flag(const std::string& f) {
    if (iequals(f, "\\Seen")) return mailimap_flag_new_seen();
    if (iequals(f, "\\Deleted")) return mailimap_flag_new_deleted();
    if (iequals(f, "\\Flagged")) return mailimap_flag_new_flagged();
    if (iequals(f, "\\Answered")) return mailimap_flag_new_answered();
    if (iequals(f, "\\Draft")) return mailimap_flag_new_draft();
    // Other names, backslashed ones included, become keywords. The text is duplicated because the
    // flag object owns and frees it.
    return mailimap_flag_new_flag_keyword(strdup(f.c_str()));
}

Result<mailimap_flag_list*> make_flag_list(const std::vector<std::string>& flags) {
    mailimap_flag_list* list = mailimap_flag_list_new_empty();
    if (!list) return Error::imap_error(ImapErrorKind::Other, "out of memory");
    for (const auto& f : flags) {
        Status st = check_imap_string(f, "flag");
        // Flags go out as bare atoms, so a character that ends an atom would change the command:
        // "a b" would be read as two flags. The backslash is allowed, as "\Seen" needs it.
        if (!st.ok() || f.empty() || f.find_first_of(" ()[]{}\"%*") != std::string::npos) {
            mailimap_flag_list_free(list);
            return Error::imap_error(ImapErrorKind::Validate, "invalid flag");
        }
        mailimap_flag* fl = make_flag(f);
        if (!fl || mailimap_flag_list_add(list, fl) != MAILIMAP_NO_ERROR) {
            // A flag that could not be added does not belong to the list yet, so the two are freed
            // separately.
            if (fl) mailimap_flag_free(fl);
            mailimap_flag_list_free(list);
            return Error::imap_error(ImapErrorKind::Other, "out of memory");
        }
    }
    return list;
}

// Every string of a search key, nested keys included: libetpan writes them out unchecked.
Status check_search_key(const mailimap_search_key* key, int depth = 0) {
    if (!key) return {};
    // Bounds the recursion to spare the stack: the outermost key has depth 0, so 64 levels below
    // it pass and the next is refused.
    if (depth > 64) return Error::imap_error(ImapErrorKind::Validate, "the search key is nested too deeply");
    auto text = [](const char* s) -> Status {
        // A C string cannot hold a NUL, so only line breaks are looked for; check_imap_string is
        // then called to word the error. A null string passes.
        if (s && std::strpbrk(s, "\r\n")) return check_imap_string(s, "a search key");
        return {};
    };
    const auto& d = key->sk_data;
    switch (key->sk_type) {
        case MAILIMAP_SEARCH_KEY_BCC: return text(d.sk_bcc);
        case MAILIMAP_SEARCH_KEY_BODY: return text(d.sk_body);
        case MAILIMAP_SEARCH_KEY_CC: return text(d.sk_cc);
        case MAILIMAP_SEARCH_KEY_FROM: return text(d.sk_from);
        case MAILIMAP_SEARCH_KEY_KEYWORD: return text(d.sk_keyword);
        case MAILIMAP_SEARCH_KEY_SUBJECT: return text(d.sk_subject);
        case MAILIMAP_SEARCH_KEY_TEXT: return text(d.sk_text);
        case MAILIMAP_SEARCH_KEY_TO: return text(d.sk_to);
        case MAILIMAP_SEARCH_KEY_UNKEYWORD: return text(d.sk_unkeyword);
        case MAILIMAP_SEARCH_KEY_XGMRAW: return text(d.sk_xgmraw);
        case MAILIMAP_SEARCH_KEY_HEADER:
            LUNARO_TRY(text(d.sk_header.sk_header_name));
            return text(d.sk_header.sk_header_value);
        case MAILIMAP_SEARCH_KEY_MODSEQ:
            // fl_data is a union, so a member is read only when fl_type names it; for the other
            // kind text() gets null and passes.
            if (const mailimap_flag* f = d.sk_modseq.sk_entry_name) {
                LUNARO_TRY(text(f->fl_type == MAILIMAP_FLAG_KEYWORD ? f->fl_data.fl_keyword : nullptr));
                return text(f->fl_type == MAILIMAP_FLAG_EXTENSION ? f->fl_data.fl_extension : nullptr);
            }
            return {};
        case MAILIMAP_SEARCH_KEY_NOT: return check_search_key(d.sk_not, depth + 1);
        case MAILIMAP_SEARCH_KEY_OR:
            LUNARO_TRY(check_search_key(d.sk_or.sk_or1, depth + 1));
            return check_search_key(d.sk_or.sk_or2, depth + 1);
        case MAILIMAP_SEARCH_KEY_MULTIPLE:
            for (clistiter* it = clist_begin(d.sk_multiple); it; it = clist_next(it))
                LUNARO_TRY(check_search_key(static_cast<const mailimap_search_key*>(clist_content(it)), depth + 1));
            return {};
        // A key kind not listed above passes unchecked, so one that carries text needs a case of
        // its own.
        default: return {};
    }
}

}  // namespace

// Refuses what would end a command line early and start another. Quotes and backslashes pass;
// escaping them is left to imap_quoted.
Status check_imap_string(std::string_view value, std::string_view what) {
    // The length is given because the literal would otherwise be cut at its NUL, leaving just the
    // line breaks to be searched for.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return Error::imap_error(ImapErrorKind::Validate,
                                 std::string(what) + " holds a line break or a NUL character");
    return {};
}

// Makes a quoted string for the commands written out here: a"b\c becomes "a\"b\\c". Line breaks
// are copied as they are, so check_imap_string has to run first.
std::string imap_quoted(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out += '"';
    for (char c : value) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string name_attribute_text(const mailimap_mbx_list_oflag* f) {
    if (f->of_type == MAILIMAP_MBX_LIST_OFLAG_NOINFERIORS) return "\\Noinferiors";
    // libetpan keeps other attributes without their backslash, as the server spelled them.
    return std::string("\\") + (f->of_flag_ext ? f->of_flag_ext : "");
}

// Frees the messages too: items_ holds pointers into this list, so they must not be used after the
// batch is gone.
FetchBatch::~FetchBatch() {
    if (list_) mailimap_fetch_list_free(list_);
}

// Returns the first UID among the static items of one FETCH answer. UIDs start at 1, so 0 can
// stand for an answer without one.
uint32_t FetchBatch::uid_of(const mailimap_msg_att* att) {
    if (!att || !att->att_list) return 0;
    for (clistiter* it = clist_begin(att->att_list); it; it = clist_next(it)) {
        auto* item = static_cast<mailimap_msg_att_item*>(clist_content(it));
        if (item->att_type == MAILIMAP_MSG_ATT_ITEM_STATIC && item->att_data.att_static &&
            item->att_data.att_static->att_type == MAILIMAP_MSG_ATT_UID)
            return item->att_data.att_static->att_data.att_uid;
    }
    return 0;
}

ImapConnection::~ImapConnection() {
    if (!imap_) return;
    // mailimap_free would send LOGOUT on an open stream; dropping a session must not.
    if (imap_->imap_stream) {
        mailstream_close(imap_->imap_stream);  // frees our TlsStream through the driver
        // With the pointer left in place, mailimap_free would use a freed stream.
        imap_->imap_stream = nullptr;
    }
    mailimap_free(imap_);
}

// Builds the session from the bottom up: TLS, the mailimap session, the driver's data, the low
// stream and the buffered stream on top. On an error return, the destructors free what has been
// built so far.
Result<std::unique_ptr<ImapConnection>> ImapConnection::connect(const std::string& host, uint16_t port,
                                                                const NetTimeouts& timeouts) {
    auto tls = LUNARO_TRY(TlsStream::connect(host, port, timeouts));
    std::unique_ptr<ImapConnection> c(new ImapConnection());
    c->imap_ = mailimap_new(0, nullptr);
    if (!c->imap_) return Error::imap_error(ImapErrorKind::Other, "out of memory");
    auto data = std::make_unique<ImapStreamData>();
    data->tls = std::move(tls);
    mailstream_low* low = mailstream_low_new(data.get(), &g_tls_driver);
    if (!low) return Error::imap_error(ImapErrorKind::Other, "out of memory");
    c->stream_ = data.release();  // owned by `low` from here on
    mailstream* stream = mailstream_new(low, 8192);
    if (!stream) {
        // Freeing the low stream runs drv_free, which deletes the data, so stream_ must be cleared
        // next.
        mailstream_low_free(low);
        c->stream_ = nullptr;
        return Error::imap_error(ImapErrorKind::Other, "out of memory");
    }
    // The greeting line is read but not examined (OK, PREAUTH and BYE alike), so libetpan's
    // greeting parser (which also leaks the parsed BYE greeting) is not used.
    c->imap_->imap_stream = stream;
    // mailimap_connect would have done this; since it is bypassed, the record for the server's
    // capabilities is made here.
    if (c->imap_->imap_connection_info) mailimap_connection_info_free(c->imap_->imap_connection_info);
    c->imap_->imap_connection_info = mailimap_connection_info_new();
    if (mailimap_read_line(c->imap_) == nullptr) return c->error_from(MAILIMAP_ERROR_STREAM, "greeting");
    // Whatever the greeting said, the login is ours to make.
    c->imap_->imap_state = MAILIMAP_STATE_NON_AUTHENTICATED;
    return c;
}

// Takes the current command's completion out of the recently read bytes, searching from the end.
// With tag 7 and the lines "* 3 EXISTS", "7 NO denied" and "* BYE closing" it returns "7 NO
// denied" and sets `tagged`. Without a match it returns the last line with `tagged` false, and
// without a stream an empty string.
std::string ImapConnection::last_line(bool* tagged) const {
    if (tagged) *tagged = false;
    if (!stream_) return {};
    std::string_view t = stream_->tls->recent_input();
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
    // The completion of the current command, not whatever the server sent after it in the same
    // read (a "* BYE" after a refused login, say); the last line when no line carries the tag.
    const std::string tag = imap_ ? std::to_string(imap_->imap_tag) + " " : std::string();
    std::string_view rest = t;
    while (!tag.empty() && !rest.empty()) {
        size_t nl = rest.rfind('\n');
        std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
        if (line.rfind(tag, 0) == 0) {
            while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (tagged) *tagged = true;
            return std::string(line);
        }
        if (nl == std::string_view::npos) break;
        rest = rest.substr(0, nl);
    }
    size_t nl = t.rfind('\n');
    if (nl != std::string_view::npos) t.remove_prefix(nl + 1);
    while (!t.empty() && t.back() == '\r') t.remove_suffix(1);
    return std::string(t);
}

// Maps a libetpan return code and the connection's condition to an Error. Codes with a plain
// meaning are settled first; what remains is read from the server's text. Call it before sending
// another command, which would change the tag that last_line looks for.
Error ImapConnection::error_from(int rc, std::string_view what) {
    std::string w(what);
    // drv_read reports a refusal as a failed read, so if this test did not come first, the refusal
    // would pass for a lost connection.
    if (input_refused()) return Error::imap_error(ImapErrorKind::Parse, "refused the answer to " + w + ": " + stream_->guard.refusal());
    if (rc == MAILIMAP_ERROR_STREAM || !connected()) {
        Error e = Error::imap_error(ImapErrorKind::ConnectionLost, "connection lost during " + w);
        if (stream_ && stream_->tls->last_error()) return std::move(e).with_cause(*stream_->tls->last_error());
        return e;
    }
    if (rc == MAILIMAP_ERROR_PARSE) return Error::imap_error(ImapErrorKind::Parse, "could not parse the answer to " + w);
    if (rc == MAILIMAP_ERROR_MEMORY) return Error::imap_error(ImapErrorKind::Other, "out of memory");
    if (rc == MAILIMAP_ERROR_BAD_STATE) return Error::imap_error(ImapErrorKind::Other, w + " is not allowed in this state");
    if (rc == MAILIMAP_ERROR_INVAL) return Error::imap_error(ImapErrorKind::Validate, "invalid argument to " + w);

    // A command answered NO, BAD or BYE: read the tagged line again, code included.
    bool tagged = false;
    std::string line = last_line(&tagged);
    std::string_view v = line;
    // For "7 NO [ALERT] try later" the parts are tag "7", status "NO" and text "[ALERT] try
    // later". A line with fewer words leaves the later parts empty.
    size_t sp = v.find(' ');
    std::string_view tag = sp == std::string_view::npos ? v : v.substr(0, sp);
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : v.substr(sp + 1);
    size_t sp2 = rest.find(' ');
    std::string_view status = rest.substr(0, sp2);
    std::string_view text = sp2 == std::string_view::npos ? std::string_view() : rest.substr(sp2 + 1);
    ImapErrorKind kind = ImapErrorKind::Other;
    // Only the command's own completion is a refusal: a NO under another tag is nobody's answer.
    if (tagged && iequals(status, "NO")) kind = ImapErrorKind::No;
    else if (tagged && iequals(status, "BAD")) kind = ImapErrorKind::Bad;
    else if ((tag == "*" && iequals(status, "BYE")) || rc == MAILIMAP_ERROR_FATAL) kind = ImapErrorKind::Bye;
    if (kind == ImapErrorKind::Other) {
        std::string t = imap_ && imap_->imap_response ? imap_->imap_response : "";
        if (rc == MAILIMAP_ERROR_FATAL) return Error::imap_error(ImapErrorKind::Bye, t);
        if (rc == MAILIMAP_ERROR_APPEND) return Error::imap_error(ImapErrorKind::Append, t.empty() ? "APPEND failed" : t);
        // Neither NO nor BAD under the command's tag (a completion under another tag, say):
        // an unexpected answer, not a refusal whose text could be classified.
        return Error::imap_error(ImapErrorKind::Other, "unexpected answer to " + w + (t.empty() ? "" : ": " + t));
    }
    // A refused APPEND gets a kind of its own and keeps the server's text; a BYE stays a BYE, as
    // it concerns the whole connection.
    if (rc == MAILIMAP_ERROR_APPEND && kind != ImapErrorKind::Bye) kind = ImapErrorKind::Append;
    return Error::imap_error(kind, std::string(text));
}

// Sends "<tag> <command>\r\n" and reads the whole response; OK or an error with the full text.
Status ImapConnection::run_tagged(const std::string& command, std::string_view what) {
    if (!connected()) return Error::imap_error(ImapErrorKind::ConnectionLost, "connection lost");
    // Raises imap_tag and sends it with a space, so last_line looks for this new tag from here on.
    int r = mailimap_send_current_tag(imap_);
    if (r != MAILIMAP_NO_ERROR) return error_from(r, what);
    std::string line = command + "\r\n";
    if (mailstream_write(imap_->imap_stream, line.data(), line.size()) < 0 || mailstream_flush(imap_->imap_stream) < 0)
        return error_from(MAILIMAP_ERROR_STREAM, what);
    // The parser works on a line already read, so the first one is fetched before it is called.
    if (mailimap_read_line(imap_) == nullptr) return error_from(MAILIMAP_ERROR_STREAM, what);
    mailimap_response* resp = nullptr;
    r = mailimap_parse_response(imap_, &resp);
    if (r != MAILIMAP_NO_ERROR) return error_from(r, what);
    int done = resp->rsp_resp_done->rsp_type;
    // A response that ended in an untagged BYE has no tagged state, and that union member must not
    // be read; -1 stands for this case.
    int cond = done == MAILIMAP_RESP_DONE_TYPE_TAGGED
                   ? resp->rsp_resp_done->rsp_data.rsp_tagged->rsp_cond_state->rsp_type
                   : -1;
    mailimap_response_free(resp);
    if (cond == MAILIMAP_RESP_COND_STATE_OK) return {};
    // PROTOCOL has no fixed wording in error_from and so leads on to the tagged line with its NO
    // or BAD; FATAL leads to a BYE error.
    return error_from(done == MAILIMAP_RESP_DONE_TYPE_TAGGED ? MAILIMAP_ERROR_PROTOCOL : MAILIMAP_ERROR_FATAL, what);
}

Status ImapConnection::login(const std::string& user, const std::string& password) {
    LUNARO_TRY(check_imap_string(user, "the user name"));
    LUNARO_TRY(check_imap_string(password, "the password"));
    if (!connected()) return Error::imap_error(ImapErrorKind::ConnectionLost, "connection lost");
    // Zero marks what follows as not for libetpan's stream log, since the line holds the password.
    // It is set back before the result is looked at, so a failed login restores it too.
    mailstream_set_privacy(imap_->imap_stream, 0);
    Status st = run_tagged("LOGIN " + imap_quoted(user) + " " + imap_quoted(password), "LOGIN");
    if (imap_ && imap_->imap_stream) mailstream_set_privacy(imap_->imap_stream, 1);
    LUNARO_TRY(std::move(st));
    // run_tagged does not record the login, and libetpan's own commands go by this state.
    imap_->imap_state = MAILIMAP_STATE_AUTHENTICATED;
    return {};
}

// Runs a SASL exchange: a "+" line is decoded and given to the responder, whose answer is sent
// back encoded, until a tagged line ends it. run_tagged cannot serve here, as the answers go out
// in the middle of the command. max_rounds is the number of challenges that may be answered.
Status ImapConnection::authenticate(const std::string& mechanism, const SaslResponder& responder, int max_rounds) {
    LUNARO_TRY(check_imap_string(mechanism, "the mechanism"));
    if (!connected()) return Error::imap_error(ImapErrorKind::ConnectionLost, "connection lost");
    int r = mailimap_send_current_tag(imap_);
    if (r != MAILIMAP_NO_ERROR) return error_from(r, "AUTHENTICATE");
    std::string tag = std::to_string(imap_->imap_tag);
    std::string cmd = "AUTHENTICATE " + mechanism + "\r\n";
    if (mailstream_write(imap_->imap_stream, cmd.data(), cmd.size()) < 0 || mailstream_flush(imap_->imap_stream) < 0)
        return error_from(MAILIMAP_ERROR_STREAM, "AUTHENTICATE");
    int rounds = 0;
    for (;;) {
        char* raw = mailimap_read_line(imap_);
        if (!raw) return error_from(MAILIMAP_ERROR_STREAM, "AUTHENTICATE");
        std::string_view line(raw);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.rfind("* ", 0) == 0) continue;  // untagged data
        if (line == "+" || line.rfind("+ ", 0) == 0) {
            // A server that goes on asking after the cancel would keep us here for ever.
            if (rounds > max_rounds)
                return Error::imap_error(ImapErrorKind::Other, "the server went on asking after AUTHENTICATE was cancelled");
            // With max_rounds 2, the first and second challenges are answered, the third gets the
            // cancel, and a fourth ends in the error above.
            if (++rounds > max_rounds) {
                // Cancel the exchange (RFC 3501) and read on to the tagged answer.
                static const char cancel[] = "*\r\n";
                if (mailstream_write(imap_->imap_stream, cancel, 3) < 0 || mailstream_flush(imap_->imap_stream) < 0)
                    return error_from(MAILIMAP_ERROR_STREAM, "AUTHENTICATE");
                continue;
            }
            // A bare "+" is an empty challenge; "+ dGVzdA==" hands the responder "test".
            std::string_view challenge_text = line.size() > 2 ? line.substr(2) : std::string_view();
            auto challenge = base64_decode(challenge_text);
            if (!challenge) return Error::imap_error(ImapErrorKind::Parse, "the server's challenge is not base64");
            auto answer = LUNARO_TRY(responder(*challenge));
            mailstream_set_privacy(imap_->imap_stream, 0);
            std::string out = base64_encode(answer) + "\r\n";
            // Both results are kept and judged after privacy is set back, so a failed write cannot
            // skip that step.
            int w = mailstream_write(imap_->imap_stream, out.data(), out.size());
            int f = mailstream_flush(imap_->imap_stream);
            mailstream_set_privacy(imap_->imap_stream, 1);
            if (w < 0 || f < 0) return error_from(MAILIMAP_ERROR_STREAM, "AUTHENTICATE");
            continue;
        }
        // The tagged completion decides; its text keeps any bracketed code.
        size_t sp = line.find(' ');
        std::string_view t = line.substr(0, sp);
        std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
        size_t sp2 = rest.find(' ');
        std::string_view status = rest.substr(0, sp2);
        std::string_view text = sp2 == std::string_view::npos ? std::string_view() : rest.substr(sp2 + 1);
        // The completion must carry exactly the tag sent: with tag 7, an OK under 71 is no login.
        if (t != tag) return Error::imap_error(ImapErrorKind::Other, "unexpected answer to AUTHENTICATE");
        if (iequals(status, "OK")) {
            imap_->imap_state = MAILIMAP_STATE_AUTHENTICATED;
            return {};
        }
        if (iequals(status, "NO")) return Error::imap_error(ImapErrorKind::No, std::string(text));
        if (iequals(status, "BAD")) return Error::imap_error(ImapErrorKind::Bad, std::string(text));
        return Error::imap_error(ImapErrorKind::Other, "unexpected answer to AUTHENTICATE");
    }
}

Result<std::vector<std::string>> ImapConnection::capability() {
    mailimap_capability_data* caps = nullptr;
    int r = mailimap_capability(imap_, &caps);
    if (r != MAILIMAP_NO_ERROR) return error_from(r, "CAPABILITY");
    std::vector<std::string> out;
    for (clistiter* it = clist_begin(caps->cap_list); it; it = clist_next(it)) {
        auto* c = static_cast<struct mailimap_capability*>(clist_content(it));
        // libetpan splits the login mechanisms off from the other names, so the prefix is put
        // back: PLAIN becomes AUTH=PLAIN.
        if (c->cap_type == MAILIMAP_CAPABILITY_AUTH_TYPE) out.push_back(std::string("AUTH=") + c->cap_data.cap_auth_type);
        else if (c->cap_data.cap_name) out.emplace_back(c->cap_data.cap_name);
    }
    mailimap_capability_data_free(caps);
    return out;
}

Result<std::vector<ImapListEntry>> ImapConnection::list(const std::string& reference, const std::string& pattern) {
    LUNARO_TRY(check_imap_string(reference, "the reference name"));
    LUNARO_TRY(check_imap_string(pattern, "the pattern"));
    clist* result = nullptr;
    int r = mailimap_list(imap_, reference.c_str(), pattern.c_str(), &result);
    if (r != MAILIMAP_NO_ERROR) return error_from(r, "LIST");
    std::vector<ImapListEntry> out;
    for (clistiter* it = clist_begin(result); it; it = clist_next(it)) {
        auto* mb = static_cast<mailimap_mailbox_list*>(clist_content(it));
        ImapListEntry e;
        e.name = mb->mb_name ? mb->mb_name : "";
        if (mb->mb_delimiter) e.delimiter = std::string(1, mb->mb_delimiter);
        if (mb->mb_flag) {
            // libetpan keeps one of these three apart from the other attributes, so they are
            // gathered from two places, this one first, and not in the server's order.
            if (mb->mb_flag->mbf_type == MAILIMAP_MBX_LIST_FLAGS_SFLAG) {
                switch (mb->mb_flag->mbf_sflag) {
                    case MAILIMAP_MBX_LIST_SFLAG_NOSELECT: e.attributes.emplace_back("\\Noselect"); break;
                    case MAILIMAP_MBX_LIST_SFLAG_MARKED: e.attributes.emplace_back("\\Marked"); break;
                    case MAILIMAP_MBX_LIST_SFLAG_UNMARKED: e.attributes.emplace_back("\\Unmarked"); break;
                }
            }
            for (clistiter* f = clist_begin(mb->mb_flag->mbf_oflags); f; f = clist_next(f))
                e.attributes.push_back(name_attribute_text(static_cast<mailimap_mbx_list_oflag*>(clist_content(f))));
        }
        out.push_back(std::move(e));
    }
    mailimap_list_result_free(result);
    return out;
}

// Opens a folder through run_tagged and reads the figures that the response parser left in
// imap_selection_info.
Result<ImapSelectInfo> ImapConnection::select(const std::string& mailbox) {
    LUNARO_TRY(check_imap_string(mailbox, "the folder name"));
    if (!imap_) return Error::imap_error(ImapErrorKind::ConnectionLost, "connection lost");
    if (imap_->imap_selection_info) mailimap_selection_info_free(imap_->imap_selection_info);
    // A fresh record, so nothing of the folder selected before can show up in the result.
    imap_->imap_selection_info = mailimap_selection_info_new();
    LUNARO_TRY(run_tagged("SELECT " + imap_quoted(mailbox), "SELECT"));
    imap_->imap_state = MAILIMAP_STATE_SELECTED;
    ImapSelectInfo info;
    if (auto* s = imap_->imap_selection_info) {
        // Zero means the server did not say, and the field then keeps its initial value.
        if (s->sel_uidvalidity) info.uidvalidity = s->sel_uidvalidity;
        if (s->sel_uidnext) info.uidnext = s->sel_uidnext;
        info.exists = s->sel_exists;
    }
    return info;
}

// Asks for UIDNEXT and UIDVALIDITY without selecting the folder, so the current selection stays.
// `exists` is not asked for and keeps its initial value.
Result<ImapSelectInfo> ImapConnection::status(const std::string& mailbox) {
    LUNARO_TRY(check_imap_string(mailbox, "the folder name"));
    if (!imap_) return Error::imap_error(ImapErrorKind::ConnectionLost, "connection lost");
    mailimap_status_att_list* wanted = mailimap_status_att_list_new_empty();
    if (!wanted || mailimap_status_att_list_add(wanted, MAILIMAP_STATUS_ATT_UIDNEXT) != MAILIMAP_NO_ERROR ||
        mailimap_status_att_list_add(wanted, MAILIMAP_STATUS_ATT_UIDVALIDITY) != MAILIMAP_NO_ERROR) {
        if (wanted) mailimap_status_att_list_free(wanted);
        return Error::imap_error(ImapErrorKind::Other, "out of memory");
    }
    mailimap_mailbox_data_status* answer = nullptr;
    int r = mailimap_status(imap_, mailbox.c_str(), wanted, &answer);
    // mailimap_status only borrows the list, so it is freed here whatever the outcome.
    mailimap_status_att_list_free(wanted);
    if (r != MAILIMAP_NO_ERROR) {
        if (answer) mailimap_mailbox_data_status_free(answer);
        return error_from(r, "STATUS");
    }
    ImapSelectInfo info;
    if (answer && answer->st_info_list) {
        for (clistiter* it = clist_begin(answer->st_info_list); it; it = clist_next(it)) {
            auto* item = static_cast<mailimap_status_info*>(clist_content(it));
            if (item->st_att == MAILIMAP_STATUS_ATT_UIDNEXT && item->st_value) info.uidnext = item->st_value;
            if (item->st_att == MAILIMAP_STATUS_ATT_UIDVALIDITY && item->st_value) info.uidvalidity = item->st_value;
        }
    }
    if (answer) mailimap_mailbox_data_status_free(answer);
    return info;
}

// The key stays the caller's and is not freed here. UIDs are returned in the order of the answer,
// neither sorted nor rid of duplicates.
Result<std::vector<uint32_t>> ImapConnection::uid_search(mailimap_search_key* key) {
    LUNARO_TRY(check_search_key(key));
    clist* result = nullptr;
    int r = mailimap_uid_search(imap_, nullptr, key, &result);
    if (r != MAILIMAP_NO_ERROR) return error_from(r, "UID SEARCH");
    std::vector<uint32_t> out;
    for (clistiter* it = clist_begin(result); it; it = clist_next(it)) out.push_back(*static_cast<uint32_t*>(clist_content(it)));
    mailimap_search_result_free(result);
    return out;
}

Result<FetchBatch> ImapConnection::uid_fetch(const std::vector<UidRange>& uids, mailimap_fetch_type* fetch_type) {
    auto set = LUNARO_TRY(make_set(uids));
    clist* result = nullptr;
    int r = mailimap_uid_fetch(imap_, set.get(), fetch_type, &result);
    if (r != MAILIMAP_NO_ERROR) return error_from(r, "UID FETCH");
    FetchBatch batch;
    // The batch owns the whole list from here on, unasked answers included, so these are freed
    // with it.
    batch.list_ = result;
    for (clistiter* it = clist_begin(result); it; it = clist_next(it)) {
        auto* att = static_cast<mailimap_msg_att*>(clist_content(it));
        // With 10 to 12 asked, an answer for 40, or one without a UID, stays in the list but is
        // not put in items_.
        uint32_t uid = FetchBatch::uid_of(att);
        // Servers may push FETCH answers for other messages (flag changes): not ours to take.
        if (uid != 0 && uid_asked(uids, uid)) batch.items_.push_back(att);
    }
    return batch;
}

// Adds or removes the named flags and leaves a message's other flags alone. The silent form asks
// the server not to send the new flags back.
Status ImapConnection::uid_store_flags(const std::vector<UidRange>& uids, bool add, const std::vector<std::string>& flags) {
    // The set frees itself and the flag list does not, so the set is made first: a bad range
    // returns before there is a list to leak.
    auto set = LUNARO_TRY(make_set(uids));
    mailimap_flag_list* list = LUNARO_TRY(make_flag_list(flags));
    mailimap_store_att_flags* att = add ? mailimap_store_att_flags_new_add_flags_silent(list)
                                        : mailimap_store_att_flags_new_remove_flags_silent(list);
    if (!att) {
        // Once `att` exists it owns the list, and freeing it below frees both; only here is the
        // list still ours.
        mailimap_flag_list_free(list);
        return Error::imap_error(ImapErrorKind::Other, "out of memory");
    }
    int r = mailimap_uid_store(imap_, set.get(), att);
    mailimap_store_att_flags_free(att);
    if (r != MAILIMAP_NO_ERROR) return error_from(r, "UID STORE");
    return {};
}

namespace {

// The UIDs of a set in the order it lists them; none for a set too large to be a real answer.
std::vector<uint32_t> listed_uids(const mailimap_set* set) {
    // The server chooses these ranges, and a text as short as 1:4294967295 would ask for about 16
    // GiB. The limit of 1048576 UIDs holds for the whole set.
    constexpr size_t kMostPairs = 1u << 20;
    std::vector<uint32_t> out;
    if (!set || !set->set_list) return out;
    for (clistiter* it = clist_begin(set->set_list); it; it = clist_next(it)) {
        const auto* item = static_cast<const mailimap_set_item*>(clist_content(it));
        uint32_t a = item->set_first, b = item->set_last;
        if (a == 0 || b == 0) return {};  // "*" names no UID
        if (a > b) std::swap(a, b);
        // A range holds b - a + 1 UIDs, hence >=. With nothing listed yet 1:1048576 just fits, and
        // after it a single UID is too many.
        if (b - a >= kMostPairs - out.size()) return {};
        // The counter has 64 bits because a 32-bit one would wrap to 0 after 4294967295 and the
        // loop would not end.
        for (uint64_t u = a; u <= b; ++u) out.push_back(static_cast<uint32_t>(u));
    }
    return out;
}

// Joins the two sets by position: source 5:7 and dest 101:103 give 5 with 101, 6 with 102 and 7
// with 103. Unequal lengths give no pairs, since there is no telling which belong together. It
// takes over both sets and frees them; null sets give an empty result.
CopiedUids pair_copied(mailimap_set* source, mailimap_set* dest) {
    CopiedUids out;
    const std::vector<uint32_t> from = listed_uids(source), to = listed_uids(dest);
    if (from.size() == to.size())
        for (size_t i = 0; i < from.size(); ++i) out.emplace_back(from[i], to[i]);
    if (source) mailimap_set_free(source);
    if (dest) mailimap_set_free(dest);
    return out;
}

}  // namespace

// Copies messages and reports their new UIDs where the server tells them. An empty result after
// success means the pairs are not known, not that nothing was copied.
Result<CopiedUids> ImapConnection::uid_copy(const std::vector<UidRange>& uids, const std::string& mailbox) {
    LUNARO_TRY(check_imap_string(mailbox, "the folder name"));
    auto set = LUNARO_TRY(make_set(uids));
    uint32_t validity = 0;
    mailimap_set *source = nullptr, *dest = nullptr;
    int r = mailimap_uidplus_uid_copy(imap_, set.get(), mailbox.c_str(), &validity, &source, &dest);
    // Done before the return code is tested, so sets handed over by a failed command are freed
    // too.
    CopiedUids copied = pair_copied(source, dest);
    if (r != MAILIMAP_NO_ERROR) return error_from(r, "UID COPY");
    return copied;
}

// Pairs old and new UIDs as uid_copy does, but after success the old ones no longer name messages
// in the source folder.
Result<CopiedUids> ImapConnection::uid_move(const std::vector<UidRange>& uids, const std::string& mailbox) {
    LUNARO_TRY(check_imap_string(mailbox, "the folder name"));
    auto set = LUNARO_TRY(make_set(uids));
    uint32_t validity = 0;
    mailimap_set *source = nullptr, *dest = nullptr;
    int r = mailimap_uidplus_uid_move(imap_, set.get(), mailbox.c_str(), &validity, &source, &dest);
    CopiedUids copied = pair_copied(source, dest);
    if (r != MAILIMAP_NO_ERROR) return error_from(r, "UID MOVE");
    return copied;
}

// Removes only those of the given messages that are marked \Deleted, so the mark has to be set
// first, with uid_store_flags for instance. Other marked messages in the folder stay.
Status ImapConnection::uid_expunge(const std::vector<UidRange>& uids) {
    auto set = LUNARO_TRY(make_set(uids));
    int r = mailimap_uid_expunge(imap_, set.get());
    if (r != MAILIMAP_NO_ERROR) return error_from(r, "UID EXPUNGE");
    return {};
}

Result<std::optional<uint32_t>> ImapConnection::append(const std::string& mailbox, const std::vector<std::string>& flags,
                                                       std::string_view message) {
    LUNARO_TRY(check_imap_string(mailbox, "the folder name"));
    mailimap_flag_list* list = nullptr;
    if (!flags.empty()) list = LUNARO_TRY(make_flag_list(flags));
    uint32_t validity = 0, uid = 0;
    // A null flag list sends no flags, and the null date leaves the arrival time to the server.
    int r = mailimap_uidplus_append(imap_, mailbox.c_str(), list, nullptr, message.data(), message.size(), &validity,
                                    &uid);
    if (list) mailimap_flag_list_free(list);
    if (r != MAILIMAP_NO_ERROR) return error_from(r, "APPEND");
    // The message is stored even so: 0 means that the server did not report its UID.
    if (uid == 0) return std::optional<uint32_t>{};
    return std::optional<uint32_t>{uid};
}

// Takes leave of the server, unlike the destructor, which just drops the stream. Without a
// connection there is nothing to do and it succeeds.
Status ImapConnection::logout() {
    if (!connected()) return {};
    int r = mailimap_logout(imap_);  // closes the stream whatever the answer
    // Closing the stream freed this data through drv_free, so later calls must find no pointer to
    // it.
    stream_ = nullptr;
    if (r != MAILIMAP_NO_ERROR) return Error::imap_error(ImapErrorKind::Other, "LOGOUT failed");
    return {};
}

}  // namespace lunaro
