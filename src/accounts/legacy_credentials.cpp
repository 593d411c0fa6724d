#include "accounts/legacy_credentials.h"

#include "platform/keyring_entry.h"

namespace lunaro {
namespace {

bool chain_is_keyring_not_found(const Error& e) {
    for (const Error* c = &e; c; c = c->cause.get())
        if (c->is_keyring_not_found()) return true;
    return false;
}

}  // namespace

void migrate_legacy_credential(const std::string& key) {
    {
        auto current = open_keyring_entry(key);
        if (!current) return;
        auto secret = (*current)->read();
        if (secret) return;
        // Only a store that answers "no entry" is known to be empty; a locked or absent keyring
        // may hold a newer secret that the legacy one must not overwrite.
        if (!chain_is_keyring_not_found(secret.error())) return;
    }
    std::string legacy_secret;
    {
        auto legacy = open_keyring_entry(LUNARO_LEGACY_APP_ID, key);
        if (!legacy) return;
        auto secret = (*legacy)->read();
        if (!secret) return;
        legacy_secret = std::move(secret).value();
    }
    {
        auto current = open_keyring_entry(key);
        if (!current) return;
        if (!(*current)->write(legacy_secret)) return;
    }
    if (auto legacy = open_keyring_entry(LUNARO_LEGACY_APP_ID, key)) (void)(*legacy)->remove();
}

}  // namespace lunaro
