/*
 * Turns the server's LIST answer into the account's mailbox rows and settles what happens to local
 * mail when a folder disappears. Listed names are first classified in memory; names the list left
 * out can then be put to the server by SELECT, and only those it reports as gone count as
 * confirmed. Saving works in one transaction on the `present` column: all rows of the account are
 * marked absent, the listed ones present again, and whatever stays at 0 has vanished. The later
 * steps, dropping confirmed folders and moving the Sent setting, read that column, so they must
 * run after the listing is written.
 */
#include "sync/folders.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/error_model.h"
#include "core/store/shared_sql.h"
#include "platform/imap_session.h"
#include "sync/mailbox_server.h"
#include "sync/session_pool.h"
#include "sync/utf7.h"

namespace lunaro {

namespace {

// Both sides are lowered, so "\NoSelect" and "\NOSELECT" answer alike.
bool has_attribute(const ListedName& f, std::string_view attr) {
    const std::string want = ascii_lower(attr);
    return std::any_of(f.attributes.begin(), f.attributes.end(),
                       [&](const std::string& a) { return ascii_lower(a) == want; });
}

struct NameRow {
    const char* role;
    // Must be lower case: role_from_name lowers only the folder's name before comparing, so an
    // entry with a capital would never match.
    std::vector<std::string_view> names;
};

const std::vector<NameRow>& name_table() {
    static const std::vector<NameRow> table = {
        {"sent", {"sent", "sendt", "sendte", "sent mail", "sent items", "sendt post", "sendte mails", "sent messages"}},
        {"drafts", {"draft", "drafts", "kladde", "kladder", "udkast"}},
        {"trash", {"trash", "deleted", "papirkurv", "slettet post", "deleted items"}},
        {"junk", {"junk", "spam", "bulk mail", "uonsket post", "u\xC3\xB8nsket post"}},
        {"archive", {"arkiv", "archive", "archives"}},
        {"all", {"al post", "all mail"}},
    };
    return table;
}

}  // namespace

// "INBOX.Sent Items" is cut after its last separator to "Sent Items", lowered and found under
// "sent". The whole segment has to match, so "Sent 2020" stays "other", and so does a name ending
// in a separator, whose last segment is empty.
std::string role_from_name(std::string_view name) {
    size_t sep = name.find_last_of("/.\\");
    std::string_view leaf = sep == std::string_view::npos ? name : name.substr(sep + 1);
    if (leaf.empty()) return "other";
    const std::string lower = ascii_lower(leaf);
    for (const auto& row : name_table())
        for (auto n : row.names)
            if (lower == n) return row.role;
    return "other";
}

// Evidence is tried from strongest to weakest: special-use attribute, the name INBOX, then a guess
// from the name. A folder called "Trash" but flagged \Archive therefore gets the role archive.
ServerFolder classify_folder(const ListedName& listed) {
    ServerFolder f;
    f.name = listed.name;
    f.delimiter = listed.delimiter;
    f.selectable = !has_attribute(listed, "\\Noselect");
    // The order decides when a folder carries several of these attributes: with both \Sent and
    // \Archive it becomes sent.
    static const std::array<std::pair<const char*, const char*>, 6> special = {{
        {"\\Sent", "sent"}, {"\\Drafts", "drafts"}, {"\\Trash", "trash"},
        {"\\Junk", "junk"}, {"\\Archive", "archive"}, {"\\All", "all"},
    }};
    for (const auto& [attr, role] : special) {
        if (has_attribute(listed, attr)) {
            f.role = role;
            f.role_certain = true;
            return f;
        }
    }
    // Compares the full name, so "Work/INBOX" is not taken for the inbox; it falls through to the
    // name guess, which knows no inbox role and answers "other".
    if (ascii_lower(listed.name) == "inbox") {
        f.role = "inbox";
        f.role_certain = true;
        return f;
    }
    // Marked uncertain so that a folder with a special-use attribute wins the same role in
    // dedupe_roles, whatever their names.
    f.role = role_from_name(listed.name);
    f.role_certain = false;
    return f;
}

Result<std::vector<ServerFolder>> list_server_folders(ImapConnection& session) {
    auto listed = LUNARO_TRY_CTX(session.list("", "*"), "kunne ikke liste postkasser");
    std::vector<ServerFolder> out;
    out.reserve(listed.size());
    for (auto& e : listed) out.push_back(classify_folder(ListedName{std::move(e.name), std::move(e.delimiter), std::move(e.attributes)}));
    return out;
}

bool lists_inbox(const AccountInfo& account, const std::vector<ServerFolder>& folders) {
    // Every IMAP server has INBOX (a name it matches without regard to case); an account may have
    // another folder configured as its inbox.
    return std::any_of(folders.begin(), folders.end(), [&](const ServerFolder& f) {
        // The configured name is compared byte for byte, unlike INBOX.
        return ascii_lower(f.name) == "inbox" || f.name == account.mailbox;
    });
}

// With A, B and C to check, where A is reported gone and B fails for another reason, the answer is
// {A} and C is never asked.
std::vector<std::string> confirm_gone(RunSession& session, const AccountInfo& account,
                                      const std::vector<ServerFolder>& listed, const std::vector<std::string>& check_gone) {
    std::vector<std::string> gone;
    if (!lists_inbox(account, listed)) return gone;
    for (const auto& name : check_gone) {
        if (std::any_of(listed.begin(), listed.end(), [&](const ServerFolder& f) { return f.name == name; })) continue;
        auto selected = session.select(name);
        // The folder can be selected, so it exists although the list left it out.
        if (selected.ok()) continue;
        if (classify_error(selected.error()) == ErrorClass::MailboxGone) {
            gone.push_back(name);
            continue;
        }
        // A failure of another kind says nothing about this folder, and the session is not used
        // for further questions. Names confirmed before it still count.
        session.retire(selected.error());
        break;
    }
    return gone;
}

Result<std::vector<ServerFolder>> list_server_folders(const AccountInfo& account, const LoginCredential& credential) {
    ImapSession session = LUNARO_TRY(open_imap_session(account, credential));
    // A failed LIST returns here, before the LOGOUT. After a good one the result of LOGOUT is
    // ignored, since the list is already in hand.
    auto out = LUNARO_TRY(list_server_folders(*session));
    (void)session->logout();
    return out;
}

// Does not filter on `present`, so a folder missing since an earlier list is offered for checking
// again until its mail and the moves into it are gone.
Result<std::vector<std::string>> folders_holding_changes(Db& db, int64_t account_id) {
    auto st = LUNARO_TRY(Stmt::prepare(
        db, "SELECT b.name FROM mailboxes b WHERE b.account_id = ?1 AND (EXISTS (SELECT 1 FROM "
            "messages m WHERE m.mailbox_id = b.id) OR EXISTS (SELECT 1 FROM message_ops o WHERE o.target_mailbox_id = "
            "b.id)) ORDER BY b.id"));
    LUNARO_TRY(st.bind(1, account_id));
    std::vector<std::string> out;
    while (LUNARO_TRY(st.step())) out.push_back(LUNARO_TRY(st.get_text(0)));
    return out;
}

namespace {

struct VanishedFolder {
    int64_t id;
    std::string display_name;
    // False for a folder that is kept in the result only because moves are queued into it.
    bool had_mail;
};

// Relies on `present` being up to date for the current list. The WHERE clause reuses the column
// alias had_mail, which SQLite allows.
Result<std::vector<VanishedFolder>> vanished_folders_with_mail(Db& db, int64_t account_id) {
    auto st = LUNARO_TRY(Stmt::prepare(
        db, "SELECT b.id, b.name, EXISTS (SELECT 1 FROM messages m WHERE m.mailbox_id = b.id) AS had_mail FROM "
            "mailboxes b WHERE b.account_id = ?1 AND b.present = 0 AND (had_mail OR EXISTS (SELECT 1 FROM "
            "message_ops o WHERE o.target_mailbox_id = b.id)) ORDER BY b.id"));
    LUNARO_TRY(st.bind(1, account_id));
    std::vector<VanishedFolder> out;
    while (LUNARO_TRY(st.step()))
        out.push_back({LUNARO_TRY(st.get_i64(0)), decode_modified_utf7(LUNARO_TRY(st.get_text(1))),
                       LUNARO_TRY(st.get_i64(2)) != 0});
    return out;
}

// `sql` takes the folder's id as ?1 and no other parameter.
Status run_for_folder(Db& db, std::string_view sql, int64_t folder_id) {
    auto st = LUNARO_TRY(Stmt::prepare(db, sql));
    LUNARO_TRY(st.bind(1, folder_id));
    return st.run();
}

}  // namespace

// Opens no transaction of its own; save_folder_list calls it inside one. If 3 and 9 vanished with
// mail and 7 only as a move target, `confirmed` = {3, 7} clears 3 and 7, leaves 9 untouched and
// answers 1.
Result<size_t> drop_vanished_folders(Db& db, int64_t account_id, const std::vector<int64_t>& confirmed) {
    std::vector<VanishedFolder> gone = LUNARO_TRY(vanished_folders_with_mail(db, account_id));
    std::erase_if(gone, [&](const VanishedFolder& f) {
        return std::find(confirmed.begin(), confirmed.end(), f.id) == confirmed.end();
    });
    const size_t with_mail = static_cast<size_t>(std::count_if(gone.begin(), gone.end(), [](const VanishedFolder& f) { return f.had_mail; }));
    // The folder's own mail first: its operations cannot be carried out any more.
    for (const auto& f : gone) {
        const std::string gone_text =
            std::string(kVanishedFolderPrefix) + f.display_name + std::string(kVanishedFolderSuffix);
        // Has to come before the DELETE: queued operations go with their messages, and there would
        // be nothing left to record.
        LUNARO_TRY(give_up_changes_dropped_with_folder(db, f.id, gone_text, gone_text + ", så "));
        // With the messages go their search entries, attachments, cached files' rows and queued
        // operations; the row and its UIDVALIDITY stay, so a folder that comes back is fetched anew.
        LUNARO_TRY(run_for_folder(db, "DELETE FROM messages WHERE mailbox_id = ?1", f.id));
        LUNARO_TRY(run_for_folder(db, "DELETE FROM expected_arrivals WHERE mailbox_id = ?1", f.id));
        // Reset together with the messages: a last_uid of 500 beside an empty folder would claim
        // mail that is no longer stored.
        LUNARO_TRY(run_for_folder(
            db, "UPDATE mailboxes SET last_uid = 0, history_uid = 0, history_done = 0, remote_total = 0 WHERE id = ?1",
            f.id));
    }
    // Then moves into it from folders still there: their messages show again where they are,
    // but for a move in doubt, which its folder's run settles from what the server did.
    for (const auto& f : gone) LUNARO_TRY(give_up_moves_into(db, f.id, f.display_name));
    return with_mail;
}

Status follow_sent_folder(Db& db, int64_t account_id) {
    // Changes the setting only if its folder has a row with present = 0. The last EXISTS keeps the
    // subselect from writing NULL when no present folder has the role; among several, the lowest
    // id wins.
    auto st = LUNARO_TRY(Stmt::prepare(
        db, "UPDATE accounts SET sent_mailbox = (SELECT b.name FROM mailboxes b WHERE b.account_id = ?1 AND b.present "
            "= 1 AND b.role = 'sent' ORDER BY b.id LIMIT 1) WHERE id = ?1 AND EXISTS (SELECT 1 FROM mailboxes b "
            "WHERE b.account_id = ?1 AND b.present = 0 AND b.name = accounts.sent_mailbox) AND EXISTS (SELECT 1 FROM "
            "mailboxes b WHERE b.account_id = ?1 AND b.present = 1 AND b.role = 'sent')"));
    LUNARO_TRY(st.bind(1, account_id));
    return st.run();
}

// A certain "Sent Messages" comes before a guessed "Sent", and a guessed "Sent" (4 bytes) before a
// guessed "INBOX.Sent" (10). Full ties keep the server's order.
void sort_role_candidates(std::vector<size_t>& candidates, const std::vector<ServerFolder>& folders) {
    std::stable_sort(candidates.begin(), candidates.end(), [&](size_t a, size_t b) {
        const ServerFolder& x = folders[a];
        const ServerFolder& y = folders[b];
        if (x.role_certain != y.role_certain) return x.role_certain;
        return x.name.size() < y.name.size();
    });
}

void dedupe_roles(std::vector<ServerFolder>& folders) {
    // The inbox is left out here because save_folder_list settles it by the account's configured
    // name.
    for (const char* role : {"sent", "drafts", "trash", "junk", "archive", "all"}) {
        std::vector<size_t> candidates;
        for (size_t i = 0; i < folders.size(); ++i)
            if (folders[i].role == role) candidates.push_back(i);
        if (candidates.size() < 2) continue;
        sort_role_candidates(candidates, folders);
        for (size_t k = 1; k < candidates.size(); ++k) folders[candidates[k]].role = "other";
    }
}

Status save_folder_list(Db& db, const AccountInfo& account, std::vector<ServerFolder>& folders,
                        const std::vector<std::string>& confirmed_gone) {
    // A server under load, or a proxy, can answer OK with folders left out: a list without the
    // inbox says nothing about the others.
    if (!lists_inbox(account, folders)) return {};
    dedupe_roles(folders);
    // Any failure below returns before the commit, so a half-written list is never committed.
    auto tx = LUNARO_TRY(Transaction::begin(db));
    int64_t last_row_before = 0;  // rows above it are folders new in this list
    {
        auto st = LUNARO_TRY(Stmt::prepare(db, "SELECT COALESCE(MAX(id), 0) FROM mailboxes"));
        // The aggregate yields a row even on an empty table, where COALESCE makes it 0.
        LUNARO_TRY(st.step());
        last_row_before = LUNARO_TRY(st.get_i64(0));
    }
    // A folder's absence is confirmed only when the server said it does not exist: a list can
    // leave a folder out twice running (or more) while it is still there, and only a confirmed
    // absence lets its mail leave the local copy.
    std::vector<int64_t> confirmed;
    // Must be collected before the UPDATE below clears `present`; it later tells folders missing
    // for the first time from those already missing.
    std::vector<int64_t> present_before;
    {
        auto st = LUNARO_TRY(Stmt::prepare(db, "SELECT id, name, present FROM mailboxes WHERE account_id = ?1"));
        LUNARO_TRY(st.bind(1, account.id));
        while (LUNARO_TRY(st.step())) {
            const int64_t id = LUNARO_TRY(st.get_i64(0));
            const std::string name = LUNARO_TRY(st.get_text(1));
            if (LUNARO_TRY(st.get_i64(2)) != 0) present_before.push_back(id);
            if (std::find(confirmed_gone.begin(), confirmed_gone.end(), name) != confirmed_gone.end())
                confirmed.push_back(id);
        }
    }
    {
        auto st = LUNARO_TRY(Stmt::prepare(db, "UPDATE mailboxes SET present = 0 WHERE account_id = ?1"));
        LUNARO_TRY(st.bind_all(account.id));
        LUNARO_TRY(st.run());
    }
    {
        // The upsert keeps an existing row and its id, so stored messages stay attached and the
        // UID counters are not touched.
        auto st = LUNARO_TRY(Stmt::prepare(
            db,
            "INSERT INTO mailboxes (account_id, name, role, delimiter, selectable, present) VALUES (?1, ?2, ?3, ?4, "
            "?5, 1) ON CONFLICT(account_id, name) DO UPDATE SET role = ?3, delimiter = ?4, selectable = ?5, "
            "present = 1"));
        for (const auto& f : folders) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            LUNARO_TRY(st.reset());
            LUNARO_TRY(st.bind_all(account.id, f.name, f.role, f.delimiter, f.selectable));
            LUNARO_TRY(st.run());
        }
    }
    {
        // With "Support" configured as the inbox, a listed INBOX was classified as inbox too; it
        // becomes "other" here, and the next statement gives the role to "Support".
        auto st = LUNARO_TRY(Stmt::prepare(
            db, "UPDATE mailboxes SET role = 'other' WHERE account_id = ?1 AND role = 'inbox' AND name <> ?2"));
        LUNARO_TRY(st.bind_all(account.id, account.mailbox));
        LUNARO_TRY(st.run());
    }
    {
        // Also creates the row when the list held INBOX but not the configured name, so the
        // account keeps an inbox row.
        auto st = LUNARO_TRY(Stmt::prepare(
            db,
            "INSERT INTO mailboxes (account_id, name, role, selectable, present) VALUES (?1, ?2, 'inbox', 1, 1) ON "
            "CONFLICT(account_id, name) DO UPDATE SET role = 'inbox', present = 1"));
        LUNARO_TRY(st.bind_all(account.id, account.mailbox));
        LUNARO_TRY(st.run());
    }
    // Looked up before the drop, which deletes the mail that had_mail reports. It counts
    // unconfirmed absences too: their mail stays, but a rename may already show as a new folder.
    bool mail_went_missing = false;
    for (const auto& f : LUNARO_TRY(vanished_folders_with_mail(db, account.id)))
        if (f.had_mail && std::find(present_before.begin(), present_before.end(), f.id) != present_before.end())
            mail_went_missing = true;
    // A folder renamed on the server is one that vanished and one that is new: the new folders
    // are fetched, so that the mail the user kept locally stays in the local copy.
    if (LUNARO_TRY(drop_vanished_folders(db, account.id, confirmed)) > 0 || mail_went_missing) {
        // The drop stands left of the || on purpose: in the other order, a true mail_went_missing
        // would skip it. With last_row_before = 12, a renamed folder inserted as 13 is marked,
        // while rows up to 12 keep their setting.
        auto st = LUNARO_TRY(Stmt::prepare(
            db, "UPDATE mailboxes SET sync_wanted = 1 WHERE account_id = ?1 AND id > ?2 AND present = 1 AND selectable = 1"));
        LUNARO_TRY(st.bind_all(account.id, last_row_before));
        LUNARO_TRY(st.run());
    }
    // Runs last because it needs the final roles and `present` values.
    LUNARO_TRY(follow_sent_folder(db, account.id));
    return tx.commit();
}

}  // namespace lunaro
