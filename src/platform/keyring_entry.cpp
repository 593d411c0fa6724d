/*
 * Opens the program's keyring entries under the current data folder, and takes over a secret still
 * kept in the entry without a folder. The folder name is process-wide and is read when an entry is
 * opened, so it must be set before that; entries already open keep the old one.
 */
#include "platform/keyring_entry.h"

#include <mutex>
#include <utility>

namespace lunaro {
namespace {

std::mutex g_folder_mutex;
// Empty means that no folder is set, and then only entries without the folder attribute are used.
std::string g_folder;

class DataFolderEntry final : public CredentialEntry {
public:
    DataFolderEntry(std::unique_ptr<CredentialEntry> own, std::unique_ptr<CredentialEntry> earlier)
        : own_(std::move(own)), earlier_(std::move(earlier)) {}

    Result<std::string> read() override {
        auto own = own_->read();
        // Only "not found" leads on to the earlier entry. A locked own entry is reported, not
        // covered up by an older secret.
        if (own.ok() || !own.error().is_keyring_not_found()) return own;
        auto earlier = earlier_->read();
        // When both are missing, the caller gets the own entry's not-found error.
        if (!earlier.ok()) return earlier.error().is_keyring_not_found() ? std::move(own) : std::move(earlier);
        // Taken over: the earlier entry goes only once this folder holds the secret itself.
        if (own_->write(*earlier).ok()) (void)earlier_->remove();
        // The secret is returned even if the takeover failed; after a failed write the earlier
        // entry remains, and the next read tries again.
        return earlier;
    }
    Status write(const std::string& secret) override { return own_->write(secret); }
    Status remove() override { return own_->remove(); }

private:
    std::unique_ptr<CredentialEntry> own_;
    std::unique_ptr<CredentialEntry> earlier_;
};

Result<std::unique_ptr<CredentialEntry>> open_in_store(const std::string& service, const std::string& user,
                                                       const std::string& data_folder) {
    auto entry = credential_store()->open(service, user, data_folder);
    if (!entry) return std::move(entry).error().context("kunne ikke åbne nøgleringen for " + user);
    return entry;
}

// Turns "not found" into false and passes other errors on, so a locked entry does not count as
// absent.
Result<bool> holds_secret(CredentialEntry& entry) {
    auto secret = entry.read();
    if (secret.ok()) return true;
    if (secret.error().is_keyring_not_found()) return false;
    return std::move(secret).error();
}

}  // namespace

void set_keyring_data_folder(std::string digest) {
    std::lock_guard<std::mutex> l(g_folder_mutex);
    g_folder = std::move(digest);
}

std::string keyring_data_folder() {
    std::lock_guard<std::mutex> l(g_folder_mutex);
    return g_folder;
}

Result<std::unique_ptr<CredentialEntry>> open_keyring_entry(const std::string& service, const std::string& user) {
    return open_in_store(service, user, {});
}

Result<std::unique_ptr<CredentialEntry>> open_keyring_entry(const std::string& user) {
    const std::string folder = keyring_data_folder();
    if (folder.empty()) return open_in_store(LUNARO_APP_ID, user, {});
    auto own = LUNARO_TRY(open_in_store(LUNARO_APP_ID, user, folder));
    auto earlier = LUNARO_TRY(open_in_store(LUNARO_APP_ID, user, {}));
    return std::unique_ptr<CredentialEntry>(new DataFolderEntry(std::move(own), std::move(earlier)));
}

// Reads the plain entries and not a DataFolderEntry, so that asking does not trigger a takeover.
Result<bool> keyring_entry_held(const std::string& user) {
    const std::string folder = keyring_data_folder();
    if (!folder.empty()) {
        auto own = LUNARO_TRY(open_in_store(LUNARO_APP_ID, user, folder));
        if (LUNARO_TRY(holds_secret(*own))) return true;
    }
    auto earlier = LUNARO_TRY(open_in_store(LUNARO_APP_ID, user, {}));
    return holds_secret(*earlier);
}

}  // namespace lunaro
