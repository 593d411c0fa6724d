// The page files built into the executable (generated at build time from the page build).
#pragma once

#include <cstddef>
#include <span>

namespace lunaro::host {

struct EmbeddedAsset {
    const char* path;           // "/index.html", "/assets/..."
    const char* mime;           // Content-Type to serve it with
    const unsigned char* data;  // Brotli-compressed bytes
    std::size_t size;           // compressed size
    std::size_t plain_size;     // size after decompression
};

std::span<const EmbeddedAsset> embedded_assets();
// "sha256-<Base64 digest>" of the script bundle, for the page's script-src.
const char* embedded_script_hash();
const char* embedded_script_path();

}  // namespace lunaro::host
