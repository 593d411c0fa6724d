// The six image kinds a cached attachment may be shown as: the attachment cache names a file by
// its kind's stored extension only when its bytes, declared type and file name agree, and the
// asset route serves only these kinds under their own type.
#pragma once

#include <array>
#include <string_view>

namespace lunaro {

struct PreviewImageKind {
    std::string_view name;
    // Leading-bytes test: `magic` at `offset`, and `magic2` (when not empty) at `offset2`.
    std::string_view magic;
    size_t offset;
    std::string_view magic2;
    size_t offset2;
    std::string_view magic3;  // an alternative to `magic2` at `offset2` (AVIF: avif or avis)
    size_t shortest;          // data shorter than this never matches
    std::array<std::string_view, 3> declared_types;  // empty entries unused
    std::array<std::string_view, 3> extensions;
    std::string_view stored_type;
    std::string_view stored_extension;
};

// In the order in which they are tried.
inline constexpr std::array<PreviewImageKind, 6> PREVIEW_IMAGE_KINDS = {{
    {"JPEG", "\xFF\xD8\xFF", 0, "", 0, "", 3, {"image/jpeg", "image/jpg", "image/pjpeg"}, {"jpg", "jpeg", "jfif"},
     "image/jpeg", "jpg"},
    {"PNG", std::string_view("\x89PNG\r\n\x1A\n", 8), 0, "", 0, "", 8, {"image/png", "image/x-png", ""}, {"png", "", ""},
     "image/png", "png"},
    {"GIF", "GIF8", 0, "7a", 4, "9a", 6, {"image/gif", "", ""}, {"gif", "", ""}, "image/gif", "gif"},
    {"WebP", "RIFF", 0, "WEBP", 8, "", 12, {"image/webp", "", ""}, {"webp", "", ""}, "image/webp", "webp"},
    {"BMP", "BM", 0, "", 0, "", 2, {"image/bmp", "image/x-bmp", "image/x-ms-bmp"}, {"bmp", "dib", ""}, "image/bmp",
     "bmp"},
    {"AVIF", "ftyp", 4, "avif", 8, "avis", 12, {"image/avif", "", ""}, {"avif", "", ""}, "image/avif", "avif"},
}};

// The first kind whose leading-bytes test `data` passes, or null.
const PreviewImageKind* preview_kind_of_bytes(std::string_view data);

}  // namespace lunaro
