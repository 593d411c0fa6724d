// libetpan's mailimap over our own verified TLS stream. libetpan's own TLS is never used: it does
// not verify certificates. Failures become Imap errors whose NO/BAD text keeps the server's
// bracketed response code ("[AUTHENTICATIONFAILED] ..."), which libetpan would strip.
#pragma once

#include <libetpan/libetpan.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/imap_input_guard.h"
#include "platform/tls_stream.h"

namespace lunaro {

// A string that may go into a command: CR, LF and NUL would end or cut the command line (command
// injection), so they are refused before anything is sent. `what` names the argument.
Status check_imap_string(std::string_view value, std::string_view what);

// The quoted-string form: backslash and double quote escaped.
std::string imap_quoted(std::string_view value);

// The text of one LIST name attribute: \Noinferiors, or a backslash and the server's own spelling.
std::string name_attribute_text(const mailimap_mbx_list_oflag* attribute);

struct ImapListEntry {
    std::string name;                      // as the server sent it
    std::optional<std::string> delimiter;  // none for NIL
    std::vector<std::string> attributes;   // "\Noselect", "\Sent", "\HasChildren", ...
};

struct ImapSelectInfo {
    std::optional<uint32_t> uidvalidity;
    std::optional<uint32_t> uidnext;
    uint32_t exists = 0;
};

// An inclusive UID range; first == last for one UID.
struct UidRange {
    uint32_t first = 0;
    uint32_t last = 0;
};

// Where a COPY or MOVE put each message, as the server reported it (UIDPLUS COPYUID): source
// UID -> UID in the target folder. Empty when the server said nothing of it.
using CopiedUids = std::vector<std::pair<uint32_t, uint32_t>>;

// The answers of a UID FETCH that carry a UID asked for; unsolicited answers are left out.
class FetchBatch {
public:
    FetchBatch() = default;
    FetchBatch(FetchBatch&& o) noexcept : list_(o.list_), items_(std::move(o.items_)) { o.list_ = nullptr; }
    FetchBatch& operator=(FetchBatch&&) = delete;
    FetchBatch(const FetchBatch&) = delete;
    ~FetchBatch();

    const std::vector<mailimap_msg_att*>& items() const { return items_; }
    // The UID item of one answer (0 when it has none).
    static uint32_t uid_of(const mailimap_msg_att* att);

private:
    friend class ImapConnection;
    clist* list_ = nullptr;
    std::vector<mailimap_msg_att*> items_;
};

// What the stream driver below libetpan holds: the connection and the guard over its input.
struct ImapStreamData {
    std::unique_ptr<TlsStream> tls;
    ImapInputGuard guard;
};

// One IMAP connection, driven by one thread. Dropping it closes the connection without LOGOUT.
class ImapConnection {
public:
    ~ImapConnection();
    ImapConnection(const ImapConnection&) = delete;
    ImapConnection& operator=(const ImapConnection&) = delete;

    // TCP, TLS from the first byte, then the greeting line (its content is not examined: OK,
    // PREAUTH and BYE all count as read; the connection stays in the not-authenticated state).
    static Result<std::unique_ptr<ImapConnection>> connect(const std::string& host, uint16_t port,
                                                           const NetTimeouts& timeouts = net_timeouts());

    // LOGIN with user and password as quoted strings; CR/LF/NUL in either is refused unsent.
    Status login(const std::string& user, const std::string& password);

    // AUTHENTICATE <mechanism>, then each continuation request is answered with the responder's
    // bytes (base64-encoded here) for the decoded challenge. At most `max_rounds` continuations.
    using SaslResponder = std::function<Result<std::string>(std::string_view challenge)>;
    Status authenticate(const std::string& mechanism, const SaslResponder& responder, int max_rounds = 4);

    Result<std::vector<std::string>> capability();
    Result<std::vector<ImapListEntry>> list(const std::string& reference, const std::string& pattern);
    Result<ImapSelectInfo> select(const std::string& mailbox);
    // STATUS (UIDNEXT UIDVALIDITY) of a folder other than the selected one; `exists` stays 0.
    Result<ImapSelectInfo> status(const std::string& mailbox);
    // `key` stays the caller's. A CR or LF in any of its strings is refused unsent (a C string
    // cannot carry a NUL: build keys from texts checked with check_imap_string).
    Result<std::vector<uint32_t>> uid_search(mailimap_search_key* key);
    // `fetch_type` stays the caller's.
    Result<FetchBatch> uid_fetch(const std::vector<UidRange>& uids, mailimap_fetch_type* fetch_type);
    // Adds or removes flags ("\Seen", "\Deleted", "\Flagged", "\Answered", "\Draft" or a keyword).
    Status uid_store_flags(const std::vector<UidRange>& uids, bool add, const std::vector<std::string>& flags);
    Result<CopiedUids> uid_copy(const std::vector<UidRange>& uids, const std::string& mailbox);
    Result<CopiedUids> uid_move(const std::vector<UidRange>& uids, const std::string& mailbox);
    Status uid_expunge(const std::vector<UidRange>& uids);
    // The message's UID in the folder where the server names it (UIDPLUS APPENDUID).
    Result<std::optional<uint32_t>> append(const std::string& mailbox, const std::vector<std::string>& flags,
                                           std::string_view message);
    // Sends LOGOUT and closes the connection whatever the answer.
    Status logout();

    // For operations not wrapped here. Do not close or free it.
    mailimap* raw() { return imap_; }
    bool connected() const { return imap_ && imap_->imap_stream; }

    // Literals the server announces from here on may be as large as `bytes` (a message's size
    // from its structure) or ImapInputGuard::kLiteralCap, whichever is larger; 0 for the default.
    void set_literal_cap(uint64_t bytes) {
        if (stream_) stream_->guard.set_literal_cap(bytes);
    }
    // The input guard refused what the server sent (too deep, a literal too large): the
    // connection is unusable, and the failure is the answer's, not the network's. Commands then
    // fail with a Parse error that says why.
    bool input_refused() const { return stream_ && stream_->guard.refused(); }

    // The error for a libetpan return code, with the tagged answer's full text.
    Error error_from(int rc, std::string_view what);

private:
    ImapConnection() = default;
    // The current command's tagged completion as received, and whether one was found (else the
    // last line received).
    std::string last_line(bool* tagged = nullptr) const;
    Status run_tagged(const std::string& command_after_tag, std::string_view what);

    mailimap* imap_ = nullptr;
    ImapStreamData* stream_ = nullptr;  // owned by the mailstream inside imap_
};

}  // namespace lunaro
