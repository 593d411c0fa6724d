/*
 * Tells an image's kind from its leading bytes alone; the first table entry that fits wins, and
 * null means none did.
 */
#include "core/preview_image_kinds.h"

namespace lunaro {

namespace {
bool at(std::string_view data, std::string_view what, size_t offset) {
    return data.size() >= offset + what.size() && data.substr(offset, what.size()) == what;
}
}  // namespace

const PreviewImageKind* preview_kind_of_bytes(std::string_view data) {
    for (const auto& k : PREVIEW_IMAGE_KINDS) {
        if (data.size() < k.shortest || !at(data, k.magic, k.offset)) continue;
        // For GIF, bytes 4 and 5 may be 7a or 9a; 8a is passed over.
        if (!k.magic2.empty() && !at(data, k.magic2, k.offset2) && !(!k.magic3.empty() && at(data, k.magic3, k.offset2)))
            continue;
        return &k;
    }
    return nullptr;
}

}  // namespace lunaro
