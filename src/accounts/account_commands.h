// Adding an account after a trial login, and removing an account with everything stored under it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "accounts/credentials.h"
#include "core/app_state.h"
#include "core/error_model.h"
#include "core/sqlite.h"
#include "core/store/accounts.h"

namespace lunaro {

// The decoded arguments of add_account, handed over unchanged (nothing trimmed or defaulted).
struct AddAccountArgs {
    std::string email;
    std::string host;
    uint16_t port = 0;
    std::string mailbox;
    std::string smtp_host;
    uint16_t smtp_port = 0;
    std::string password;
};

// Saves the app password, proves it with a trial login, finds the Sent folder and stores the
// account. Answers the stored account as its JSON object. Runs on the calling thread.
CommandResult<nlohmann::ordered_json> add_account(const AppHandle& app, const AddAccountArgs& args);

// Removes the account row (the schema cascades to everything under it), then its secret.
// Busy while the account is being synchronised; an unknown id answers null.
CommandResult<nlohmann::json> remove_account(const AppHandle& app, int64_t account_id);

// Building blocks shared with the Microsoft sign-in.

// Opens a session, selects the account's inbox folder and logs out.
Status probe_imap_account(const AccountInfo& account, const LoginCredential& credential);
// The server name of the first folder with role sent; none for Google's consumer mail (no connection).
Result<std::optional<std::string>> detect_sent_mailbox(const AccountInfo& account, const LoginCredential& credential);
// Inserts or updates the account by address and makes its inbox folder row the inbox, in one
// transaction: a failure changes nothing. The caller holds the database lock. Answers the account's id.
Result<int64_t> upsert_account(Db& db, const std::string& email, const std::string& host, uint16_t port,
                               const std::string& mailbox, const std::string& smtp_host, uint16_t smtp_port,
                               const std::optional<std::string>& sent_mailbox, const std::string& cred_kind);
// "kontoen forsvandt lige efter den blev oprettet", class local.
CommandError account_vanished_error();
// The account's JSON object: twelve keys in a fixed order.
nlohmann::ordered_json account_to_response(const AccountInfo& account);
// After an address was stored with `kept_kind`, removes the secret of the other kind (a switch
// between app password and Microsoft sign-in would otherwise leave it behind). Errors ignored.
void remove_other_kind_secret(const std::string& email, const std::string& kept_kind);

}  // namespace lunaro
