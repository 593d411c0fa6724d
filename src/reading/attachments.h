// Attachments of a message: the stored list, the cache of decoded files (fetched from the server
// once, then served from disk), and the commands that cache and save them.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/app_state.h"
#include "core/error_model.h"
#include "core/preview_image_kinds.h"
#include "core/login_credential.h"
#include "core/sqlite.h"
#include "core/store/accounts.h"

namespace lunaro {

struct AttachmentInfo {
    std::int64_t id = 0;
    std::string filename;
    std::string mime;
    std::int64_t size = 0;
};
// Keys id, filename, mime, size.
nlohmann::ordered_json to_json(const AttachmentInfo& a);

struct CachedAttachment {
    std::string path;
    std::uint64_t bytes = 0;
    std::string mime;
    bool previewable = false;
};
// Keys path, bytes, mime, previewable.
nlohmann::ordered_json to_json(const CachedAttachment& c);

// Where an attachment's part lives on the server, and what it was declared as.
struct AttachmentSource {
    std::int64_t account_id = 0;
    std::string mailbox_name;  // as the server gave it
    std::uint32_t uid = 0;
    std::string part_path;
    std::string mime_header;
    std::string filename;
    std::string mime;
    std::uint64_t message_size = 0;  // the message's size as its structure gave it
    std::optional<std::uint32_t> uidvalidity;  // the folder's, as stored
    bool operator==(const AttachmentSource&) const = default;
};

struct AttachmentClass {
    std::string mime;
    std::string extension;
    bool previewable = false;
    bool operator==(const AttachmentClass&) const = default;
};
// The first of PREVIEW_IMAGE_KINDS whose signature matches `data`; ("application/octet-stream", "bin", false)
// unless the declared type (before ";", trimmed, lower-cased) and the name's extension are
// accepted for it.
AttachmentClass classify_attachment_bytes(std::string_view data, std::string_view declared_mime,
                                          std::string_view filename);

// "1.2.3" as numbers; each piece an optional "+" and decimal digits up to 4294967295.
// Anything else fails with "ugyldig delsti " + path (class local).
Result<std::vector<std::uint32_t>> parse_part_path(std::string_view path);

// The part's file content: the stored header, CR LF and the fetched octets read as one MIME
// entity; a text part as UTF-8 text, another leaf part decoded, a nested message or multipart
// as fetched. "kunne ikke læse vedhæftningen" (protocol) when no entity can be read.
Result<std::string> decode_attachment_part(std::string_view mime_header, std::string_view raw);

// The decoded part, on a session of its own (LOGOUT after success, dropped after a failure).
// The path is checked before anything is sent.
// With `folder_replaced` and a known `uidvalidity`, a folder of another UIDVALIDITY is not
// fetched from: it is set true and '' answered.
Result<std::string> fetch_attachment_part(const AccountInfo& account, const LoginCredential& credential,
                                          const std::string& mailbox_name, std::uint32_t uid,
                                          const std::string& part_path, const std::string& mime_header,
                                          std::uint64_t message_size = 0,
                                          std::optional<std::uint32_t> uidvalidity = std::nullopt,
                                          bool* folder_replaced = nullptr);

// Writes "vedhaeftning-<id>.<ext>" through a temporary file (mode 0600) in the cache folder,
// records it in attachment_cache and evicts, sparing this entry. A failed write leaves no
// temporary file and names the attachment. The caller holds the database lock.
Result<CachedAttachment> write_attachment_cache_file(Db& db, AttachmentFolder& folder,
                                                     std::int64_t attachment_id, std::string_view filename,
                                                     std::string_view declared_mime, std::string_view data);

// A valid cache entry refreshed and answered without the network, else the part fetched and
// written. Takes and releases the database lock itself; never holds it across the network.
CommandResult<CachedAttachment> fetch_or_cache_attachment(AppState& state, std::int64_t attachment_id);

using JsonResult = CommandResult<nlohmann::ordered_json>;
JsonResult list_attachments_command(AppState& state, std::int64_t message_id);
// Both run on the blocking pool; a crash of the work answers "hentningen brød sammen: ...".
// Where nothing is cached this run, the first answer of the run carries the folder's notice as
// its key "notice".
JsonResult cache_attachment_command(AppState& state, std::int64_t attachment_id);
// Copies the cached file over `destination` through a temporary file beside it, so a failed
// copy leaves an existing file intact; answers the number of bytes copied.
JsonResult save_attachment_command(AppState& state, std::int64_t attachment_id, const std::string& destination);

}  // namespace lunaro
