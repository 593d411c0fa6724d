/*
 * Carries one mail from the user's request to the server and back to a result.
 * send_message_blocking checks the attachment paths, loads the account and its login, and hands
 * deliver_message two callbacks that bring the database in where it is needed. deliver_message
 * does its local work first, then the SMTP submission, then the IMAP append. The submission
 * divides the errors: before it the mail is reported as not sent, after it only the copy is
 * reported as missing. That difference travels back as the opening words of the error text. The
 * database is locked in short stretches, none of which spans network traffic.
 */
#include "compose/send_message.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/unicode.h"
#include "base/unique_fd.h"
#include "platform/imap_session.h"
#include "sync/folders.h"
#include "sync/mailbox_local.h"
#include "sync/parse/message_header.h"

namespace lunaro {

namespace {

// The text must begin with kCopyMissingDetail: send_message_blocking tests for that opening to
// learn that the mail went out. The reason itself stays in the cause.
Error copy_missing_error(const std::string& folder, Error cause) {
    return Error::message(std::string(kCopyMissingDetail) + folder).with_cause(std::move(cause));
}

// Nothing sends a mail again by itself, nor saves a copy that failed.
constexpr ManualRetryAdvice kNotSentAdvice = {
    "Mailen blev ikke sendt. Tjek din internetforbindelse, og send den igen.",
    "Mailen blev ikke sendt. Serveren beder os vente — vent lidt, og send den igen.",
};
constexpr ManualRetryAdvice kCopyMissingAdvice = {
    "Serveren kunne ikke nås, så kopien blev ikke gemt i Sendt. Mailen er sendt — send den ikke igen.",
    "Serveren bad os vente, så kopien blev ikke gemt i Sendt. Mailen er sendt — send den ikke igen.",
};

Error limit_error() {
    // Whole mebibytes by integer division: 18874368 / 1048576 gives "18 MB". A limit that is no
    // multiple of 1 MiB would be shown rounded down.
    return Error::message("vedhæftningerne fylder for meget — grænsen er " +
                          std::to_string(kMaxAttachmentTotal / (1024 * 1024)) + " MB i alt");
}

Error unreadable(const std::string& path, Error cause) {
    return Error::message("kunne ikke læse " + unicode::repair_utf8(path)).with_cause(std::move(cause));
}

// The server's [TRYCREATE]: the folder named does not exist there.
bool names_missing_folder(const Error& e) {
    // The server's answer may lie beneath wrapping errors, so the whole cause chain is walked
    // until a link has no cause.
    for (const Error* link = &e; link; link = link->cause.get()) {
        if (link->kind != ErrorKind::Imap) continue;
        if (link->imap != ImapErrorKind::Append && link->imap != ImapErrorKind::No) continue;
        // Lowered in a copy, ASCII letters only, so that the code is found however the server
        // spells its case and the error keeps its own text.
        std::string lower = link->text;
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (lower.find("[trycreate]") != std::string::npos) return true;
    }
    return false;
}

}  // namespace

// The result is a view into `path`, so it is valid only as long as the caller's string is.
std::string_view last_path_component(std::string_view path) {
    std::string_view last;
    size_t start = 0;
    // A start equal to the size is allowed: it is the empty piece after a trailing slash.
    // "/home/a.pdf/./" gives "", "home", "a.pdf", "." and "", and the last one kept is "a.pdf".
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        size_t end = slash == std::string::npos ? path.size() : slash;
        std::string_view part(path.data() + start, end - start);
        if (!part.empty() && part != ".") last = part;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return last;
}

std::string attachment_file_name(const std::string& path) {
    const std::string_view last = last_path_component(path);
    if (last.empty() || last == "..") return "vedhaeftning";
    return unicode::repair_utf8(last);
}

Result<std::vector<OutgoingAttachment>> read_attachments(const std::vector<std::string>& paths, int64_t limit,
                                                         const PickedPaths* picked) {
    std::vector<OutgoingAttachment> out;
    // One total for all the paths, not one for each: two files of 10 MiB fail during the second.
    int64_t total = 0;
    for (const auto& path : paths) {
        // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused just below.
        OpenedPick opened;
        if (picked) {
            opened = picked->open_picked(path);
            // Swapped for another file since the send's own check: refused as that check does.
            if (opened.not_picked)
                return Error::classified(ErrorClass::Local, unpicked_path_error(PickKind::Read, path).detail);
        } else {
            opened.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
            // Taken right after the open, before another call can change errno. It means something
            // only when the descriptor is negative.
            opened.error = errno;
        }
        UniqueFd fd(opened.fd);
        if (fd.get() < 0) return unreadable(path, io_error_from_errno(opened.error));
        // Asked of the open descriptor, not the path, so the file that is checked is the very one
        // read below, even if the path is replaced meanwhile.
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return unreadable(path, io_error_from_errno(errno));
        // Opening a folder read-only succeeds, so it has to be turned away here.
        if (S_ISDIR(st.st_mode)) return unreadable(path, io_error_from_errno(EISDIR));
        if (!S_ISREG(st.st_mode)) return unreadable(path, Error::io(EINVAL, "ikke en almindelig fil"));
        OutgoingAttachment a;
        a.name = attachment_file_name(path);
        char buf[65536];
        while (true) {
            ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n < 0) {
                // A signal came before any byte was read; nothing is lost by reading again.
                if (errno == EINTR) continue;
                return unreadable(path, io_error_from_errno(errno));
            }
            if (n == 0) break;
            total += n;
            // Stop at once: a file that grows while it is read must not fill the memory.
            if (total > limit) return limit_error();
            a.data.append(buf, static_cast<size_t>(n));
        }
        out.push_back(std::move(a));
    }
    return out;
}

Result<SendResult> deliver_message(const AccountInfo& account, const LoginCredential& credential,
                                   const OutgoingMessage& message, const DeliverOptions& options) {
    auto attachments = LUNARO_TRY(read_attachments(message.attachments, kMaxAttachmentTotal, options.picked_files));
    BuiltMessage outgoing = LUNARO_TRY(build_message(account, message, attachments, false));
    std::optional<BuiltMessage> copy;
    // Built before the submission, so that a copy that cannot be built stops the send while
    // nothing has gone out. Without a Sent folder `copy` stays empty and IMAP is never contacted.
    if (account.sent_mailbox) copy = LUNARO_TRY(build_message(account, message, attachments, true));
    if (account.smtp_host.empty()) return Error::message("kontoen har ingen SMTP-server sat op");

    const std::string ehlo = options.ehlo_name.empty() ? local_ehlo_name() : options.ehlo_name;
    SmtpEndpoint endpoint = LUNARO_TRY(smtp_endpoint(account.smtp_host, account.smtp_port, ehlo));
    SmtpEnvelope envelope{outgoing.envelope_from, outgoing.envelope_to};
    {
        // The block frees the formatted mail before the copy is formatted; with attachments each
        // may take many megabytes.
        const std::string bytes = outgoing.format();
        Status sent = smtp_submit(endpoint, credential, envelope, bytes, options.smtp_timeouts);
        // Also returns here when the server's final answer was lost; wrap_send_error leaves that
        // error unchanged, since the mail may have been delivered.
        if (!sent.ok()) return wrap_send_error(sent.error());
    }
    if (!copy) return SendResult{false};

    // The mail has gone out: every failure from here on has the one form that says only the
    // copy is missing, so that nobody is invited to send the mail a second time.
    auto copy_failed = [&](Error cause) { return copy_missing_error(*account.sent_mailbox, std::move(cause)); };
    auto session = open_imap_session(account, credential);
    if (!session.ok()) return copy_failed(std::move(session).error());
    const std::string bytes = copy->format();
    // A copy of the name, since the retry may put another folder in its place.
    std::string folder = *account.sent_mailbox;
    auto appended = (*session)->append(folder, {"\\Seen"}, bytes);
    // Renamed or removed on the server since the folder list was read: the folder that has
    // the role now takes the copy.
    if (!appended.ok() && options.find_sent_folder && names_missing_folder(appended.error())) {
        auto found = options.find_sent_folder(**session);
        if (!found.ok()) {
            (void)(*session)->logout();
            return copy_failed(std::move(found).error());
        }
        // The same name again would only meet the same refusal, so there is no second append.
        if (!*found || **found == folder) {
            (void)(*session)->logout();
            return copy_failed(
                Error::classified(ErrorClass::MailboxGone, "mappen til sendt post findes ikke på serveren"));
        }
        folder = **found;
        // The one retry: if this fails too, the error names the new folder.
        appended = (*session)->append(folder, {"\\Seen"}, bytes);
    }
    (void)(*session)->logout();
    if (!appended.ok()) return copy_missing_error(folder, std::move(appended).error());
    if (options.copy_saved) options.copy_saved(folder, *appended, bytes);
    return SendResult{true};
}

CommandResult<SendResult> send_message_blocking(AppState& state, int64_t account_id, const OutgoingMessage& message) {
    // Before anything else, so that a refused file costs neither a credential nor a connection.
    for (const std::string& path : message.attachments) {
        const OpenedPick opened = state.picked_paths.open_picked(path);
        // The descriptor served only the check. Other open errors pass here and are reported by
        // read_attachments, which opens the file again.
        if (opened.fd >= 0) ::close(opened.fd);
        if (opened.not_picked) return unpicked_path_error(PickKind::Read, path);
    }
    std::optional<AccountInfo> account;
    {
        // The lock ends with this block. Both callbacks below take it themselves while
        // deliver_message runs, so it must not be held across that call.
        auto db = state.db.lock();
        auto loaded = load_account(*db, account_id);
        if (!loaded.ok()) return describe_error(std::move(loaded).error());
        account = std::move(*loaded);
    }
    if (!account) {
        CommandError e;
        e.detail = "ingen konto med id " + std::to_string(account_id);
        e.cls = ErrorClass::Unknown;  // a wrong argument, not the local disk
        return e;
    }
    if (!state.load_credential) return describe_error(Error::classified(ErrorClass::Local, "ingen kilde til login"));
    auto credential = state.load_credential(*account);
    if (!credential.ok()) return with_manual_retry_advice(describe_error(std::move(credential).error()), kNotSentAdvice);
    DeliverOptions options;
    options.picked_files = &state.picked_paths;
    // The callbacks hold references to locals here, which is sound because deliver_message calls
    // them before it returns.
    options.find_sent_folder = [&](ImapConnection& session) -> Result<std::optional<std::string>> {
        auto listed = LUNARO_TRY_CTX(session.list("", "*"), "kunne ikke liste postkasser");
        std::vector<ServerFolder> folders;
        for (auto& e : listed)
            folders.push_back(classify_folder(ListedName{std::move(e.name), std::move(e.delimiter), std::move(e.attributes)}));
        // Locked only after the listing has come back from the server.
        auto db = state.db.lock();
        LUNARO_TRY(save_folder_list(*db, *account, folders));
        std::optional<std::string> sent;
        // No early exit: if several selectable folders have the role, the last one listed is used.
        for (const auto& f : folders)
            if (f.role == "sent" && f.selectable) sent = f.name;
        if (sent) {
            // Stored so that the next send begins with this folder; `account` itself keeps the old
            // name.
            auto st = LUNARO_TRY(Stmt::prepare(*db, "UPDATE accounts SET sent_mailbox = ?2 WHERE id = ?1"));
            LUNARO_TRY(st.bind_all(account->id, *sent));
            LUNARO_TRY(st.run());
        }
        return sent;
    };
    // The copy is the user's own doing, not new mail when the folder is next synchronised.
    options.copy_saved = [&](const std::string& folder, std::optional<uint32_t> uid, std::string_view copy) {
        std::string fingerprint;
        // Without a UID from the server, the copy is to be recognised by its fingerprint instead.
        if (!uid) {
            // Only the header is parsed, its closing blank line included: found at 500, the cut is
            // at 504. The size in the fingerprint is still that of the whole copy.
            const size_t end = copy.find("\r\n\r\n");
            if (auto h = parse_message_header(copy.substr(0, end == std::string_view::npos ? copy.size() : end + 4)))
                fingerprint = arrival_fingerprint(h->sender_addr, h->date, static_cast<int64_t>(copy.size()), h->subject);
        }
        auto db = state.db.lock();
        // A lambda of its own, so that an early return on any database error ends up in the one
        // log line below.
        Status recorded = [&]() -> Status {
            auto st = LUNARO_TRY(Stmt::prepare(*db, "SELECT id FROM mailboxes WHERE account_id = ?1 AND name = ?2"));
            LUNARO_TRY(st.bind_all(account->id, folder));
            if (!LUNARO_TRY(st.step())) return {};  // never listed: its first run announces nothing
            return expect_arrival(*db, LUNARO_TRY(st.get_i64(0)), uid, "", fingerprint);
        }();
        // The mail went out and its copy is saved: a failure here costs only a wrong count.
        if (!recorded) std::fprintf(stderr, "kunne ikke notere kopien i %s: %s\n", folder.c_str(), recorded.error().text.c_str());
    };
    auto result = deliver_message(*account, *credential, message, options);
    if (!result.ok()) {
        // Read before the next statement moves the error out of `result`.
        const bool delivered = result.error().text.starts_with(kCopyMissingDetail);
        return with_manual_retry_advice(describe_error(std::move(result).error()),
                                        delivered ? kCopyMissingAdvice : kNotSentAdvice);
    }
    return *result;
}

}  // namespace lunaro
