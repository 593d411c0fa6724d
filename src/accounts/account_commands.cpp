/*
 * Adds and removes mail accounts, keeping the keyring secret and the account's database row in
 * step. Adding saves the secret, reads it back as a credential, tries it against the IMAP server,
 * looks for the Sent folder and then writes the row; a failed trial or a failed write puts the
 * keyring back. Removing checks that neither a sync nor a send is using the account, deletes the
 * row, then the secret, then the pooled sessions. The two public commands wrap bodies that may
 * throw and turn exceptions into command errors. The probe, detection and upsert steps stand alone
 * so that another sign-in path can reuse them.
 */
#include "accounts/account_commands.h"

#include <exception>

#include "sync/folders.h"
#include "core/error_model.h"
#include "platform/imap_session.h"
#include "sync/session_pool.h"

namespace lunaro {

namespace {

// The first of Google's consumer-mail domains: its folders are labels, so no Sent copy is made.
constexpr std::string_view kGoogleMailDomain = "gmail.com";

// Marks failures from before the row is written. Database errors after that point go through
// describe_error alone and stay unmarked.
CommandError setup_error(Error e) {
    CommandError ce = describe_error(std::move(e));
    ce.during_setup = true;
    return ce;
}

CommandError internal_error(const char* what) {
    return CommandError{std::string("intern fejl: ") + what, false, ErrorClass::Unknown, {}};
}

CommandResult<nlohmann::ordered_json> add_account_body(const AppHandle& app, const AddAccountArgs& args) {
    const AppPasswordSource source;

    // A secret already stored under the address (an account being re-added) is put back if the
    // trial login fails, instead of being lost with the new one; one that cannot be read could not
    // be put back, so nothing is changed then.
    std::optional<std::string> previous;
    // An entry that is not found leaves `previous` empty, and the rollbacks below read that as
    // "delete the new secret" rather than "put the old one back".
    if (auto prev = source.read_secret(args.email); prev.ok()) previous = std::move(prev).value();
    else if (!prev.error().is_keyring_not_found())
        return setup_error(std::move(prev).error().context("kunne ikke gemme adgangskoden for " + args.email));

    // Saving comes before the trial because load() below reads from the keyring. The login is
    // therefore tried with exactly what was stored: "abcd efgh" is saved and tested as "abcdefgh".
    if (Status st = source.save(args.email, args.password); !st.ok()) return setup_error(std::move(st).error());

    AccountInfo account;
    // No row exists yet, so this record serves only the trial login and the folder search; the
    // answer is built from the row read back later.
    account.id = 0;
    account.email = args.email;
    account.host = args.host;
    account.port = args.port;
    account.mailbox = args.mailbox;
    account.smtp_host = args.smtp_host;
    account.smtp_port = args.smtp_port;
    account.sent_mailbox.reset();
    account.uidvalidity.reset();
    account.last_uid = 0;
    account.signature.clear();
    account.cred_kind = "app_password";

    auto credential = source.load(args.email, args.email);
    if (!credential.ok()) return setup_error(std::move(credential).error());

    // Rollback results are dropped so that the caller sees the login error, not a keyring error
    // that followed it.
    if (Status probe = probe_imap_account(account, *credential); !probe.ok()) {
        if (previous) (void)source.restore_secret(args.email, *previous);
        else (void)source.remove(args.email);
        return setup_error(std::move(probe).error());
    }

    std::optional<std::string> sent;
    // A failed search does not stop the adding: `sent` stays empty and the account is stored
    // without a Sent folder name, which on a re-add also replaces the earlier name.
    if (auto found = detect_sent_mailbox(account, *credential); found.ok()) sent = std::move(found).value();

    std::optional<AccountInfo> stored;
    {
        // Locked only now, so the network steps above never hold up other database users. The lock
        // covers both the write and the read-back, and ends before the keyring cleanup.
        auto db = app.state().db.lock();
        auto id = upsert_account(*db, args.email, args.host, args.port, args.mailbox, args.smtp_host, args.smtp_port,
                                 sent, "app_password");
        if (!id.ok()) {
            if (previous) (void)source.restore_secret(args.email, *previous);
            else (void)source.remove(args.email);
            return describe_error(std::move(id).error());
        }
        // Read back for the real id and for columns the upsert leaves alone when the address
        // already existed.
        auto loaded = load_account(*db, *id);
        if (!loaded.ok()) return describe_error(std::move(loaded).error());
        if (!loaded->has_value()) return account_vanished_error();
        stored = std::move(**loaded);
    }
    // Must wait until the row names the new kind. Done earlier, a failed re-add would leave an
    // account that still depends on the secret just deleted.
    remove_other_kind_secret(args.email, "app_password");
    return account_to_response(*stored);
}

CommandResult<nlohmann::json> remove_account_body(const AppHandle& app, int64_t account_id) {
    AppState& state = app.state();
    // All three locks are held until the function returns, taken in the order syncing, sends,
    // database. Code that takes more than one of them must keep this order, or two threads can
    // deadlock.
    auto syncing = state.syncing_accounts.lock();
    if (syncing->count(account_id))
        return CommandError{"kontoen synkroniseres lige nu; prøv at fjerne den igen om et øjeblik", false,
                            ErrorClass::Busy, {}};
    // Held until the row is gone: no send of the account begins meanwhile.
    auto sends = state.draft_sends.lock();
    if (sends->accounts.count(account_id))
        return CommandError{"en mail fra kontoen er ved at blive sendt", false, ErrorClass::Busy,
                            "En mail fra kontoen er ved at blive sendt. Vent, til serveren har svaret, og fjern så kontoen."};
    auto db = state.db.lock();
    // Read before the DELETE because the address and kind are needed afterwards to find the
    // secret. An unknown id gives an empty result, the DELETE then matches nothing, and the answer
    // is still null.
    auto loaded = load_account(*db, account_id);
    if (!loaded.ok()) return describe_error(std::move(loaded).error());

    // The row goes first: if the DELETE fails, the account keeps its secret and still works.
    {
        auto st = Stmt::prepare(*db, "DELETE FROM accounts WHERE id = ?1");
        if (!st.ok()) return describe_error(std::move(st).error());
        if (Status b = st->bind_all(account_id); !b.ok()) return describe_error(std::move(b).error());
        if (Status r = st->run(); !r.ok()) return describe_error(std::move(r).error());
    }
    // The kind decides the keyring key, so it must come from the row. The row is already gone
    // here, so a failed secret removal does not turn the command into a failure.
    if (loaded->has_value()) {
        const AccountInfo& a = **loaded;
        (void)credential_source_for(a.cred_kind).remove(a.email);
    }
    return nlohmann::json(nullptr);
}

}  // namespace

// Selecting the folder catches a mistyped mailbox name that a login alone would accept. The logout
// result is ignored because the check has passed by then.
Status probe_imap_account(const AccountInfo& account, const LoginCredential& credential) {
    ImapSession session = LUNARO_TRY(open_imap_session(account, credential));
    LUNARO_TRY_CTX(session->select(account.mailbox), "kunne ikke vælge postkassen " + account.mailbox);
    (void)session->logout();
    return {};
}

Result<std::optional<std::string>> detect_sent_mailbox(const AccountInfo& account, const LoginCredential& credential) {
    // Lower-casing first lets "IMAP.Gmail.com" match. This empty result is a success, distinct
    // from the error returned when the folder listing fails.
    if (ascii_lower(account.host).find(kGoogleMailDomain) != std::string::npos) return std::optional<std::string>();
    auto folders = LUNARO_TRY(list_server_folders(account, credential));
    for (const auto& f : folders)
        if (f.role == "sent") return std::optional<std::string>(f.name);
    return std::optional<std::string>();
}

Result<int64_t> upsert_account(Db& db, const std::string& email, const std::string& host, uint16_t port,
                               const std::string& mailbox, const std::string& smtp_host, uint16_t smtp_port,
                               const std::optional<std::string>& sent_mailbox, const std::string& cred_kind) {
    // One transaction: a step that fails must not leave the row changed and its inbox not.
    auto tx = LUNARO_TRY_CTX(Transaction::begin(db, true), "kunne ikke gemme kontoen");
    {
        // On a known address the row is updated in place, so its id, the rows that refer to it and
        // the columns not listed here survive. Deleting and inserting again would cascade to them.
        auto st = LUNARO_TRY_CTX(
            Stmt::prepare(db,
                          "INSERT INTO accounts (email, host, port, mailbox, smtp_host, smtp_port, sent_mailbox, "
                          "cred_kind) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(email) DO UPDATE SET host = "
                          "?2, port = ?3, mailbox = ?4, smtp_host = ?5, smtp_port = ?6, sent_mailbox = ?7, cred_kind "
                          "= ?8"),
            "kunne ikke gemme kontoen");
        LUNARO_TRY_CTX(st.bind_all(email, host, static_cast<int64_t>(port), mailbox, smtp_host,
                                   static_cast<int64_t>(smtp_port), sent_mailbox, cred_kind),
                       "kunne ikke gemme kontoen");
        LUNARO_TRY_CTX(st.run(), "kunne ikke gemme kontoen");
    }
    int64_t id = 0;
    {
        const char* ctx = "kunne ikke slå kontoen op igen";
        // Looked up by address because SQLite's last insert rowid does not name the row when the
        // conflict branch updated it.
        auto st = LUNARO_TRY_CTX(Stmt::prepare(db, "SELECT id FROM accounts WHERE email = ?1"), ctx);
        LUNARO_TRY_CTX(st.bind_all(email), ctx);
        bool row = LUNARO_TRY_CTX(st.step(), ctx);
        if (!row) return no_row_error().context(ctx);
        id = LUNARO_TRY_CTX(st.get_i64(0), ctx);
    }
    {
        // Demoting comes before promoting so that the account ends with one inbox. Changing the
        // mailbox from "INBOX" to "Post" turns the "INBOX" row into 'other'; with an unchanged
        // name this touches nothing.
        auto st = LUNARO_TRY(Stmt::prepare(
            db, "UPDATE mailboxes SET role = 'other' WHERE account_id = ?1 AND role = 'inbox' AND name <> ?2"));
        LUNARO_TRY(st.bind_all(id, mailbox));
        LUNARO_TRY(st.run());
    }
    {
        // A folder already known under this name is promoted instead of duplicated, and becomes
        // selectable even if it was not before.
        auto st = LUNARO_TRY(Stmt::prepare(
            db,
            "INSERT INTO mailboxes (account_id, name, role, selectable) VALUES (?1, ?2, 'inbox', 1) ON "
            "CONFLICT(account_id, name) DO UPDATE SET role = 'inbox', selectable = 1"));
        LUNARO_TRY(st.bind_all(id, mailbox));
        LUNARO_TRY(st.run());
    }
    LUNARO_TRY_CTX(tx.commit(), "kunne ikke gemme kontoen");
    return id;
}

// For the case where the upsert succeeded but reading the row back found nothing.
CommandError account_vanished_error() {
    return CommandError{"kontoen forsvandt lige efter den blev oprettet", false, ErrorClass::Local, {}};
}

nlohmann::ordered_json account_to_response(const AccountInfo& account) { return to_json(account); }

void remove_other_kind_secret(const std::string& email, const std::string& kept_kind) {
    const CredentialSource& kept = credential_source_for(kept_kind);
    static const AppPasswordSource app_password;
    static const MicrosoftOAuthSource microsoft;
    // The choice follows is_oauth(), so keeping "app_password" deletes the "oauth2:" entry and
    // keeping "oauth2" deletes the plain one. The keys differ, so the kept secret is not touched.
    const CredentialSource& other = kept.is_oauth() ? static_cast<const CredentialSource&>(app_password)
                                                    : static_cast<const CredentialSource&>(microsoft);
    (void)other.remove(email);
}

CommandResult<nlohmann::ordered_json> add_account(const AppHandle& app, const AddAccountArgs& args) {
    try {
        return add_account_body(app, args);
    } catch (const std::exception& e) {
        return internal_error(e.what());
    } catch (...) {
        return internal_error("ukendt undtagelse");
    }
}

CommandResult<nlohmann::json> remove_account(const AppHandle& app, int64_t account_id) {
    try {
        // The body has returned and released its locks before the sessions are discarded.
        auto r = remove_account_body(app, account_id);
        // Its kept sessions go with it, logged out off the event loop; a failed removal keeps them.
        if (r.ok()) SessionPool::shared().discard_later(account_id);
        return r;
    } catch (const std::exception& e) {
        return internal_error(e.what());
    } catch (...) {
        return internal_error("ukendt undtagelse");
    }
}

}  // namespace lunaro
