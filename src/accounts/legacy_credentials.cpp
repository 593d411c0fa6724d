#include "accounts/legacy_credentials.h"

#include "platform/keyring_entry.h"

namespace lunaro {

void migrate_legacy_credential(const std::string& key) {
    // Only a store that answers "no entry" is known to be empty; a locked or absent keyring may
    // hold a newer secret that the legacy one must not overwrite.
    auto held = keyring_entry_held(key);
    if (!held || *held) return;
    std::string legacy_secret;
    {
        auto legacy = open_keyring_entry(LUNARO_LEGACY_APP_ID, key);
        if (!legacy) return;
        auto secret = (*legacy)->read();
        if (!secret) return;
        legacy_secret = std::move(secret).value();
    }
    {
        // Moved as an entry without a data folder, as the former application kept it: the data
        // folder that uses it first takes it over, as with this application's earlier entries.
        auto current = open_keyring_entry(LUNARO_APP_ID, key);
        if (!current) return;
        if (!(*current)->write(legacy_secret)) return;
    }
    if (auto legacy = open_keyring_entry(LUNARO_LEGACY_APP_ID, key)) (void)(*legacy)->remove();
}

}  // namespace lunaro
