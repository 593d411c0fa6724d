// Server settings for a new account, found from the address alone: the built-in provider table,
// then published autoconfiguration documents, then manual entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "core/error_model.h"

namespace lunaro {

enum class ConfigSource { Builtin, Provider, Ispdb, Manual };

struct ConfigVerdict {
    enum class Kind { Ok, Warn, Blocked };
    Kind kind = Kind::Ok;
    std::string reason;  // Warn and Blocked only
    bool operator==(const ConfigVerdict&) const = default;
};

struct DiscoveredConfig {
    std::string imap_host;
    uint16_t imap_port = 993;
    std::string smtp_host;
    uint16_t smtp_port = 465;
    std::string mailbox = "INBOX";
    std::string display_name;
    std::optional<std::string> app_password_url;
    bool needs_app_password = false;
    std::string auth = "app_password";  // or "oauth_microsoft"
    ConfigSource source = ConfigSource::Manual;
    ConfigVerdict verdict;
};

struct BuiltinProvider {
    std::vector<std::string_view> domains;
    std::string_view display_name;
    std::string_view imap_host;
    std::string_view smtp_host;
    std::string_view auth;
    std::optional<std::string_view> app_password_url;
    std::optional<std::string_view> blocked_reason;
    uint16_t imap_port;
    uint16_t smtp_port;
};

const std::vector<BuiltinProvider>& builtin_providers();

inline constexpr std::string_view REASON_IMAP_STARTTLS =
    "Udbyderen tilbyder kun IMAP med STARTTLS, som Lunaro endnu ikke taler. Felterne er udfyldt med det, der blev "
    "fundet — de skal formentlig rettes.";
inline constexpr std::string_view REASON_OTHER_USERNAME =
    "Udbyderen vil have et andet brugernavn end mailadressen. Lunaro logger altid ind med adressen, så opsætningen "
    "skal muligvis rettes.";
inline constexpr std::string_view REASON_SMTP_MISMATCH =
    "Udbyderens SMTP-opsætning passer ikke med den, Lunaro kan bruge. Tjek serveren og porten, før du forbinder.";

// Where the lookups go; tests point the database elsewhere and shorten the time-out.
struct DiscoverySettings {
    std::string ispdb_base{"https://autoconfig.thunderbird.net"};
    std::chrono::milliseconds timeout{2'000};
    size_t max_document_bytes = 256 * 1024;
};
DiscoverySettings discovery_settings();
void set_discovery_settings(const DiscoverySettings& s);

// Never fails: every dead end answers manual_config().
DiscoveredConfig discover_account_config(std::string_view email);
DiscoveredConfig manual_config();

// The settings a usable autoconfiguration document gives, or none. `source` is Provider or Ispdb.
std::optional<DiscoveredConfig> read_autoconfig_document(std::string_view xml, ConfigSource source);

// The first element among `node` and its descendants (document order) whose local name is
// `name`; its first child's text, trimmed, when that child is text, else none.
std::optional<std::string> xml_child_text(const pugi::xml_node& node, std::string_view name);
// No username element, or "%EMAILADDRESS%" in any letter case.
bool username_is_address(const pugi::xml_node& server);
// Decimal 0..65535 with an optional leading "+".
std::optional<uint16_t> parse_config_port(std::string_view text);

// Keys imap_host, imap_port, smtp_host, smtp_port, mailbox, display_name, app_password_url,
// needs_app_password, auth, source, verdict.
nlohmann::ordered_json to_json(const DiscoveredConfig& c);

// The command: the lookup on the blocking pool.
CommandResult<nlohmann::ordered_json> discover_config(const std::string& email);

}  // namespace lunaro
