/*
 * Finds mail server settings for an address by trying sources from cheapest to least certain and
 * stopping at the first usable answer. The address is reduced to a lower-case domain, matched
 * against a table compiled into the program, and only then used to build URLs whose documents are
 * fetched and parsed one at a time. A failed fetch or an unusable document moves the search on,
 * and when nothing is left the default configuration is returned for manual entry. The lookup
 * settings are shared state behind a mutex and are copied once per lookup. The command wrapper
 * turns the result into JSON and exceptions into a local error.
 */
#include "accounts/discovery.h"

#include <exception>
#include <mutex>

#include "accounts/microsoft_tokens.h"
#include "base/unicode.h"
#include "platform/http_client.h"

namespace lunaro {

namespace {

// Guards g_settings, which is read and replaced only through the two accessor functions below.
std::mutex g_settings_mutex;
DiscoverySettings g_settings;

// Drops a namespace prefix, so "x:incomingServer" and "incomingServer" both match
// "incomingServer". The view points into the text passed in and must not outlive the document that
// owns it.
std::string_view local_name(const char* name) {
    std::string_view n(name);
    size_t colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// The first element, in document order, among `node` itself and its descendants that `pred` accepts.
template <typename Pred>
pugi::xml_node first_element(const pugi::xml_node& node, Pred pred) {
    // Text and other non-element nodes are filtered out here, so predicates see elements only.
    // find_node visits descendants but not the node itself, hence the separate check of `node`
    // first.
    auto accepts = [&](const pugi::xml_node& n) { return n.type() == pugi::node_element && pred(n); };
    if (accepts(node)) return node;
    return node.find_node(accepts);
}

pugi::xml_node first_named(const pugi::xml_node& node, std::string_view name) {
    return first_element(node, [&](const pugi::xml_node& n) { return local_name(n.name()) == name; });
}

// The type is compared exactly, so a "pop3" server listed before the "imap" one is passed over.
// pugixml gives an empty string for an absent attribute; the last test keeps such an element from
// matching an empty `type`.
pugi::xml_node first_server(const pugi::xml_node& doc, std::string_view element, std::string_view type) {
    return first_element(doc, [&](const pugi::xml_node& n) {
        return local_name(n.name()) == element && std::string_view(n.attribute("type").value()) == type &&
               !n.attribute("type").empty();
    });
}

// The domain is pasted into URLs, so characters such as "/", ":" and "@" must not get through.
// Upper-case letters are refused too, which means the caller has to lower-case first.
// "example.com" passes; "localhost" and ".example.com" do not.
bool domain_is_usable(std::string_view d) {
    if (d.empty()) return false;
    for (char c : d)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
    return d.find('.') != std::string_view::npos && d.front() != '.' && d.back() != '.';
}

DiscoveredConfig from_builtin(const BuiltinProvider& p) {
    DiscoveredConfig c;
    c.imap_host = p.imap_host;
    c.smtp_host = p.smtp_host;
    c.imap_port = p.imap_port;
    c.smtp_port = p.smtp_port;
    c.display_name = p.display_name;
    c.auth = p.auth;
    if (p.app_password_url) c.app_password_url = std::string(*p.app_password_url);
    // A provider needs an app password exactly when its table row has a page for making one. The
    // Gmail row gives true, the Outlook.com row false.
    c.needs_app_password = p.app_password_url.has_value();
    c.source = ConfigSource::Builtin;
    if (p.blocked_reason) c.verdict = {ConfigVerdict::Kind::Blocked, std::string(*p.blocked_reason)};
    return c;
}

// Every failure gives the same empty answer, because the caller's only reaction is to try the next
// address.
std::optional<std::string> fetch_document(const std::string& url, const DiscoverySettings& s) {
    HttpRequest req;
    req.url = url;
    req.timeout = s.timeout;
    req.max_body_bytes = s.max_document_bytes;
    auto r = http_request(req);
    if (!r || r->status != 200 || r->body_failure) return std::nullopt;
    // The parser is later told that the input is UTF-8 and does no detection of its own, so other
    // bytes are stopped here.
    if (!unicode::is_valid_utf8(r->body)) return std::nullopt;
    return std::move(r->body);
}

// A DNS name has at most 253 octets; one longer, or one holding a control or invisible
// direction character, names no server and is not shown as one.
std::optional<std::string> host_name(std::optional<std::string> text) {
    constexpr size_t kHostMax = 253;
    // Comparing the quoted text with the original makes this a test, not a repair: a name that
    // would have to be shortened or altered is refused whole.
    if (!text || unicode::quoted_outside_text(*text, kHostMax) != *text) return std::nullopt;
    return text;
}

// The provider's name stands in the wizard's sentences.
constexpr size_t kDisplayNameMax = 100;

const char* source_name(ConfigSource s) {
    switch (s) {
        case ConfigSource::Builtin: return "builtin";
        case ConfigSource::Provider: return "provider";
        case ConfigSource::Ispdb: return "ispdb";
        case ConfigSource::Manual: break;
    }
    return "manual";
}

}  // namespace

const std::vector<BuiltinProvider>& builtin_providers() {
    // Built on first use and kept for the life of the program, so the returned reference stays
    // valid. Domains must be written in lower case, since they are compared for equality with a
    // lower-cased domain; a subdomain such as "mail.gmail.com" does not match its parent. In each
    // row the two optional texts come before the IMAP and SMTP ports.
    static const std::vector<BuiltinProvider> table = {
        {{"gmail.com", "googlemail.com"}, "Gmail", "imap.gmail.com", "smtp.gmail.com", "app_password",
         "https://myaccount.google.com/apppasswords", std::nullopt, 993, 465},
        {{"yahoo.com", "yahoo.dk", "ymail.com", "rocketmail.com"}, "Yahoo Mail", "imap.mail.yahoo.com",
         "smtp.mail.yahoo.com", "app_password", "https://login.yahoo.com/account/security/app-passwords",
         std::nullopt, 993, 465},
        {{"icloud.com", "me.com", "mac.com"}, "iCloud Mail", "imap.mail.me.com", "smtp.mail.me.com", "app_password",
         "https://account.apple.com/account/manage", std::nullopt, 993, 587},
        {{"outlook.com", "hotmail.com", "live.com", "msn.com", "outlook.dk", "hotmail.dk", "live.dk"}, "Outlook.com",
         MICROSOFT_IMAP_HOST, MICROSOFT_SMTP_HOST, "oauth_microsoft", std::nullopt, std::nullopt, 993, 587},
    };
    return table;
}

// Returns a copy, so a lookup can run for seconds without holding the lock or seeing a change
// halfway.
DiscoverySettings discovery_settings() {
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    return g_settings;
}

void set_discovery_settings(const DiscoverySettings& s) {
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    g_settings = s;
}

DiscoveredConfig manual_config() { return DiscoveredConfig{}; }

std::optional<std::string> xml_child_text(const pugi::xml_node& node, std::string_view name) {
    pugi::xml_node el = first_named(node, name);
    // Text that is only white space is dropped by the default parse options, so such an element
    // has no child and gives none, just as an empty one does.
    if (!el) return std::nullopt;
    pugi::xml_node child = el.first_child();
    if (!child || (child.type() != pugi::node_pcdata && child.type() != pugi::node_cdata)) return std::nullopt;
    return std::string(unicode::trim_white_space(child.value()));
}

bool username_is_address(const pugi::xml_node& server) {
    auto name = xml_child_text(server, "username");
    return !name || ascii_lower(*name) == "%emailaddress%";
}

// Zero is accepted, and so are leading zeros. A lone "+" is empty once the sign is removed and
// gives none.
std::optional<uint16_t> parse_config_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
        // Checking after each digit keeps v at 655359 or below, so 32 bits cannot overflow however
        // long the text is. "70000" is refused at its fifth digit.
        if (v > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(v);
}

std::optional<DiscoveredConfig> read_autoconfig_document(std::string_view xml, ConfigSource source) {
    pugi::xml_document doc;
    // The document type is parsed only to be refused: outside documents get no DTD processing.
    auto parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8);
    if (!parsed) return std::nullopt;
    // The parse_doctype flag makes the declaration appear as a node; without it the parser would
    // skip it silently and this loop would find nothing to refuse.
    for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_doctype) return std::nullopt;

    pugi::xml_node imap = first_server(doc, "incomingServer", "imap");
    if (!imap) return std::nullopt;
    pugi::xml_node smtp = first_server(doc, "outgoingServer", "smtp");
    if (!smtp) return std::nullopt;

    DiscoveredConfig c;
    // Host and port are required for both servers. A document lacking one is given up entirely, so
    // defaults are never mixed with published values.
    auto imap_host = host_name(xml_child_text(imap, "hostname"));
    auto imap_port_text = xml_child_text(imap, "port");
    if (!imap_host || !imap_port_text) return std::nullopt;
    auto imap_port = parse_config_port(*imap_port_text);
    if (!imap_port) return std::nullopt;
    auto smtp_host = host_name(xml_child_text(smtp, "hostname"));
    auto smtp_port_text = xml_child_text(smtp, "port");
    if (!smtp_host || !smtp_port_text) return std::nullopt;
    auto smtp_port = parse_config_port(*smtp_port_text);
    if (!smtp_port) return std::nullopt;
    c.imap_host = *imap_host;
    c.imap_port = *imap_port;
    c.smtp_host = *smtp_host;
    c.smtp_port = *smtp_port;

    pugi::xml_node name_el = first_named(doc, "displayShortName");
    // The long name is used only when the short element is absent. A short element that is present
    // but empty leaves the display name empty.
    if (!name_el) name_el = first_named(doc, "displayName");
    if (name_el) {
        pugi::xml_node t = name_el.first_child();
        // Trimmed first so outer blanks do not count towards the limit, and again because the
        // limited text may end in a blank.
        if (t && (t.type() == pugi::node_pcdata || t.type() == pugi::node_cdata))
            c.display_name = std::string(unicode::trim_white_space(
                unicode::quoted_outside_text(unicode::trim_white_space(t.value()), kDisplayNameMax)));
    }

    // Only one verdict is kept, so the order decides which is shown: IMAP encryption, then
    // username, then SMTP. A missing socketType differs from "SSL" and therefore warns. STARTTLS
    // for SMTP passes on port 587 but warns on 25. The settings found are returned in each case.
    if (xml_child_text(imap, "socketType") != std::optional<std::string>("SSL"))
        c.verdict = {ConfigVerdict::Kind::Warn, std::string(REASON_IMAP_STARTTLS)};
    else if (!username_is_address(imap) || !username_is_address(smtp))
        c.verdict = {ConfigVerdict::Kind::Warn, std::string(REASON_OTHER_USERNAME)};
    else if (xml_child_text(smtp, "socketType") == std::optional<std::string>("STARTTLS") && c.smtp_port != 587)
        c.verdict = {ConfigVerdict::Kind::Warn, std::string(REASON_SMTP_MISMATCH)};
    c.source = source;
    return c;
}

DiscoveredConfig discover_account_config(std::string_view email) {
    std::string_view address = unicode::trim_white_space(email);
    size_t at = address.rfind('@');
    // The last "@" separates the domain, and both sides must be non-empty: "@example.com" and
    // "user@" go straight to manual entry.
    if (at == std::string_view::npos || at == 0 || at + 1 >= address.size()) return manual_config();
    const std::string domain = ascii_lower(unicode::trim_white_space(address.substr(at + 1)));
    if (!domain_is_usable(domain)) return manual_config();

    // A match here answers without any network request.
    for (const auto& p : builtin_providers())
        for (auto d : p.domains)
            if (d == domain) return from_builtin(p);

    const DiscoverySettings s = discovery_settings();
    const std::string ispdb = s.ispdb_base + "/v1.1/" + domain;
    // Order is preference: the domain's own two addresses come before the shared database. The
    // time-out in the settings applies to each request, not to the three together.
    const std::vector<std::pair<std::string, ConfigSource>> addresses = {
        {"https://autoconfig." + domain + "/mail/config-v1.1.xml", ConfigSource::Provider},
        {"https://" + domain + "/.well-known/autoconfig/mail/config-v1.1.xml", ConfigSource::Provider},
        {ispdb, ConfigSource::Ispdb},
    };
    for (const auto& [url, source] : addresses) {
        auto body = fetch_document(url, s);
        if (!body) continue;
        if (auto c = read_autoconfig_document(*body, source)) return *c;
    }
    return manual_config();
}

nlohmann::ordered_json to_json(const DiscoveredConfig& c) {
    nlohmann::ordered_json j;
    j["imap_host"] = c.imap_host;
    j["imap_port"] = c.imap_port;
    j["smtp_host"] = c.smtp_host;
    j["smtp_port"] = c.smtp_port;
    j["mailbox"] = c.mailbox;
    j["display_name"] = c.display_name;
    // The key is written even without a URL, as null, so readers find the same keys in each
    // answer.
    j["app_password_url"] = c.app_password_url ? nlohmann::ordered_json(*c.app_password_url) : nullptr;
    j["needs_app_password"] = c.needs_app_password;
    j["auth"] = c.auth;
    j["source"] = source_name(c.source);
    nlohmann::ordered_json v;
    // A reason is written only for warn and blocked; an ok verdict has no such key.
    switch (c.verdict.kind) {
        case ConfigVerdict::Kind::Ok: v["kind"] = "ok"; break;
        case ConfigVerdict::Kind::Warn: v["kind"] = "warn"; v["reason"] = c.verdict.reason; break;
        case ConfigVerdict::Kind::Blocked: v["kind"] = "blocked"; v["reason"] = c.verdict.reason; break;
    }
    j["verdict"] = v;
    return j;
}

CommandResult<nlohmann::ordered_json> discover_config(const std::string& email) {
    try {
        // A lookup that found nothing is still a success here, with source "manual"; only an
        // exception becomes an error.
        return to_json(discover_account_config(email));
    } catch (const std::exception& e) {
        CommandError err;
        err.detail = std::string("serveropslaget brød sammen: ") + e.what();
        err.cls = ErrorClass::Local;
        return err;
    }
}

}  // namespace lunaro
