// The one way to open a credential-store entry of the application.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "platform/keyring.h"

namespace lunaro {

// The entry with service = the application identifier and user = `user` (passed unchanged).
// Failure: the store's error in the context "kunne ikke åbne nøgleringen for {user}".
Result<std::unique_ptr<CredentialEntry>> open_keyring_entry(const std::string& user);

// The same for another service name (the former application's entries at start-up).
Result<std::unique_ptr<CredentialEntry>> open_keyring_entry(const std::string& service, const std::string& user);

}  // namespace lunaro
