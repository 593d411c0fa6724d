/*
 * Answers a message's HTML in sanitised form, from the stored column or freshly from the server.
 * The fetching path copies the message's place and account out under the database lock, works on
 * the network without it, then locks again. Before it stores HTML or removes a row it loads the
 * place anew and compares, because the row may have changed in between. The two commands turn the
 * results into JSON, and the fetching one also turns exceptions into errors.
 */
#include "reading/message_html.h"

#include <exception>
#include <optional>
#include <utility>

#include "core/sqlite.h"
#include "platform/imap_session.h"
#include "sync/html_body.h"
#include "sync/server_removals.h"

namespace lunaro {

namespace {

CommandError local_error(std::string detail) {
    CommandError e;
    e.detail = std::move(detail);
    e.cls = ErrorClass::Local;
    return e;
}

// Where a message lives on the server.
struct MessageSource {
    std::int64_t account_id = 0;
    std::string mailbox;
    std::uint32_t uid = 0;
    std::optional<std::uint32_t> uidvalidity;  // the folder's, as stored
    // Covers all four fields, so a row that has moved folder, got another UID or whose folder has
    // a new UIDVALIDITY no longer equals the copy taken before the fetch.
    bool operator==(const MessageSource&) const = default;
};

// An unknown id gives an empty optional, while a database failure gives an error. The inner join
// means that a message without its folder row also counts as not found.
Result<std::optional<MessageSource>> load_source(Db& db, std::int64_t id) {
    auto st = LUNARO_TRY(Stmt::prepare(db,
                                       "SELECT m.account_id, b.name, m.uid, b.uidvalidity\n"
                                       "FROM messages m JOIN mailboxes b ON b.id = m.mailbox_id\n"
                                       "WHERE m.id = ?1"));
    LUNARO_TRY(st.bind(1, id));
    if (!LUNARO_TRY(st.step())) return std::optional<MessageSource>();
    MessageSource s;
    s.account_id = LUNARO_TRY(st.get_i64(0));
    s.mailbox = LUNARO_TRY(st.get_text(1));
    s.uid = static_cast<std::uint32_t>(LUNARO_TRY(st.get_i64(2)));
    // NULL leaves the field empty, which turns off the check for a replaced folder in
    // fetch_html_from_server().
    if (auto v = LUNARO_TRY(st.get_opt_i64(3))) s.uidvalidity = static_cast<std::uint32_t>(*v);
    return std::optional<MessageSource>(std::move(s));
}

// A message this run found deleted on the server is answered so again; `db` is held.
CommandError missing_message_error(AppState& state, std::int64_t id) {
    if (state.gone_messages.count(id)) return message_deleted_on_server_error();
    return local_error("beskeden findes ikke længere");
}

}  // namespace

CommandResult<SanitizedHtml> message_html(AppState& state, std::int64_t id, std::string_view image_route) {
    // Filled under the lock and used after it, so the text no longer depends on the statement or
    // its row.
    std::string stored;
    {
        auto db = state.db.lock();
        auto st = Stmt::prepare(*db, "SELECT body_html FROM messages WHERE id = ?1");
        if (!st.ok()) return std::move(st).error();
        if (Status b = st->bind(1, id); !b.ok()) return std::move(b).error();
        auto row = st->step();
        if (!row.ok()) return std::move(row).error();
        if (!*row) return missing_message_error(state, id);
        auto text = st->get_text(0);
        if (!text.ok()) return std::move(text).error();
        stored = std::move(*text);
    }
    // Sanitising a large body takes a while: not on the lock every other command waits for.
    return sanitize_message_html(stored, image_route);
}

Result<std::string> fetch_html_from_server(const AccountInfo& account, const LoginCredential& credential,
                                           const std::string& mailbox, std::uint32_t uid,
                                           std::optional<std::uint32_t> uidvalidity, bool* folder_replaced) {
    ImapSession session = LUNARO_TRY(open_imap_session(account, credential));
    // A UID means something only within the selected folder, so this comes before the fetch, and
    // its answer carries the UIDVALIDITY compared below.
    auto sel = session->select(mailbox);
    if (!sel.ok()) return std::move(sel).error().context("kunne ikke vælge postkassen " + mailbox);
    // A folder made anew under the same name numbers other messages with the same UIDs.
    if (folder_replaced && uidvalidity && sel->uidvalidity != uidvalidity) {
        *folder_replaced = true;
        (void)session->logout();
        // This is a success with empty text, so a caller that passes `folder_replaced` has to look
        // at it before using the text.
        return std::string();
    }
    std::string html = LUNARO_TRY(fetch_html_body(*session, uid));
    (void)session->logout();
    return html;
}

CommandResult<SanitizedHtml> fetch_message_html_blocking(AppState& state, std::int64_t id,
                                                         std::string_view image_route) {
    // Copies that outlive the lock: the credential lookup and the session below run without it, so
    // other commands can use the database meanwhile.
    MessageSource source;
    AccountInfo account;
    {
        auto db = state.db.lock();
        auto found = load_source(*db, id);
        if (!found.ok()) return std::move(found).error();
        if (!*found) return missing_message_error(state, id);
        source = std::move(**found);
        auto acc = load_account(*db, source.account_id);
        if (!acc.ok()) return std::move(acc).error();
        if (!*acc) return local_error("kontoen findes ikke længere");
        account = std::move(**acc);
    }
    // The loader is a callable that may be unset, and calling an empty one would throw.
    if (!state.load_credential) return Error::message("ingen kilde til loginoplysninger");
    auto credential = state.load_credential(account);
    if (!credential.ok()) return std::move(credential).error();
    bool folder_replaced = false;
    auto html = fetch_html_from_server(account, *credential, source.mailbox, source.uid, source.uidvalidity,
                                       &folder_replaced);
    // Nothing of the new folder's message is stored; the next synchronisation resets the folder.
    if (html.ok() && folder_replaced) return local_error("beskeden findes ikke længere");
    // Checked before the general failure below, since here the error is itself the answer: the
    // message no longer exists on the server.
    if (!html.ok() && is_message_gone(html.error())) {
        // Gone on the server: so is the local row, unless a queued operation of it still waits.
        auto db = state.db.lock();
        auto now = load_source(*db, id);
        if (!now.ok()) return std::move(now).error();
        // If the row now names something else, nothing is noted or removed, but the caller still
        // hears that the message it asked for is deleted.
        if (*now && **now == source) {
            // Noted while the row is still there. Once it has been removed,
            // missing_message_error() has only `gone_messages` to tell a deleted message from an
            // unknown id.
            if (Status noted = remember_gone_from_server(state, *db, id); !noted.ok()) return std::move(noted).error();
            auto removed = remove_message_gone_from_server(*db, id);
            if (!removed.ok()) return std::move(removed).error();
        }
        return message_deleted_on_server_error();
    }
    if (!html.ok()) return std::move(html).error();
    {
        auto db = state.db.lock();
        // The row id may have been given to another message while the fetch was on the network.
        auto now = load_source(*db, id);
        if (!now.ok()) return std::move(now).error();
        if (*now && **now == source) {
            // A failed store fails the whole command, although the HTML has been fetched.
            if (Status st = store_message_html(*db, id, *html); !st.ok()) return std::move(st).error();
        }
    }
    // Answers the fetched text even when the row had changed and nothing was stored. The lock is
    // released by now, as in message_html().
    return sanitize_message_html(*html, image_route);
}

JsonResult message_html_command(AppState& state, std::int64_t id, std::string_view image_route) {
    return as_json(message_html(state, id, image_route));
}

JsonResult fetch_message_html_command(AppState& state, std::int64_t id, std::string_view image_route) {
    // Exceptions from the fetch, the store or the sanitising stop here and become a local error,
    // so the caller has one kind of failure to handle.
    try {
        // The message is fetched again when it is opened again, not by itself.
        auto fetched = fetch_message_html_blocking(state, id, image_route);
        if (!fetched.ok())
            return with_manual_retry_advice(std::move(fetched.error()),
                                            {"Originalen blev ikke hentet. Tjek din internetforbindelse, og åbn beskeden igen.",
                                             "Serveren beder os vente. Vent lidt, og åbn beskeden igen."});
        return as_json(std::move(fetched));
    } catch (const std::exception& e) {
        return local_error(std::string("hentningen brød sammen: ") + e.what());
    } catch (...) {
        return local_error("hentningen brød sammen: ukendt fejl");
    }
}

}  // namespace lunaro
