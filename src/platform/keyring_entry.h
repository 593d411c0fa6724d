// The one way to open a credential-store entry of the application.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "platform/keyring.h"

namespace lunaro {

// The data folder whose entries open_keyring_entry(user) opens, by its folder_digest (the name of
// its attachment cache folder too): set by start-up before any entry is opened. Unset, entries are
// those without a data folder, as earlier versions kept them.
void set_keyring_data_folder(std::string digest);
std::string keyring_data_folder();

// This data folder's entry: service = the application identifier, user = `user` (passed
// unchanged), data_folder = this folder. Writing and removing touch this folder's entry alone.
// Reading it where this folder has none yet takes over the entry of an earlier version (one
// without a data folder): its secret is answered, written as this folder's, and the earlier entry
// removed, so the folder that uses it first keeps it. A failed take-over still answers the secret.
// Failure: the store's error in the context "kunne ikke åbne nøgleringen for {user}".
Result<std::unique_ptr<CredentialEntry>> open_keyring_entry(const std::string& user);

// An entry without a data folder under `service`: an earlier version's (the application
// identifier) or the former application's. Same failure.
Result<std::unique_ptr<CredentialEntry>> open_keyring_entry(const std::string& service, const std::string& user);

// Whether reading open_keyring_entry(user) would answer a secret (this folder's entry, or an
// earlier version's it would take over), without taking anything over. The store's error (a
// locked keyring, say) as it comes; "no entry" is false.
Result<bool> keyring_entry_held(const std::string& user);

}  // namespace lunaro
