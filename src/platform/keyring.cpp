#include "platform/keyring.h"

// The object-path search (secret-paths.h) answers paths only, without building item proxies.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <map>
#include <mutex>
#include <utility>

namespace lunaro {
namespace {

// Items are matched by their attributes alone, so entries written under another schema name
// with the same two attributes are found too.
const SecretSchema* credential_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = LUNARO_APP_ID ".Credential";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {nullptr, SecretSchemaAttributeType(0)};
        return s;
    }();
    return &schema;
}

Error keyring_error_from(GError* err, const char* fallback) {
    std::string text = err && err->message ? err->message : fallback;
    if (err) g_error_free(err);
    return Error::keyring(std::move(text));
}

Error no_entry_error() { return Error::keyring("ingen post i nøgleringen", true); }

// libsecret answers "nothing" both when no item matches and when the matching items stay locked
// (the unlock prompt failed or was dismissed). Only a search that finds no item at all, locked
// ones included, proves that there is no entry; it never prompts.
Error nothing_read_error(const std::string& service, const std::string& user) {
    GError* err = nullptr;
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
    if (!secrets) return keyring_error_from(err, "nøgleringen kunne ikke nås");
    GHashTable* attributes =
        secret_attributes_build(credential_schema(), "service", service.c_str(), "user", user.c_str(), nullptr);
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    gboolean ok = attributes && secret_service_search_for_dbus_paths_sync(secrets, credential_schema(), attributes,
                                                                          nullptr, &unlocked, &locked, &err);
    if (attributes) g_hash_table_unref(attributes);
    g_object_unref(secrets);
    const bool found = (unlocked && unlocked[0]) || (locked && locked[0]);
    g_strfreev(unlocked);
    g_strfreev(locked);
    if (!ok) return keyring_error_from(err, "nøgleringen kunne ikke gennemsøges");
    if (found) return Error::keyring("posten i nøgleringen er låst og blev ikke låst op");
    return no_entry_error();
}

// The Secret Service keeps a secret as a C string: whatever follows a NUL would be lost unseen.
Status check_storable_secret(const std::string& secret) {
    if (secret.find('\0') != std::string::npos)
        return Error::keyring("posten indeholder et NUL-tegn, som nøgleringen ikke kan gemme");
    return {};
}

class SecretServiceEntry final : public CredentialEntry {
public:
    SecretServiceEntry(std::string service, std::string user) : service_(std::move(service)), user_(std::move(user)) {}

    Result<std::string> read() override {
        GError* err = nullptr;
        gchar* pw = secret_password_lookup_sync(credential_schema(), nullptr, &err, "service", service_.c_str(),
                                                "user", user_.c_str(), nullptr);
        if (err) {
            if (pw) secret_password_free(pw);
            return keyring_error_from(err, "nøgleringen kunne ikke læses");
        }
        if (!pw) return nothing_read_error(service_, user_);
        std::string secret(pw);
        secret_password_free(pw);
        return secret;
    }

    Status write(const std::string& secret) override {
        LUNARO_TRY(check_storable_secret(secret));
        GError* err = nullptr;
        std::string label = "Lunaro: " + user_;
        gboolean ok = secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 secret.c_str(), nullptr, &err, "service", service_.c_str(), "user",
                                                 user_.c_str(), nullptr);
        if (err || !ok) return keyring_error_from(err, "nøgleringen kunne ikke gemme posten");
        return {};
    }

    Status remove() override {
        GError* err = nullptr;
        gboolean removed = secret_password_clear_sync(credential_schema(), nullptr, &err, "service", service_.c_str(),
                                                      "user", user_.c_str(), nullptr);
        if (err) return keyring_error_from(err, "nøgleringen kunne ikke slette posten");
        if (!removed) return nothing_read_error(service_, user_);
        return {};
    }

private:
    std::string service_;
    std::string user_;
};

class SecretServiceStore final : public CredentialStore {
public:
    Result<std::unique_ptr<CredentialEntry>> open(const std::string& service, const std::string& user) override {
        // D-Bus strings must be valid UTF-8 without NUL; libsecret would fail an assertion instead.
        if (!g_utf8_validate(service.data(), static_cast<gssize>(service.size()), nullptr) ||
            !g_utf8_validate(user.data(), static_cast<gssize>(user.size()), nullptr))
            return Error::classified(ErrorClass::Unknown, "navnet er ikke gyldig UTF-8 uden NUL-tegn");
        return std::unique_ptr<CredentialEntry>(new SecretServiceEntry(service, user));
    }
};

struct MemoryData {
    std::mutex m;
    std::map<std::pair<std::string, std::string>, std::string> secrets;
};

class MemoryEntry final : public CredentialEntry {
public:
    MemoryEntry(std::shared_ptr<MemoryData> data, std::string service, std::string user)
        : data_(std::move(data)), key_(std::move(service), std::move(user)) {}

    Result<std::string> read() override {
        std::lock_guard<std::mutex> l(data_->m);
        auto it = data_->secrets.find(key_);
        if (it == data_->secrets.end()) return no_entry_error();
        return it->second;
    }
    Status write(const std::string& secret) override {
        LUNARO_TRY(check_storable_secret(secret));
        std::lock_guard<std::mutex> l(data_->m);
        data_->secrets[key_] = secret;
        return {};
    }
    Status remove() override {
        std::lock_guard<std::mutex> l(data_->m);
        if (data_->secrets.erase(key_) == 0) return no_entry_error();
        return {};
    }

private:
    std::shared_ptr<MemoryData> data_;
    std::pair<std::string, std::string> key_;
};

class MemoryStore final : public CredentialStore {
public:
    Result<std::unique_ptr<CredentialEntry>> open(const std::string& service, const std::string& user) override {
        return std::unique_ptr<CredentialEntry>(new MemoryEntry(data_, service, user));
    }

private:
    std::shared_ptr<MemoryData> data_ = std::make_shared<MemoryData>();
};

std::mutex g_store_mutex;
std::shared_ptr<CredentialStore> g_store;

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }
std::shared_ptr<CredentialStore> make_memory_credential_store() { return std::make_shared<MemoryStore>(); }

std::shared_ptr<CredentialStore> credential_store() {
    std::lock_guard<std::mutex> l(g_store_mutex);
    if (!g_store) g_store = make_secret_service_store();
    return g_store;
}

void set_credential_store(std::shared_ptr<CredentialStore> store) {
    std::lock_guard<std::mutex> l(g_store_mutex);
    g_store = std::move(store);
}

}  // namespace lunaro
