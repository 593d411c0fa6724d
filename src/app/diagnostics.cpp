/*
 * Builds a plain-text report in Danish by walking the database account by account, and writes it
 * to a file the user picked. The save command checks the path, builds the report under the
 * database lock, then writes after the lock is let go. Stored error texts and the database path
 * pass through the masking functions before they are appended, while user-made folders appear just
 * as sums. Most read failures turn into a line, a zero or a left-out section, so a damaged
 * database still gives a report.
 */
#include "app/diagnostics.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include <charconv>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include "core/store/accounts.h"
#include "base/unicode.h"
#include "reading/mailbox_list.h"
#include "sync/folders.h"
#include "sync/utf7.h"

namespace lunaro {

namespace {

std::string num(int64_t v) {
    // The longest value, the smallest int64_t, takes 20 characters with its sign, so the
    // conversion cannot run out of room and its error code needs no check.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// One decimal and the Danish decimal comma, as the page writes sizes, whatever the process
// locale says.
std::string mebibytes(uint64_t bytes) {
    // Even the largest uint64_t gives 14 digits before the decimal point here. As an example,
    // 1572864 bytes become "1.5" and then "1,5".
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(bytes) / 1048576.0, std::chars_format::fixed, 1);
    std::string out(buf, r.ptr);
    for (char& c : out)
        if (c == '.') c = ',';
    return out;
}

// Bytes from 0x80 up count as part of the address, so a UTF-8 letter is taken whole and the mask
// cannot cut a sequence in half.
bool is_local_char(unsigned char c) {
    if (c >= 0x80) return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+/=?^_`{|}~.-").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_domain_char(unsigned char c) {
    return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
}

std::string mask_addresses(std::string_view text) {
    std::string out;
    // Everything before this index is already in the output. The scan to the left stops here, so
    // text that was masked or copied is not taken a second time.
    size_t copied = 0;
    size_t pos = 0;
    while ((pos = text.find('@', pos)) != std::string_view::npos) {
        size_t b = pos;
        while (b > copied && is_local_char(static_cast<unsigned char>(text[b - 1]))) --b;
        size_t e = pos + 1;
        while (e < text.size() && is_domain_char(static_cast<unsigned char>(text[e]))) ++e;
        while (e > pos + 1 && text[e - 1] == '.') --e;  // a full stop after the address
        // Both sides must have at least one character. A lone '@' stays in the text, and the
        // search steps past it so that the loop moves on.
        if (b < pos && e > pos + 1) {
            out.append(text.substr(copied, b - copied));
            out += "<adresse>";
            copied = e;
            pos = e;
        } else {
            ++pos;
        }
    }
    out.append(text.substr(copied));
    return out;
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
    // An empty search string matches at every position, so the loop would not end.
    if (what.empty()) return;
    size_t pos = 0;
    while ((pos = s.find(what, pos)) != std::string::npos) {
        s.replace(pos, what.size(), with);
        // Continues after the inserted text. Without this, replacing "mappe" with "<mappe>" would
        // find its own result again and grow the string without end.
        pos += with.size();
    }
}

// Collects operations with five or more attempts still in message_ops, together with those in
// given_up_ops. UNION ALL keeps equal rows, which the count for each text depends on; the most
// frequent text comes first.
Result<std::vector<std::pair<std::string, int64_t>>> given_up_rows(Db& db, int64_t account_id) {
    static constexpr std::string_view kSql =
        "SELECT last_error, COUNT(*)\n"
        "         FROM (SELECT o.last_error FROM message_ops o JOIN messages m ON m.id = o.message_id\n"
        "               WHERE m.account_id = ?1 AND o.attempts >= 5\n"
        "               UNION ALL SELECT last_error FROM given_up_ops WHERE account_id = ?1)\n"
        "         GROUP BY last_error\n"
        "         ORDER BY COUNT(*) DESC";
    auto st = LUNARO_TRY(Stmt::prepare(db, kSql));
    LUNARO_TRY(st.bind(1, account_id));
    std::vector<std::pair<std::string, int64_t>> rows;
    while (LUNARO_TRY(st.step())) {
        std::string text = LUNARO_TRY(st.get_text(0));
        int64_t count = LUNARO_TRY(st.get_i64(1));
        rows.emplace_back(std::move(text), count);
    }
    return rows;
}

// Best effort: on a failed query or step the names read so far are returned, and
// mask_given_up_text then falls back to cutting at ": ". A name that decodes differently is listed
// in both forms, such as "år" and "&AOU-r", because a stored text may hold either.
std::vector<std::string> folder_names(Db& db, int64_t account_id) {
    std::vector<std::string> names;
    auto st = Stmt::prepare(db, "SELECT name FROM mailboxes WHERE account_id = ?1");
    if (!st.ok() || !st->bind(1, account_id).ok()) return names;
    while (true) {
        auto row = st->step();
        if (!row.ok() || !*row) break;
        auto name = st->get_text(0);
        if (!name.ok()) continue;
        // The texts shown to the user name folders as the folder list does.
        std::string shown = decode_modified_utf7(*name);
        if (shown != *name) names.push_back(std::move(shown));
        names.push_back(std::move(*name));
    }
    return names;
}

// On failure the pair is empty and `ok` is false, so the caller must look at `ok` before using the
// row.
std::pair<std::string, int64_t> read_state_count_row(const Stmt& st, bool& ok) {
    auto state = st.get_text(0);
    auto count = st.get_i64(1);
    ok = state.ok() && count.ok();
    if (!ok) return {};
    return {std::move(*state), *count};
}

// A state set in override_state wins over the computed one, so a corrected card is counted under
// its corrected state. One unreadable row fails the whole list, and the report then leaves the
// section out.
Result<std::vector<std::pair<std::string, int64_t>>> focus_state_rows(Db& db) {
    auto st = LUNARO_TRY(Stmt::prepare(db,
                                       "SELECT COALESCE(override_state, state), COUNT(*)\n"
                                       "         FROM focus_items GROUP BY COALESCE(override_state, state) ORDER BY 1"));
    std::vector<std::pair<std::string, int64_t>> rows;
    while (LUNARO_TRY(st.step())) {
        bool ok = false;
        auto row = read_state_count_row(st, ok);
        if (!ok) return Error::message("kunne ikke læse en Fokus-række");
        rows.push_back(std::move(row));
    }
    return rows;
}

// Expects a query with a single number in its first column. Any failure gives 0, so a zero in the
// report can also mean that the table could not be read.
int64_t single_count(Db& db, std::string_view sql) {
    auto st = Stmt::prepare(db, sql);
    if (!st.ok()) return 0;
    auto row = st->step();
    if (!row.ok() || !*row) return 0;
    auto v = st->get_i64(0);
    return v.ok() ? *v : 0;
}

std::string error_text(const Error& e) { return e.text; }

// Folders with these roles get a line each, labelled with the role and not the folder's name. The
// rest are summed, which keeps names chosen by the user out of the report.
bool is_special_role(std::string_view r) {
    return r == "inbox" || r == "drafts" || r == "sent" || r == "archive" || r == "junk" || r == "trash" || r == "all";
}

// Decided when the program is compiled, so it tells what the program was built for: a 32-bit build
// on a 64-bit x86 machine answers "x86".
const char* system_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#elif defined(__powerpc64__)
    return "powerpc64";
#else
    return "unknown";
#endif
}

}  // namespace

std::string read_given_up_row(std::string_view last_error, int64_t count) {
    // The two escaped bytes are the multiplication sign in UTF-8; the space after them also ends
    // the hex escape.
    return num(count) + "\xC3\x97 " + std::string(last_error);
}

std::string mask_user_name(std::string_view path_in, std::string_view home) {
    std::string path = unicode::repair_utf8(path_in);
    static constexpr std::string_view kUsers = "\\Users\\";
    // Handles a Windows-style path: "C:\Users\x\db" becomes "C:\Users\<bruger>\db". The result
    // still goes through the home directory checks below.
    if (size_t at = path.find(kUsers); at != std::string::npos) {
        std::string before = path.substr(0, at);
        std::string rest = path.substr(at + kUsers.size());
        size_t bs = rest.find('\\');
        if (bs != std::string::npos) path = before + "\\Users\\<bruger>\\" + rest.substr(bs + 1);
        else path = before + "\\Users\\<bruger>";
    }
    // On Linux the login name stands in the home directory.
    static constexpr std::string_view kMasked = "/home/<bruger>";
    while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
    // A home of "/" is left out, as it would otherwise match paths that have nothing to do with
    // the user. The character after the match must be '/' or the end, so home "/srv/ab" does not
    // match "/srv/abc/x". A home elsewhere is also written as "/home/<bruger>".
    if (home.size() > 1 && path.compare(0, home.size(), home) == 0 &&
        (path.size() == home.size() || path[home.size()] == '/')) {
        return std::string(kMasked) + path.substr(home.size());
    }
    static constexpr std::string_view kHome = "/home/";
    // Catches another user's home, or an unset $HOME: "/home/x/db" becomes "/home/<bruger>/db". A
    // bare "/home/" has no name to hide and stays as it is.
    if (path.compare(0, kHome.size(), kHome) == 0 && path.size() > kHome.size()) {
        size_t slash = path.find('/', kHome.size());
        return std::string(kMasked) + (slash == std::string::npos ? std::string() : path.substr(slash));
    }
    return path;
}

std::string mask_user_name(std::string_view path, std::string_view home, std::string_view login) {
    std::string masked = mask_user_name(path, home);
    // An empty login would equal the empty component before the leading slash and put a mask
    // there.
    if (login.empty()) return masked;
    // A data folder outside the home directory may still name the user: any component that is
    // exactly the login name.
    std::string out;
    // Compares whole components: with login "ab", "/srv/ab/ab2/db" becomes "/srv/<bruger>/ab2/db".
    // Empty components are copied too, so double and trailing slashes survive.
    size_t start = 0;
    for (;;) {
        size_t slash = masked.find('/', start);
        std::string_view part = std::string_view(masked).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        out += part == login ? std::string_view("<bruger>") : part;
        if (slash == std::string::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

std::string mask_user_name(std::string_view path) {
    const char* home = std::getenv("HOME");
    std::string login;
    // The reentrant lookup: the report is built on a pool thread.
    passwd entry{};
    passwd* pw = nullptr;
    // The strings in `entry` point into this buffer, so the login name is copied out while it is
    // alive. If the lookup fails or finds no entry, `login` stays empty and just the home
    // directory rules apply.
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &pw) == 0 && pw && pw->pw_name) login = pw->pw_name;
    return mask_user_name(path, home ? std::string_view(home) : std::string_view(), login);
}

std::string mask_given_up_text(std::string_view text_in, const std::vector<std::string>& folder_names) {
    std::string text(text_in);
    for (std::string_view prefix : {std::string_view("kunne ikke flytte til "), std::string_view("kunne ikke kopiere til ")}) {
        if (text.compare(0, prefix.size(), prefix) != 0) continue;
        std::string_view rest = std::string_view(text).substr(prefix.size());
        // The folder is the longest known name followed by ": "; else the text up to ": ".
        std::string folder;
        // With the names "Arkiv" and "Arkiv: 2020", the text "Arkiv: 2020: afvist" matches both,
        // and the longer one must win or " 2020" would be left standing. The length test also
        // skips empty names.
        for (const auto& n : folder_names) {
            if (n.size() <= folder.size() || rest.compare(0, n.size(), n) != 0) continue;
            if (rest.size() == n.size() || rest.substr(n.size(), 2) == ": ") folder = n;
        }
        // Without a ": " the find gives npos and the whole rest is taken as the folder.
        if (folder.empty()) folder = std::string(rest.substr(0, rest.find(": ")));
        // Names shorter than three bytes are not searched for in the tail, where they would hit
        // inside ordinary words.
        std::string tail(rest.substr(folder.size()));
        // The server's own text may quote the folder again.
        if (folder.size() >= 3) replace_all(tail, folder, "<mappe>");
        text = std::string(prefix) + "<mappe>" + tail;
        break;
    }
    // The strict length test ensures that prefix and suffix do not overlap and that there is a
    // name between them to replace.
    if (text.starts_with(kVanishedFolderPrefix) && text.ends_with(kVanishedFolderSuffix) &&
        text.size() > kVanishedFolderPrefix.size() + kVanishedFolderSuffix.size())
        text = std::string(kVanishedFolderPrefix) + "<mappe>" + std::string(kVanishedFolderSuffix);
    // Addresses come last: a folder named like an address would no longer match its known name if
    // it were masked first.
    return mask_addresses(text);
}

std::string build_diagnostics_report(Db& db, const std::filesystem::path& db_path, std::string_view version) {
    std::string r;
    auto line = [&r](std::string_view s) {
        r += s;
        r += '\n';
    };
    line("Lunaro-diagnose");
    line("==============");
    line("");
    line("Version:   " + std::string(version));
    line(std::string("System:    linux ") + system_arch());
    line("Database:  " + mask_user_name(db_path.string()));
    // With an error code the size query does not throw; a file that cannot be measured is shown as
    // "0,0 MB".
    std::error_code ec;
    uint64_t size = std::filesystem::file_size(db_path, ec);
    if (ec) size = 0;
    line("Størrelse: " + mebibytes(size) + " MB");
    line("");

    auto accounts = load_accounts(db);
    if (!accounts.ok()) {
        line("Konti kunne ikke læses: " + error_text(accounts.error()));
        return r;
    }
    line("Konti: " + num(static_cast<int64_t>(accounts->size())));
    // A running number in list order, standing in for the address; it is not the account's id in
    // the database.
    int64_t number = 0;
    for (const auto& a : *accounts) {
        ++number;
        line("");
        size_t at = a.email.rfind('@');
        std::string domain = at == std::string::npos ? a.email : a.email.substr(at + 1);
        line("  Konto " + num(number) + " (" + domain + ")");
        line("    IMAP: " + a.host + ":" + num(a.port));
        line("    SMTP: " + a.smtp_host + ":" + num(a.smtp_port));
        line(std::string("    Sendt-mappe fundet: ") + (a.sent_mailbox ? "ja" : "nej"));
        line(std::string("    Signatur sat: ") + (a.signature.empty() ? "nej" : "ja"));

        auto folders = load_mailbox_list(db, a.id);
        if (!folders.ok()) {
            line("    Mapper kunne ikke læses: " + error_text(folders.error()));
        } else {
            int64_t synced = 0;
            for (const auto& f : *folders) synced += f.synced ? 1 : 0;
            line("    Mapper: " + num(static_cast<int64_t>(folders->size())) + " i alt, " + num(synced) + " hentet");
            int64_t own = 0, own_total = 0, own_remote = 0;
            // Folders not yet synced count in the total above but are skipped here. Two own
            // folders holding 10 of 20 and 5 of 5 messages give "2 egne mapper: 15 lokalt af 25".
            for (const auto& f : *folders) {
                if (!f.synced) continue;
                if (is_special_role(f.role)) {
                    line("      " + f.role + ": " + num(f.total) + " lokalt af " + num(f.remote_total) + " på serveren" +
                         (f.history_done ? "" : " — henter stadig historik"));
                } else {
                    ++own;
                    own_total += f.total;
                    own_remote += f.remote_total;
                }
            }
            if (own > 0)
                line("      " + num(own) + " egne mapper: " + num(own_total) + " lokalt af " + num(own_remote) +
                     " på serveren");
        }

        auto given_up = given_up_rows(db, a.id);
        if (!given_up.ok()) {
            line("    Outboxen kunne ikke læses: " + error_text(given_up.error()));
        } else if (!given_up->empty()) {
            // Read just when there is something to mask. The rows were grouped before masking, so
            // two of them can end up with the same text when only their folder names differed.
            auto names = folder_names(db, a.id);
            line("    Handlinger, der gav op: " + num(static_cast<int64_t>(given_up->size())));
            for (const auto& [text, count] : *given_up) line("      " + read_given_up_row(mask_given_up_text(text, names), count));
        }
    }

    auto states = focus_state_rows(db);
    if (states.ok() && !states->empty()) {
        line("");
        line("Fokus:");
        for (const auto& [state, count] : *states) line("  " + state + ": " + num(count));
        line("  rettede kort: " + num(single_count(db, "SELECT COUNT(*) FROM focus_items WHERE override_state IS NOT NULL")));
        line("  feedback i kø: " + num(single_count(db, "SELECT COUNT(*) FROM focus_feedback_outbox")));
    }
    line("");
    line("Rapporten indeholder ingen mailadresser, emner, afsendere eller adgangskoder.");
    return r;
}

namespace {

// A write may take fewer bytes than asked, so the loop drops what was written and goes on with the
// rest; an interrupted call is repeated. The descriptor stays open for the caller, and empty data
// succeeds at once.
Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error_from_errno(errno);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace

JsonResult save_diagnostics_command(AppState& state, const std::string& path) {
    // Only where the user chose in the save dialog: a call of the page's never writes elsewhere.
    if (!state.picked_paths.picked(PickKind::Write, path)) return unpicked_path_error(PickKind::Write, path);
    std::string report;
    {
        // The lock lives until the end of this block, and the report is a string of its own, so
        // nothing from the database is needed during the write.
        auto db = state.db.lock();
        report = build_diagnostics_report(*db, state.db_path, app_version_text());
    }
    const SaveOutcome saved =
        state.picked_paths.save(path, SaveWay::KeepMode, [&](int fd) { return write_all(fd, report); });
    // The pick is judged again by the save itself, since time has passed while the report was
    // built. Both refusals are handled before the write status is read.
    if (saved.not_picked) return unpicked_path_error(PickKind::Write, path);
    if (saved.not_regular) return not_a_file_save_error(path);
    if (!saved.written.ok()) {
        CommandError e;
        e.detail = "kunne ikke skrive " + path + ": " + saved.written.error().text;
        e.cls = ErrorClass::Local;
        return e;
    }
    return nlohmann::ordered_json(nullptr);
}

}  // namespace lunaro
