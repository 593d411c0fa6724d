/*
 * Hands out mail attachments by id, from the cache where the recorded row and the file on disk
 * agree, otherwise over IMAP. fetch_or_cache_attachment carries the work: row lookup, part fetch,
 * decoding, classification by content, then a temporary file renamed into the folder. One command
 * answers with the resulting entry as JSON, the other copies the file to a destination the user
 * picked. The database lock is dropped during the network fetch, so the attachment's source row is
 * read again afterwards and must equal the first reading before a file or row is written.
 */
#include "reading/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "base/unicode.h"
#include "platform/digest.h"
#include "platform/imap_fetch.h"
#include "platform/imap_session.h"
#include "platform/mime.h"
#include "reading/attachment_cache.h"
#include "sync/html_body.h"
#include "sync/server_removals.h"

namespace lunaro {

namespace fs = std::filesystem;

namespace {

CommandError local_error(std::string detail) {
    CommandError e;
    e.detail = std::move(detail);
    e.cls = ErrorClass::Local;
    return e;
}

CommandError attachment_missing_error() { return local_error("vedhæftningen findes ikke"); }
CommandError account_gone_error() { return local_error("kontoen findes ikke længere"); }

// Classed Local because the path comes from the stored attachment row; the two Protocol errors
// below concern what the server sent.
Error invalid_part_path_error(std::string_view path) {
    return Error::classified(ErrorClass::Local, "ugyldig delsti " + std::string(path));
}
Error part_without_data_error(std::string_view path) {
    return Error::classified(ErrorClass::Protocol, "serveren sendte ingen data for del " + std::string(path));
}
Error attachment_read_error() { return Error::classified(ErrorClass::Protocol, "kunne ikke læse vedhæftningen"); }

// A clock set before 1970 gives 0, so accessed_at is never negative.
std::int64_t now_millis() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// Used for the temporary file's name, where milliseconds would let two quick writes of one
// attachment collide more easily.
std::int64_t now_nanos() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ns < 0 ? 0 : static_cast<std::int64_t>(ns);
}

template <std::size_t N>
bool accepted(const std::array<std::string_view, N>& list, std::string_view value) {
    // A missing type or extension must not pass, whatever the list holds.
    if (value.empty()) return false;
    for (std::string_view v : list)
        if (v == value) return true;
    return false;
}

// The extension in lower case, from the last path component: "a/Foto.PNG" and "Foto.PNG/" both
// give "png", "x.tar.gz" gives "gz". Names such as ".png" (a leading dot alone) and "foto." have
// none, and neither does an extension that is not valid UTF-8.
std::optional<std::string> extension_of(std::string_view filename) {
    while (!filename.empty() && filename.back() == '/') filename.remove_suffix(1);
    std::size_t slash = filename.rfind('/');
    std::string_view name = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string_view ext = name.substr(dot + 1);
    if (ext.empty() || !unicode::is_valid_utf8(ext)) return std::nullopt;
    return ascii_lower(ext);
}

// Reads what is needed to find the part on the server. The inner joins mean an attachment whose
// message or mailbox row is gone counts as not found, which is an empty optional and not an error.
// Callers compare two readings with == to learn whether the id still names the same thing.
Result<std::optional<AttachmentSource>> load_attachment_source(Db& db, std::int64_t id) {
    auto st = LUNARO_TRY(Stmt::prepare(db,
                                       "SELECT m.account_id, b.name, m.uid, a.path, a.mime_header,\n"
                                       "a.filename, a.mime, m.size, b.uidvalidity\n"
                                       "FROM attachments a\n"
                                       "JOIN messages m ON m.id = a.message_id\n"
                                       "JOIN mailboxes b ON b.id = m.mailbox_id\n"
                                       "WHERE a.id = ?1"));
    LUNARO_TRY(st.bind(1, id));
    if (!LUNARO_TRY(st.step())) return std::optional<AttachmentSource>();
    AttachmentSource s;
    s.account_id = LUNARO_TRY(st.get_i64(0));
    s.mailbox_name = LUNARO_TRY(st.get_text(1));
    s.uid = static_cast<std::uint32_t>(LUNARO_TRY(st.get_i64(2)));
    s.part_path = LUNARO_TRY(st.get_text(3));
    s.mime_header = LUNARO_TRY(st.get_text(4));
    s.filename = LUNARO_TRY(st.get_text(5));
    s.mime = LUNARO_TRY(st.get_text(6));
    const std::int64_t size = LUNARO_TRY(st.get_i64(7));
    // A negative size is clamped before the cast: -1 would turn into the largest 64-bit number,
    // and this value becomes the cap on what the server may send.
    s.message_size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
    // NULL leaves the value unset, and fetch_attachment_part then skips its check for a replaced
    // folder.
    if (auto v = LUNARO_TRY(st.get_opt_i64(8))) s.uidvalidity = static_cast<std::uint32_t>(*v);
    return std::optional<AttachmentSource>(std::move(s));
}

// write may take fewer bytes than offered: if 4 of 10 are taken, the view shrinks to the remaining
// 6 and the loop goes on. An interrupted call is repeated; another error ends the write with part
// of the data possibly in the file, so the caller has to discard it.
Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error_from_errno(errno);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The whole of the open file `in` into `out`; the number of bytes copied.
Status copy_into(int in, int out, std::uint64_t& copied) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error_from_errno(errno);
        }
        if (n == 0) return {};
        LUNARO_TRY(write_all(out, std::string_view(buf, static_cast<std::size_t>(n))));
        // Counted after the chunk is written in full, so a chunk that failed halfway is not
        // included.
        copied += static_cast<std::uint64_t>(n);
    }
}

}  // namespace

nlohmann::ordered_json to_json(const AttachmentInfo& a) {
    nlohmann::ordered_json j;
    j["id"] = a.id;
    // Names stored before format characters were dropped at parse time are shown without them.
    j["filename"] = unicode::remove_invisible_format_chars(a.filename);
    j["mime"] = a.mime;
    j["size"] = a.size;
    return j;
}

nlohmann::ordered_json to_json(const CachedAttachment& c) {
    nlohmann::ordered_json j;
    j["path"] = c.path;
    j["bytes"] = c.bytes;
    j["mime"] = c.mime;
    j["previewable"] = c.previewable;
    return j;
}

// A preview needs three things to agree: the leading kind found in the bytes, the declared type
// and the file name's extension. Bytes of an image kind in a file named "x.txt" get the neutral
// class unless that kind lists "txt". The type and extension answered come from the kind's own
// table, never from the mail, so no text of the sender's reaches the cached file's name.
AttachmentClass classify_attachment_bytes(std::string_view data, std::string_view declared_mime,
                                          std::string_view filename) {
    const AttachmentClass neutral{"application/octet-stream", "bin", false};
    if (const PreviewImageKind* found = preview_kind_of_bytes(data)) {
        const PreviewImageKind& kind = *found;
        // Parameters are cut off first, so "Image/PNG; name=a" is compared as "image/png". Without
        // a semicolon find gives npos and the whole type is kept.
        std::string_view type = declared_mime.substr(0, declared_mime.find(';'));
        std::string declared = ascii_lower(unicode::trim_white_space(unicode::repair_utf8(type)));
        if (!accepted(kind.declared_types, declared)) return neutral;
        std::optional<std::string> ext = extension_of(filename);
        if (!ext || !accepted(kind.extensions, *ext)) return neutral;
        return {std::string(kind.stored_type), std::string(kind.stored_extension), true};
    }
    return neutral;
}

// Splits a dotted path into numbers: "1.2" gives {1, 2}, and "+3" gives {3} since one leading plus
// is allowed. An empty piece is an error, so "", "1..2" and "1." are all refused.
Result<std::vector<std::uint32_t>> parse_part_path(std::string_view path) {
    std::vector<std::uint32_t> numbers;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = path.find('.', start);
        std::string_view piece = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
        if (piece.empty()) return invalid_part_path_error(path);
        std::uint64_t value = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') return invalid_part_path_error(path);
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            // Checked after each digit: value is then at most 0xFFFFFFFF before the next
            // multiplication by ten, so the 64-bit sum cannot wrap and slip past the limit.
            if (value > 0xFFFFFFFFull) return invalid_part_path_error(path);
        }
        numbers.push_back(static_cast<std::uint32_t>(value));
        if (dot == std::string_view::npos) break;
        // After a trailing dot start equals the path's length; substr still accepts that and gives
        // an empty piece, which the next round refuses.
        start = dot + 1;
    }
    return numbers;
}

// Rebuilds a small MIME entity so that the parser can undo the transfer encoding. The added line
// break is the blank line between header and body, which relies on a non-empty stored header
// ending in a line break of its own.
Result<std::string> decode_attachment_part(std::string_view mime_header, std::string_view raw) {
    std::string entity;
    entity.reserve(mime_header.size() + 2 + raw.size());
    entity.append(mime_header);
    entity.append("\r\n");
    entity.append(raw);
    std::optional<mime::DecodedPart> part = mime::decode_top_part(entity);
    if (!part) return attachment_read_error();
    // A container has no single decoded body, so its bytes are answered as they came.
    if (part->kind == mime::DecodedPart::Kind::Container) return std::string(raw);
    return std::move(part->data);
}

// Selects the mailbox, fetches one body section of one message and decodes it. When the folder
// turns out to be replaced, the result is a success with an empty string, so a caller that passes
// folder_replaced must look at it before using the data. With a null pointer or no recorded
// uidvalidity that check is left out.
Result<std::string> fetch_attachment_part(const AccountInfo& account, const LoginCredential& credential,
                                          const std::string& mailbox_name, std::uint32_t uid,
                                          const std::string& part_path, const std::string& mime_header,
                                          std::uint64_t message_size, std::optional<std::uint32_t> uidvalidity,
                                          bool* folder_replaced) {
    // The section is built from the parsed numbers: a stored path never becomes IMAP syntax.
    std::vector<std::uint32_t> numbers = LUNARO_TRY(parse_part_path(part_path));
    ImapSession session = LUNARO_TRY(open_imap_session(account, credential));
    auto sel = session->select(mailbox_name);
    if (!sel.ok()) return std::move(sel).error().context("kunne ikke vælge postkassen " + mailbox_name);
    // A folder made anew under the same name numbers other messages with the same UIDs.
    if (folder_replaced && uidvalidity && sel->uidvalidity != uidvalidity) {
        *folder_replaced = true;
        (void)session->logout();
        return std::string();
    }
    const FetchSection section = FetchSection::of_part(numbers);
    FetchItems items;
    // A peek leaves the message's seen flag alone: fetching an attachment does not mark the mail
    // as read.
    items.body_peek(section);
    // A part is not expected to be larger than the message it belongs to, so the recorded message
    // size serves as the bound.
    session->set_literal_cap(message_size);
    FetchBatch batch = LUNARO_TRY_CTX(uid_fetch_one(*session, uid, items), "kunne ikke hente del " + part_path);
    // No answer for the UID at all means the message is gone, and the caller may then remove the
    // local message. An answer that lacks the section is a protocol error instead, which must not
    // lead to a removal.
    if (!has_answer_for(batch, uid)) return message_gone_error();
    const auto* answer =
        answer_for(batch, uid, [&](const mailimap_msg_att* att) { return section_of(att, section).has_value(); });
    if (!answer) return part_without_data_error(part_path);
    // Copied into a string of its own, since the answer belongs to the batch.
    std::string raw(*section_of(answer, section));
    (void)session->logout();
    return decode_attachment_part(mime_header, raw);
}

namespace {

// The attachment's decoded bytes at its final name in `folder`, written through a temporary file
// (0600) beside it and renamed, all through the folder's descriptor. A failed step removes the
// temporary file at once; the error names the attachment, or the final file it could not take
// the place of.
Result<fs::path> place_attachment_file(AttachmentFolder& folder, std::int64_t attachment_id, std::string_view filename,
                                       const AttachmentClass& cls, std::string_view data) {
    // Comes before the descriptor is read: a folder made again is also reopened, and a descriptor
    // taken earlier would still refer to the removed one.
    LUNARO_TRY(reopen_if_removed(folder));
    const int dir = folder.fd.get();
    const std::string id = std::to_string(attachment_id);
    // Attachment 42 of class "png" becomes "vedhaeftning-42.png". Both names must keep the forms
    // is_attachment_file_name knows, or housekeeping would never delete them.
    const std::string final_name = "vedhaeftning-" + id + "." + cls.extension;
    const std::string temp_name = ".vedhaeftning-" + id + "-" + std::to_string(now_nanos()) + ".tmp";
    const fs::path final_path = folder.path / final_name;
    // The error number arrives as an argument because the unlink in here may overwrite errno.
    auto failed = [&](int err, const std::string& context) {
        (void)::unlinkat(dir, temp_name.c_str(), 0);
        return io_error_from_errno(err).context(context);
    };
    const std::string shown = unicode::remove_invisible_format_chars(unicode::repair_utf8(filename));
    const std::string write_context = shown.empty() ? "kunne ikke skrive vedhæftningen" : "kunne ikke skrive vedhæftningen " + shown;

    // O_EXCL makes an existing file or link of that name an error instead of something to write
    // into.
    const int fd = ::openat(dir, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return io_error_from_errno(errno).context(write_context);
    Status st = write_all(fd, data);
    // Close can report a write error that was held back until then, so it counts as a failed
    // write; an earlier error is kept in preference to it.
    if (::close(fd) != 0 && st.ok()) st = io_error_from_errno(errno);
    if (!st.ok()) {
        (void)::unlinkat(dir, temp_name.c_str(), 0);
        return std::move(st).error().context(write_context);
    }
    // Whatever stands at the final name goes first: a link there is removed, not followed; a
    // folder is not removed as a file.
    struct stat sb;
    // If nothing stands there, fstatat fails and the rename follows directly. A folder makes
    // unlinkat fail, which ends the placement with the old entry untouched and the temporary file
    // removed.
    if (::fstatat(dir, final_name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && ::unlinkat(dir, final_name.c_str(), 0) != 0)
        return failed(errno, "kunne ikke erstatte " + final_path.string());
    // Both names are in the same folder, so the rename shows the complete file at once; a reader
    // finds either no file or a whole one.
    if (::renameat(dir, temp_name.c_str(), dir, final_name.c_str()) != 0)
        return failed(errno, "kunne ikke færdiggøre " + final_path.string());
    return final_path;
}

// Where the cache folder cannot be used: the file is written to this run's own folder and
// answered, with no row and no eviction, so the next request fetches it again.
Result<CachedAttachment> write_uncached_attachment_file(AttachmentFolder& folder, std::int64_t attachment_id,
                                                        std::string_view filename, std::string_view declared_mime,
                                                        std::string_view data) {
    const AttachmentClass cls = classify_attachment_bytes(data, declared_mime, filename);
    const fs::path written = LUNARO_TRY(place_attachment_file(folder, attachment_id, filename, cls, data));
    return CachedAttachment{unicode::repair_utf8(written.string()), data.size(), cls.mime, cls.previewable};
}

}  // namespace

// The file is put in place before the row is written. If a later step fails, the worst left behind
// is a file without a row, which eviction deletes, or one whose old row no longer matches its
// hash, which the next request rejects. The caller holds the database lock throughout.
Result<CachedAttachment> write_attachment_cache_file(Db& db, AttachmentFolder& folder, std::int64_t attachment_id,
                                                     std::string_view filename, std::string_view declared_mime,
                                                     std::string_view data) {
    AttachmentClass cls = classify_attachment_bytes(data, declared_mime, filename);
    const fs::path final_path = LUNARO_TRY(place_attachment_file(folder, attachment_id, filename, cls, data));

    // Read before the upsert overwrites it. The class can differ between two fetches, so
    // "vedhaeftning-42.bin" may be followed by "vedhaeftning-42.png" and the former would be left
    // over. If both paths are equal, the file just written must not be deleted.
    std::optional<AttachmentCacheRow> old = LUNARO_TRY(lookup_cached_attachment(db, attachment_id));
    if (old) {
        fs::path old_path(old->path);
        // A file outside the folder, or not of the program's own name, is never deleted.
        if (old_path != final_path && is_in_cache_dir(old_path, folder.path) &&
            is_attachment_file_name(old_path.filename().string())) {
            struct stat sb;
            const std::string name = old_path.filename().string();
            if (::fstatat(folder.fd.get(), name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(sb.st_mode))
                (void)::unlinkat(folder.fd.get(), name.c_str(), 0);
        }
    }

    const std::string path_text = unicode::repair_utf8(final_path.string());
    auto st = LUNARO_TRY(Stmt::prepare(db,
                                       "INSERT INTO attachment_cache\n"
                                       "(attachment_id, path, bytes, mime, previewable, accessed_at, sha256)\n"
                                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
                                       "ON CONFLICT(attachment_id) DO UPDATE SET\n"
                                       "path = ?2, bytes = ?3, mime = ?4, previewable = ?5, accessed_at = ?6, sha256 = ?7"));
    // Size and hash are taken from the bytes in memory, so a file that was damaged on disk fails
    // the comparison at the next request.
    LUNARO_TRY(st.bind_all(attachment_id, path_text, static_cast<std::int64_t>(data.size()), cls.mime,
                           std::int64_t{cls.previewable ? 1 : 0}, now_millis(), sha256_hex(data)));
    LUNARO_TRY(st.run());
    // Has to follow the upsert, because eviction deletes files no row names and a first-time file
    // would be among them. Passing the id keeps the new entry even when it alone exceeds the
    // limit: a file of 300,000,000 bytes against 262,144,000 pushes out the others and stays.
    LUNARO_TRY(evict_attachment_cache(db, folder, attachment_id));
    return CachedAttachment{path_text, data.size(), cls.mime, cls.previewable};
}

// The lock is taken in separate scopes, and the credential lookup and IMAP fetch run between them
// without it, so a slow server does not hold up other users of the database.
CommandResult<CachedAttachment> fetch_or_cache_attachment(AppState& state, std::int64_t attachment_id) {
    if (!state.attachment_folder) return local_error("vedhæftningsmappen er ikke åbnet");
    AttachmentFolder& folder = *state.attachment_folder;
    if (folder.caches) {
        auto db = state.db.lock();
        auto row = lookup_cached_attachment(*db, attachment_id);
        if (!row.ok()) return std::move(row).error();
        if (*row) {
            const AttachmentCacheRow& r = **row;
            // The content is checked, not just the size: a file of the same length that is not
            // this attachment's is never answered for it.
            const bool valid = cached_file_matches(folder, r.path, r.bytes, r.sha256);
            if (valid) {
                // Moves the entry to the end of the eviction order, which starts with the oldest
                // access.
                auto up = Stmt::prepare(*db, "UPDATE attachment_cache SET accessed_at = ?2 WHERE attachment_id = ?1");
                if (!up.ok()) return std::move(up).error();
                if (Status b = up->bind_all(attachment_id, now_millis()); !b.ok()) return std::move(b).error();
                if (Status s = up->run(); !s.ok()) return std::move(s).error();
                return CachedAttachment{r.path, static_cast<std::uint64_t>(r.bytes), r.mime, r.previewable};
            }
            // The invalid file stays where it is; eviction deals with it.
            if (Status s = delete_cached_attachment_row(*db, attachment_id); !s.ok()) return std::move(s).error();
        }
    }
    AttachmentSource source;
    AccountInfo account;
    {
        auto db = state.db.lock();
        auto found = load_attachment_source(*db, attachment_id);
        if (!found.ok()) return std::move(found).error();
        if (!*found) {
            // With no row left, an id remembered as removed on the server gets the more exact
            // error; an unknown id is merely missing.
            if (state.gone_attachments.count(attachment_id)) return message_deleted_on_server_error();
            return attachment_missing_error();
        }
        source = std::move(**found);
        auto acc = load_account(*db, source.account_id);
        if (!acc.ok()) return std::move(acc).error();
        if (!*acc) return account_gone_error();
        account = std::move(**acc);
    }
    if (!state.load_credential) return Error::message("ingen kilde til loginoplysninger");
    auto credential = state.load_credential(account);
    if (!credential.ok()) return std::move(credential).error();
    bool folder_replaced = false;
    auto data = fetch_attachment_part(account, *credential, source.mailbox_name, source.uid, source.part_path,
                                      source.mime_header, source.message_size, source.uidvalidity, &folder_replaced);
    // Nothing of the new folder's message is cached; the next synchronisation resets the folder.
    if (data.ok() && folder_replaced) return attachment_missing_error();
    if (!data.ok() && is_message_gone(data.error())) {
        // Gone on the server: so is the local row (and this cache entry with it), unless a
        // queued operation of the message still waits.
        auto db = state.db.lock();
        auto now = load_attachment_source(*db, attachment_id);
        if (!now.ok()) return std::move(now).error();
        std::optional<std::int64_t> message_id;
        // The row may have changed while the lock was free. If it no longer equals the source that
        // was asked for, message_id stays empty and nothing is removed, since the server's answer
        // concerned another message.
        if (*now && **now == source) {
            auto owner = Stmt::prepare(*db, "SELECT message_id FROM attachments WHERE id = ?1");
            if (!owner.ok()) return std::move(owner).error();
            if (Status b = owner->bind(1, attachment_id); !b.ok()) return std::move(b).error();
            auto row = owner->step();
            if (!row.ok()) return std::move(row).error();
            if (*row) {
                auto v = owner->get_i64(0);
                if (!v.ok()) return std::move(v).error();
                message_id = *v;
            }
        }
        if (message_id) {
            // Noted while the message's rows still exist, and a failure here stops the removal.
            // Later requests for its attachments can then be told that the message was deleted.
            if (Status noted = remember_gone_from_server(state, *db, *message_id); !noted.ok())
                return std::move(noted).error();
            auto removed = remove_message_gone_from_server(*db, *message_id);
            if (!removed.ok()) return std::move(removed).error();
        }
        return message_deleted_on_server_error();
    }
    if (!data.ok()) return std::move(data).error();

    // Held from here to the return, so the comparison, the file and its row belong to one
    // undisturbed step.
    auto db = state.db.lock();
    // The row id may now name another message's attachment: its bytes must not be filed under it.
    auto now = load_attachment_source(*db, attachment_id);
    if (!now.ok()) return std::move(now).error();
    if (!*now || !(**now == source)) return attachment_missing_error();
    auto written = folder.caches
                       ? write_attachment_cache_file(*db, folder, attachment_id, source.filename, source.mime, *data)
                       : write_uncached_attachment_file(folder, attachment_id, source.filename, source.mime, *data);
    if (!written.ok()) return std::move(written).error();
    return std::move(*written);
}

JsonResult list_attachments_command(AppState& state, std::int64_t message_id) {
    // The inner function lets LUNARO_TRY return a Result and frees the lock before the JSON is
    // built. A message without attachments, or an unknown id, gives an empty array and no error.
    Result<std::vector<AttachmentInfo>> rows = [&]() -> Result<std::vector<AttachmentInfo>> {
        auto db = state.db.lock();
        auto st = LUNARO_TRY(Stmt::prepare(*db,
                                           "SELECT id, filename, mime, size FROM attachments\n"
                                           "WHERE message_id = ?1 ORDER BY id"));
        LUNARO_TRY(st.bind(1, message_id));
        std::vector<AttachmentInfo> out;
        while (LUNARO_TRY(st.step())) {
            AttachmentInfo a;
            a.id = LUNARO_TRY(st.get_i64(0));
            a.filename = LUNARO_TRY(st.get_text(1));
            a.mime = LUNARO_TRY(st.get_text(2));
            a.size = LUNARO_TRY(st.get_i64(3));
            out.push_back(std::move(a));
        }
        return out;
    }();
    if (!rows.ok()) return std::move(rows).error();
    auto out = nlohmann::ordered_json::array();
    for (const AttachmentInfo& a : *rows) out.push_back(to_json(a));
    return out;
}

namespace {

// Nothing fetches an attachment again by itself.
constexpr ManualRetryAdvice kNotFetchedAdvice = {
    "Vedhæftningen blev ikke hentet. Tjek din internetforbindelse, og prøv igen.",
    "Serveren beder os vente. Vent lidt, og hent vedhæftningen igen.",
};

// Shared by both commands so that a failed fetch carries the same advice; a success passes through
// unchanged.
CommandResult<CachedAttachment> fetched_or_advised(AppState& state, std::int64_t attachment_id) {
    auto entry = fetch_or_cache_attachment(state, attachment_id);
    if (!entry.ok()) return with_manual_retry_advice(std::move(entry.error()), kNotFetchedAdvice);
    return entry;
}

}  // namespace

JsonResult cache_attachment_command(AppState& state, std::int64_t attachment_id) {
    try {
        JsonResult answer = as_json(fetched_or_advised(state, attachment_id));
        // Told once a run, with the first attachment the page gets: why none is kept.
        AttachmentFolder* folder = state.attachment_folder.get();
        // The exchange stands last on purpose: a failed answer or a caching folder stops the test
        // before it, leaving the notice unspent. It returns the earlier value, so of two
        // simultaneous requests just one gets the notice.
        if (answer.ok() && folder && !folder->caches && !folder->told.exchange(true))
            answer.value()["notice"] = folder->notice;
        return answer;
    } catch (const std::exception& e) {
        return local_error(std::string("hentningen brød sammen: ") + e.what());
    } catch (...) {
        return local_error("hentningen brød sammen: ukendt fejl");
    }
}

JsonResult save_attachment_command(AppState& state, std::int64_t attachment_id, const std::string& destination) {
    try {
        // Tested before the fetch, so a destination the user did not pick costs no network traffic
        // and writes no file.
        if (!state.picked_paths.picked(PickKind::Write, destination))
            return unpicked_path_error(PickKind::Write, destination);
        auto entry = fetched_or_advised(state, attachment_id);
        if (!entry.ok()) return std::move(entry.error());
        const std::string& from = entry.value().path;
        auto failed = [&](Error cause) {
            return describe_error(std::move(cause).context("kunne ikke kopiere " + from + " til " + destination));
        };
        // Opened before the save begins: if the source cannot be read, the destination is not
        // touched.
        const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) return failed(io_error_from_errno(errno));
        std::uint64_t copied = 0;
        // A fresh file beside the destination, renamed over it: an existing file there is either
        // replaced whole or left as it was.
        SaveOutcome saved = state.picked_paths.save(destination, SaveWay::NewMode,
                                                    [&](int out) { return copy_into(in, out, copied); });
        ::close(in);
        // The two refusals are handled before the write status, as they have error texts of their
        // own; other failures name both source and destination.
        if (saved.not_picked) return unpicked_path_error(PickKind::Write, destination);
        if (saved.not_regular) return not_a_file_save_error(destination);
        if (!saved.written.ok()) return failed(std::move(saved.written).error());
        // The answer is a bare number, the bytes copied, not an object.
        return nlohmann::ordered_json(copied);
    } catch (const std::exception& e) {
        return local_error(std::string("hentningen brød sammen: ") + e.what());
    } catch (...) {
        return local_error("hentningen brød sammen: ukendt fejl");
    }
}

}  // namespace lunaro
