// The credential store: one secret text per (service, user) pair. The Secret Service (libsecret)
// in the program; an in-memory store behind the same interface for unit tests. No file fallback.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace lunaro {

// A handle to one entry; opening it does not touch the stored secret.
class CredentialEntry {
public:
    virtual ~CredentialEntry() = default;
    // Fails with a Keyring error whose `not_found` is set when nothing is stored; an entry that
    // exists but stays locked is a Keyring error without `not_found`.
    virtual Result<std::string> read() = 0;
    // Creates the entry or replaces its secret. A secret holding NUL is refused (Keyring error),
    // never stored cut short.
    virtual Status write(const std::string& secret) = 0;
    // Fails with a Keyring error whose `not_found` is set when nothing is stored (likewise: a
    // locked entry that was not deleted is not "no entry").
    virtual Status remove() = 0;
};

// The attribute that names the data folder an entry belongs to, beside service and user.
inline constexpr char kDataFolderAttribute[] = "data_folder";

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The entry of (service, user) whose data-folder attribute is `data_folder`; with an empty
    // `data_folder`, the entry without that attribute (as earlier versions, and the former
    // application, kept them), which is then also the only one it reads, replaces or removes.
    virtual Result<std::unique_ptr<CredentialEntry>> open(const std::string& service, const std::string& user,
                                                          const std::string& data_folder) = 0;
    Result<std::unique_ptr<CredentialEntry>> open(const std::string& service, const std::string& user) {
        return open(service, user, std::string());
    }
};

// The Secret Service through libsecret; service attribute = service, user attribute = user,
// data_folder attribute = the data folder where one is given.
std::shared_ptr<CredentialStore> make_secret_service_store();
// Keeps secrets in memory only (unit tests).
std::shared_ptr<CredentialStore> make_memory_credential_store();

// The process-wide store (the Secret Service unless replaced); safe from any thread.
std::shared_ptr<CredentialStore> credential_store();
void set_credential_store(std::shared_ptr<CredentialStore> store);

}  // namespace lunaro
