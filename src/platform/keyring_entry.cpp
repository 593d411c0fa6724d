#include "platform/keyring_entry.h"

namespace lunaro {

Result<std::unique_ptr<CredentialEntry>> open_keyring_entry(const std::string& service, const std::string& user) {
    auto entry = credential_store()->open(service, user);
    if (!entry) return std::move(entry).error().context("kunne ikke åbne nøgleringen for " + user);
    return entry;
}

Result<std::unique_ptr<CredentialEntry>> open_keyring_entry(const std::string& user) {
    return open_keyring_entry(LUNARO_APP_ID, user);
}

}  // namespace lunaro
