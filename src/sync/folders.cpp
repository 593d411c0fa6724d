#include "sync/folders.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/error_model.h"
#include "platform/imap_session.h"

namespace lunaro {

namespace {

bool has_attribute(const ListedName& f, std::string_view attr) {
    const std::string want = ascii_lower(attr);
    return std::any_of(f.attributes.begin(), f.attributes.end(),
                       [&](const std::string& a) { return ascii_lower(a) == want; });
}

struct NameRow {
    const char* role;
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

ServerFolder classify_folder(const ListedName& listed) {
    ServerFolder f;
    f.name = listed.name;
    f.delimiter = listed.delimiter;
    f.selectable = !has_attribute(listed, "\\Noselect");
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
    if (ascii_lower(listed.name) == "inbox") {
        f.role = "inbox";
        f.role_certain = true;
        return f;
    }
    f.role = role_from_name(listed.name);
    f.role_certain = false;
    return f;
}

Result<std::vector<ServerFolder>> list_server_folders(const AccountInfo& account, const LoginCredential& credential) {
    ImapSession session = LUNARO_TRY(open_imap_session(account, credential));
    auto listed = LUNARO_TRY_CTX(session->list("", "*"), "kunne ikke liste postkasser");
    std::vector<ServerFolder> out;
    out.reserve(listed.size());
    for (auto& e : listed) out.push_back(classify_folder(ListedName{std::move(e.name), std::move(e.delimiter), std::move(e.attributes)}));
    (void)session->logout();
    return out;
}

void sort_role_candidates(std::vector<size_t>& candidates, const std::vector<ServerFolder>& folders) {
    std::stable_sort(candidates.begin(), candidates.end(), [&](size_t a, size_t b) {
        const ServerFolder& x = folders[a];
        const ServerFolder& y = folders[b];
        if (x.role_certain != y.role_certain) return x.role_certain;
        return x.name.size() < y.name.size();
    });
}

void dedupe_roles(std::vector<ServerFolder>& folders) {
    for (const char* role : {"sent", "drafts", "trash", "junk", "archive", "all"}) {
        std::vector<size_t> candidates;
        for (size_t i = 0; i < folders.size(); ++i)
            if (folders[i].role == role) candidates.push_back(i);
        if (candidates.size() < 2) continue;
        sort_role_candidates(candidates, folders);
        for (size_t k = 1; k < candidates.size(); ++k) folders[candidates[k]].role = "other";
    }
}

Status save_folder_list(Db& db, const AccountInfo& account, std::vector<ServerFolder>& folders) {
    dedupe_roles(folders);
    auto tx = LUNARO_TRY(Transaction::begin(db));
    {
        auto st = LUNARO_TRY(Stmt::prepare(db, "UPDATE mailboxes SET present = 0 WHERE account_id = ?1"));
        LUNARO_TRY(st.bind_all(account.id));
        LUNARO_TRY(st.run());
    }
    {
        auto st = LUNARO_TRY(Stmt::prepare(
            db,
            "INSERT INTO mailboxes (account_id, name, role, delimiter, selectable, present) VALUES (?1, ?2, ?3, ?4, "
            "?5, 1) ON CONFLICT(account_id, name) DO UPDATE SET role = ?3, delimiter = ?4, selectable = ?5, "
            "present = 1"));
        for (const auto& f : folders) {
            LUNARO_TRY(st.reset());
            LUNARO_TRY(st.bind_all(account.id, f.name, f.role, f.delimiter, f.selectable));
            LUNARO_TRY(st.run());
        }
    }
    {
        auto st = LUNARO_TRY(Stmt::prepare(
            db, "UPDATE mailboxes SET role = 'other' WHERE account_id = ?1 AND role = 'inbox' AND name <> ?2"));
        LUNARO_TRY(st.bind_all(account.id, account.mailbox));
        LUNARO_TRY(st.run());
    }
    {
        auto st = LUNARO_TRY(Stmt::prepare(
            db,
            "INSERT INTO mailboxes (account_id, name, role, selectable, present) VALUES (?1, ?2, 'inbox', 1, 1) ON "
            "CONFLICT(account_id, name) DO UPDATE SET role = 'inbox', present = 1"));
        LUNARO_TRY(st.bind_all(account.id, account.mailbox));
        LUNARO_TRY(st.run());
    }
    return tx.commit();
}

}  // namespace lunaro
