/*
 * Keeps secrets in the Secret Service through libsecret's blocking calls, or in a map in memory. A
 * store's open() only builds an entry object from the names; the entry's read, write and remove do
 * the work, and the libsecret ones build their attribute table anew for each call. An entry with a
 * data folder can leave the matching to libsecret, while one without must pick its items out of a
 * wider search. Failures become keyring errors, and the not-found mark is kept apart from "locked"
 * because callers branch on it. The process-wide store is created on first use and can be
 * replaced.
 */
#include "platform/keyring.h"

// The object-path search (secret-paths.h) answers paths only, without building item proxies.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <map>
#include <mutex>
#include <tuple>
#include <utility>

namespace lunaro {
namespace {

// Items are matched by their attributes alone, so entries written under another schema name
// with the same two attributes are found too.
const SecretSchema* credential_schema() {
    // A function-local static is built once, even with several threads, and lives as long as the
    // program, so the pointer stays valid.
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = LUNARO_APP_ID ".Credential";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {kDataFolderAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
        // The null name ends the attribute list; a new attribute goes before it.
        s.attributes[3] = {nullptr, SecretSchemaAttributeType(0)};
        return s;
    }();
    return &schema;
}

// Takes ownership of err and frees it, after copying its message. err may be null, as some calls
// fail without setting one; only then, or when it has no message, does the fallback text show.
Error keyring_error_from(GError* err, const char* fallback) {
    std::string text = err && err->message ? err->message : fallback;
    if (err) g_error_free(err);
    return Error::keyring(std::move(text));
}

// The true sets the not-found mark. EarlierEntry::write takes that mark from remove() as "nothing
// to clear", so it must not be set on other failures.
Error no_entry_error() { return Error::keyring("ingen post i nøgleringen", true); }

// The attributes that address an entry: service and user, and the data folder where one is given.
GHashTable* entry_attributes(const std::string& service, const std::string& user, const std::string& data_folder) {
    GHashTable* attributes =
        secret_attributes_build(credential_schema(), "service", service.c_str(), "user", user.c_str(), nullptr);
    // Key and value are duplicated because the table frees both. An empty folder adds no attribute
    // at all, so a search with the table then also matches items that do carry one.
    if (attributes && !data_folder.empty())
        g_hash_table_insert(attributes, g_strdup(kDataFolderAttribute), g_strdup(data_folder.c_str()));
    return attributes;
}

// Owns one reference to the table and drops it on each return path; a null table is allowed.
struct Attributes {
    GHashTable* table;
    ~Attributes() {
        if (table) g_hash_table_unref(table);
    }
};

// libsecret answers "nothing" both when no item matches and when the matching items stay locked
// (the unlock prompt failed or was dismissed). Only a search that finds no item at all, locked
// ones included, proves that there is no entry; it never prompts.
Error nothing_read_error(const std::string& service, const std::string& user, const std::string& data_folder) {
    GError* err = nullptr;
    // No session is asked for: the search returns object paths, and no secret is transferred.
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
    if (!secrets) return keyring_error_from(err, "nøgleringen kunne ikke nås");
    Attributes attributes{entry_attributes(service, user, data_folder)};
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    // A null table leaves ok false and err null, so the fallback message below is used.
    gboolean ok = attributes.table && secret_service_search_for_dbus_paths_sync(secrets, credential_schema(), attributes.table,
                                                                                nullptr, &unlocked, &locked, &err);
    g_object_unref(secrets);
    // The path arrays end with a null entry, so a null first element means an empty result. This
    // must be worked out before the arrays are freed.
    const bool found = (unlocked && unlocked[0]) || (locked && locked[0]);
    g_strfreev(unlocked);
    g_strfreev(locked);
    if (!ok) return keyring_error_from(err, "nøgleringen kunne ikke gennemsøges");
    // A path in either list proves that an entry exists, so the error carries no not-found mark.
    // With the mark, a caller could take the entry for absent and write a new one.
    if (found) return Error::keyring("posten i nøgleringen er låst og blev ikke låst op");
    return no_entry_error();
}

// The Secret Service keeps a secret as a C string: whatever follows a NUL would be lost unseen.
Status check_storable_secret(const std::string& secret) {
    // find() looks through the full length, past any NUL: "ab", NUL, "cd" would otherwise be
    // stored as "ab". The write methods call this first, so a refused secret leaves the old one in
    // place, and the memory store refuses the same secrets.
    if (secret.find('\0') != std::string::npos)
        return Error::keyring("posten indeholder et NUL-tegn, som nøgleringen ikke kan gemme");
    return {};
}

// An entry of one data folder: every item that carries its attributes, the folder's included.
// The Secret Service matches items whose attributes include the given ones, so these never
// reach an item of another folder or one without the attribute.
class FolderEntry final : public CredentialEntry {
public:
    FolderEntry(std::string service, std::string user, std::string data_folder)
        : service_(std::move(service)), user_(std::move(user)), folder_(std::move(data_folder)) {}

    Result<std::string> read() override {
        GError* err = nullptr;
        Attributes attributes{entry_attributes(service_, user_, folder_)};
        gchar* pw = secret_password_lookupv_sync(credential_schema(), attributes.table, nullptr, &err);
        if (err) {
            if (pw) secret_password_free(pw);
            return keyring_error_from(err, "nøgleringen kunne ikke læses");
        }
        // Null without an error does not tell a missing entry from a locked one, so a second
        // search settles it.
        if (!pw) return nothing_read_error(service_, user_, folder_);
        std::string secret(pw);
        // The copy is made first, because this wipes and frees libsecret's buffer.
        secret_password_free(pw);
        return secret;
    }

    Status write(const std::string& secret) override {
        LUNARO_TRY(check_storable_secret(secret));
        GError* err = nullptr;
        std::string label = "Lunaro: " + user_;
        Attributes attributes{entry_attributes(service_, user_, folder_)};
        // Storing replaces an item with the same attributes. As the folder is among them, another
        // folder's secret is not overwritten. The label is for display and plays no part in
        // matching.
        gboolean ok = secret_password_storev_sync(credential_schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                                  label.c_str(), secret.c_str(), nullptr, &err);
        if (err || !ok) return keyring_error_from(err, "nøgleringen kunne ikke gemme posten");
        return {};
    }

    Status remove() override {
        GError* err = nullptr;
        Attributes attributes{entry_attributes(service_, user_, folder_)};
        gboolean removed = secret_password_clearv_sync(credential_schema(), attributes.table, nullptr, &err);
        if (err) return keyring_error_from(err, "nøgleringen kunne ikke slette posten");
        // Clearing deletes only unlocked items, so false can also mean that the entry is there but
        // locked.
        if (!removed) return nothing_read_error(service_, user_, folder_);
        return {};
    }

private:
    std::string service_;
    std::string user_;
    std::string folder_;
};

// Owns the list and a reference to each item in it, so the early returns in read() and remove()
// release both; an empty list is a null pointer.
struct Items {
    GList* list = nullptr;
    ~Items() { g_list_free_full(list, g_object_unref); }
};

// Tests for the attribute's presence, not its value. The getter hands over a reference to the
// table, which is dropped here.
bool has_folder_attribute(SecretItem* item) {
    GHashTable* attributes = secret_item_get_attributes(item);
    const bool has = attributes && g_hash_table_contains(attributes, kDataFolderAttribute);
    if (attributes) g_hash_table_unref(attributes);
    return has;
}

// The entry of an earlier version, without the data-folder attribute. A search for service and
// user also finds the folders' items, so the items are sorted by hand, and a new one is created
// without replacing: the Secret Service would replace any item whose attributes include these,
// a folder's among them.
class EarlierEntry final : public CredentialEntry {
public:
    EarlierEntry(std::string service, std::string user) : service_(std::move(service)), user_(std::move(user)) {}

    Result<std::string> read() override {
        Items items;
        // SECRET_SEARCH_ALL is needed because a single result could be a folder's item, which the
        // loop skips. Without LOAD_SECRETS the items would come back without their secrets.
        LUNARO_TRY(search(SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), items));
        bool locked = false;
        for (GList* l = items.list; l; l = l->next) {
            SecretItem* item = SECRET_ITEM(l->data);
            if (has_folder_attribute(item)) continue;
            // A locked item does not end the loop, since a later match may be readable; it is
            // reported only if none is.
            if (secret_item_get_locked(item)) {
                locked = true;
                continue;
            }
            // The value is null when no secret was loaded, and its text is null when the content
            // is not textual; such items are passed over. The text belongs to the value, so it is
            // copied before the unref.
            SecretValue* value = secret_item_get_secret(item);
            const gchar* text = value ? secret_value_get_text(value) : nullptr;
            if (text) {
                std::string secret(text);
                secret_value_unref(value);
                return secret;
            }
            if (value) secret_value_unref(value);
        }
        if (locked) return Error::keyring("posten i nøgleringen er låst og blev ikke låst op");
        return no_entry_error();
    }

    Status write(const std::string& secret) override {
        LUNARO_TRY(check_storable_secret(secret));
        // Creation below does not replace, so the old item has to go first or there would be two.
        // Having found nothing to remove is fine; any other failure, a locked item included, stops
        // the write.
        Status cleared = remove();
        if (!cleared.ok() && !cleared.error().is_keyring_not_found()) return cleared;
        GError* err = nullptr;
        // A session is needed here because the new item's secret is sent over it.
        SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
        if (!secrets) return keyring_error_from(err, "nøgleringen kunne ikke nås");
        SecretCollection* collection =
            secret_collection_for_alias_sync(secrets, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
        g_object_unref(secrets);
        // A missing default alias gives null without an error, and then the fallback text is the
        // one shown.
        if (!collection) return keyring_error_from(err, "nøgleringen har ingen standardsamling");
        Attributes attributes{entry_attributes(service_, user_, {})};
        // Length -1 means "up to the NUL", which is sound because of the check at the top. The
        // text content type is what lets read() get the secret back as text.
        SecretValue* value = secret_value_new(secret.c_str(), -1, "text/plain");
        const std::string label = "Lunaro: " + user_;
        SecretItem* item = secret_item_create_sync(collection, credential_schema(), attributes.table, label.c_str(), value,
                                                   SECRET_ITEM_CREATE_NONE, nullptr, &err);
        secret_value_unref(value);
        g_object_unref(collection);
        if (!item) return keyring_error_from(err, "nøgleringen kunne ikke gemme posten");
        // Drops only the local proxy; the stored item remains.
        g_object_unref(item);
        return {};
    }

    Status remove() override {
        Items items;
        // Secrets are not loaded, as deleting does not need them.
        LUNARO_TRY(search(SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), items));
        bool removed = false, locked = false;
        for (GList* l = items.list; l; l = l->next) {
            SecretItem* item = SECRET_ITEM(l->data);
            if (has_folder_attribute(item)) continue;
            GError* err = nullptr;
            if (secret_item_delete_sync(item, nullptr, &err)) {
                removed = true;
                continue;
            }
            // A failure on an unlocked item is a real error and ends the loop. On a locked one the
            // error is dropped and the remaining items are still tried.
            if (!secret_item_get_locked(item)) return keyring_error_from(err, "nøgleringen kunne ikke slette posten");
            if (err) g_error_free(err);
            locked = true;
        }
        // Locked outranks removed: with one item deleted and one still locked the result is an
        // error, so write() does not add a second entry beside the locked one.
        if (locked) return Error::keyring("posten i nøgleringen er låst og blev ikke slettet");
        if (removed) return {};
        return no_entry_error();
    }

private:
    // Fills the caller's Items, which then owns the result. The search is by service and user
    // only, so callers must skip items that have a folder attribute.
    Status search(SecretSearchFlags flags, Items& items) {
        GError* err = nullptr;
        SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
        if (!secrets) return keyring_error_from(err, "nøgleringen kunne ikke nås");
        Attributes attributes{entry_attributes(service_, user_, {})};
        items.list = secret_service_search_sync(secrets, credential_schema(), attributes.table, flags, nullptr, &err);
        g_object_unref(secrets);
        if (err) return keyring_error_from(err, "nøgleringen kunne ikke gennemsøges");
        return {};
    }

    std::string service_;
    std::string user_;
};

class SecretServiceStore final : public CredentialStore {
public:
    using CredentialStore::open;
    // Given an explicit length, g_utf8_validate also rejects an embedded NUL, so the names can
    // later be passed on as C strings without being cut.
    Result<std::unique_ptr<CredentialEntry>> open(const std::string& service, const std::string& user,
                                                  const std::string& data_folder) override {
        // D-Bus strings must be valid UTF-8 without NUL; libsecret would fail an assertion instead.
        if (!g_utf8_validate(service.data(), static_cast<gssize>(service.size()), nullptr) ||
            !g_utf8_validate(user.data(), static_cast<gssize>(user.size()), nullptr) ||
            !g_utf8_validate(data_folder.data(), static_cast<gssize>(data_folder.size()), nullptr))
            return Error::classified(ErrorClass::Unknown, "navnet er ikke gyldig UTF-8 uden NUL-tegn");
        if (data_folder.empty()) return std::unique_ptr<CredentialEntry>(new EarlierEntry(service, user));
        return std::unique_ptr<CredentialEntry>(new FolderEntry(service, user, data_folder));
    }
};

// Shared by a memory store and its entries, so an entry still works after its store is gone. The
// mutex guards the map.
struct MemoryData {
    std::mutex m;
    // (service, user, data folder) -> secret; an empty data folder is an entry without one.
    std::map<std::tuple<std::string, std::string, std::string>, std::string> secrets;
};

// Keys are compared exactly, so an entry with an empty folder does not see those of other folders,
// and no filtering is needed as in EarlierEntry.
class MemoryEntry final : public CredentialEntry {
public:
    MemoryEntry(std::shared_ptr<MemoryData> data, std::string service, std::string user, std::string data_folder)
        : data_(std::move(data)), key_(std::move(service), std::move(user), std::move(data_folder)) {}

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
    std::tuple<std::string, std::string, std::string> key_;
};

class MemoryStore final : public CredentialStore {
public:
    using CredentialStore::open;
    Result<std::unique_ptr<CredentialEntry>> open(const std::string& service, const std::string& user,
                                                  const std::string& data_folder) override {
        return std::unique_ptr<CredentialEntry>(new MemoryEntry(data_, service, user, data_folder));
    }

private:
    // One map per store object: two memory stores share nothing, while entries opened from the
    // same store see each other's writes.
    std::shared_ptr<MemoryData> data_ = std::make_shared<MemoryData>();
};

std::mutex g_store_mutex;
std::shared_ptr<CredentialStore> g_store;

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }
std::shared_ptr<CredentialStore> make_memory_credential_store() { return std::make_shared<MemoryStore>(); }

// Returns a shared reference, so a caller keeps a working store even if another thread replaces it
// meanwhile.
std::shared_ptr<CredentialStore> credential_store() {
    std::lock_guard<std::mutex> l(g_store_mutex);
    if (!g_store) g_store = make_secret_service_store();
    return g_store;
}

// Entries already open stay with the old store. After a null store, the next credential_store()
// call creates the Secret Service one again.
void set_credential_store(std::shared_ptr<CredentialStore> store) {
    std::lock_guard<std::mutex> l(g_store_mutex);
    g_store = std::move(store);
}

}  // namespace lunaro
