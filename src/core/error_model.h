// Error classes, classification of error chains, and the error answer of a command.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace lunaro {

// "auth", "network", ...
const char* error_class_name(ErrorClass c);
bool error_class_retryable(ErrorClass c);
// "Auth", "Network", ... (the variant names of the debugging form).
const char* error_class_variant(ErrorClass c);
// The advice per class, indexed by the class code: normally, and while an account is set up.
extern const std::array<const char*, 8> ACTION_TEXTS;
extern const std::array<const char*, 8> SETUP_ACTION_TEXTS;
// The advice text of the class; the set-up advice when `during_setup`.
const char* error_class_action(ErrorClass c, bool during_setup);

// Debugging form of a Classified error: `Classified { class: Busy, message: "..." }`, or one
// field per line when `multiline`.
std::string classified_debug_form(const Error& e, bool multiline = false);

// Lower-cases A-Z only; every other byte stays (the process locale must not matter).
std::string ascii_lower(std::string_view text);

// The error's text, then " — " and each cause's text in chain order.
std::string error_chain_text(const Error& error);

// Where the page mends an error, beside the advice that names it: the account's server settings
// (the card's "Serverindstillinger"), or the Microsoft sign-in (its "Log ind med Microsoft").
inline constexpr std::string_view kRepairServers = "servers";
inline constexpr std::string_view kRepairMicrosoft = "microsoft";

struct CommandError {
    std::string detail;
    bool during_setup = false;
    ErrorClass cls = ErrorClass::Unknown;
    // Advice of this error alone, in place of its class's; empty for the class's own.
    std::string action;
    // The place its own advice leads to (kRepair...); empty for none, or the class's own.
    std::string repair = {};
    // Busy: the number of the synchronisation that holds the account (0: none known).
    uint64_t busy_run = 0;
};

ErrorClass classify_imap_text(std::string_view text);
ErrorClass classify_error(const Error& error);
CommandError describe_error(Error error);

// For a command whose failure nothing tries again by itself: the advice of the network and of a
// server that asks us to wait says that Lunaro does, so an error of either class is given the
// command's own advice instead (an empty one leaves that class's). An error's own advice and the
// set-up advice stay.
struct ManualRetryAdvice {
    std::string_view network;
    std::string_view rate_limit;
};
CommandError with_manual_retry_advice(CommandError error, const ManualRetryAdvice& advice);

// A server certificate or TLS version the program refuses: its own Danish detail and advice
// (none of them mends itself by trying again, nor by checking the internet connection).
enum class CertificateRefusal { WrongName, UnknownIssuer, Expired, OldTls };
Error certificate_refusal_error(CertificateRefusal why, std::string_view host);
// Keys class, retryable, action, detail in that order; then `repair` where the advice leads to a
// place of the page (the error's own, or its class's where the class's advice is sent), and
// `run` for a busy answer that knows the run it waits for.
nlohmann::ordered_json serialize_command_error(const CommandError& e);
// The place the class's own advice leads to, or "" (the setup advice leads nowhere: the wizard
// shows it on the step that mends it).
std::string_view error_class_repair(ErrorClass c, bool during_setup);

// What a command body answers: its value or a CommandError.
template <typename T>
class CommandResult {
public:
    CommandResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    CommandResult(CommandError error) : v_(std::in_place_index<1>, std::move(error)) {}
    // An error chain becomes a CommandError through describe_error.
    CommandResult(Error error) : v_(std::in_place_index<1>, describe_error(std::move(error))) {}

    bool ok() const { return v_.index() == 0; }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    CommandError& error() { return std::get<1>(v_); }
    const CommandError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, CommandError> v_;
};

using JsonResult = CommandResult<nlohmann::ordered_json>;

// A body's value through its to_json, or its error unchanged.
template <typename T>
JsonResult as_json(CommandResult<T> r) {
    if (!r.ok()) return std::move(r.error());
    return to_json(r.value());
}

}  // namespace lunaro
