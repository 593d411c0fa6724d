// Message digests from GnuTLS.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace lunaro {

// SHA-256 of `bytes`.
std::array<unsigned char, 32> sha256(std::string_view bytes);

// SHA-256 of bytes handed over piece by piece, for data too large to hold at once.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    // The digest of everything handed over, as 64 lower-case hexadecimal digits; ends the hashing.
    std::string hex();

private:
    void* state_ = nullptr;
};

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// A folder's name for its things kept elsewhere (its attachment cache folder, its keyring
// entries): the first 16 hexadecimal digits of the SHA-256 of its real path, so that one folder
// reached through a link or spelt with a trailing slash keeps one name. A folder that does not
// exist is named from its path as written, normalised.
std::string folder_digest(const std::filesystem::path& folder);

}  // namespace lunaro
