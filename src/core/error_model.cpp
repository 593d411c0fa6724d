/*
 * Turns a chain of errors into one class, advice in Danish and the JSON that a failed command
 * answers with. The chain is walked from the outermost error through its causes, and the first
 * link that decides a class settles it. IMAP refusals are decided by searching the server's text,
 * other links by their kind or errno. describe_error gathers class, advice and detail into a
 * CommandError, callers may then adjust it, and serialize_command_error fills in the class's own
 * advice where the error brought none. The tables are constant, so no call depends on an earlier
 * one.
 */
#include "core/error_model.h"

#include <array>
#include <cerrno>

namespace lunaro {

namespace {

// name and retryable go into the JSON answer, variant only into the debugging form. The rows are
// picked by position, so a new class needs its row here and its text in both advice tables at the
// same index.
struct ClassInfo {
    const char* name;
    const char* variant;
    bool retryable;
};

// Indexed by the class code.
constexpr std::array<ClassInfo, 8> kClasses = {{
    {"auth", "Auth", false},
    {"network", "Network", true},
    {"rate_limit", "RateLimit", true},
    {"mailbox_gone", "MailboxGone", false},
    {"protocol", "Protocol", false},
    {"local", "Local", false},
    {"busy", "Busy", true},
    {"unknown", "Unknown", false},
}};

}  // namespace

// Same order as kClasses. These texts may promise that Lunaro tries again by itself, as those for
// network and rate_limit do; with_manual_retry_advice replaces these two for commands where that
// is untrue.
const std::array<const char*, 8> ACTION_TEXTS = {
    "Adgangskoden blev afvist. Opret en ny app-adgangskode hos udbyderen, klik på Forbind igen ved kontoen, og indsæt "
    "den dér. Kontoens post og kladder bliver, hvor de er.",
    "Serveren kunne ikke nås. Tjek din internetforbindelse — Lunaro prøver igen af sig selv, og den post, der allerede er hentet, kan læses imens.",
    "Serveren beder os vente. Lunaro holder pause og prøver igen. Bruger andre programmer den samme konto, så luk dem, mens Lunaro henter.",
    "Mappen findes ikke længere på serveren. Opret den igen hos udbyderen — eller er det kontoens indbakke, så ret "
    "postkassens navn under Serverindstillinger.",
    "Serveren svarede noget, Lunaro ikke forstod. Synkronisér kontoen forfra — hjælper det ikke, så gem den tekniske detalje og meld fejlen.",
    "Lunaro kunne ikke læse eller skrive på din egen maskine. Tjek at der er plads på disken, og at Lunaro har adgang til sin datamappe.",
    "Lunaro er allerede i gang med kontoen. Vent et øjeblik — arbejdet gør sig færdigt af sig selv, og så kan du prøve igen.",
    "Lunaro kunne ikke afgøre, hvad der gik galt. Prøv igen — sker det stadig, så gem den tekniske detalje og meld fejlen.",
};

// Same order and length as ACTION_TEXTS, since one bounds check serves both. None of the
// connection advice here promises an automatic retry. The texts for local, busy and unknown are
// the same in both tables.
const std::array<const char*, 8> SETUP_ACTION_TEXTS = {
    "Adgangskoden blev afvist. Tjek, at det er en app-adgangskode fra udbyderen og ikke den, du logger på hjemmesiden med — og at den er kopieret hel.",
    "Serveren kunne ikke nås. Tjek din internetforbindelse og serveradressen — en tastefejl i værtsnavnet ligner en manglende forbindelse.",
    "Serveren beder os vente. Vent lidt, og prøv igen. Bruger andre programmer den samme konto, så luk dem imens.",
    "Postkassen findes ikke på serveren. Ret navnet under Serverindstillinger; hos de fleste udbydere hedder den INBOX.",
    "Serveren svarede noget, Lunaro ikke forstod. Tjek serveradressen og porten; IMAP er som regel 993 og SMTP 465.",
    "Lunaro kunne ikke læse eller skrive på din egen maskine. Tjek at der er plads på disken, og at Lunaro har adgang til sin datamappe.",
    "Lunaro er allerede i gang med kontoen. Vent et øjeblik — arbejdet gør sig færdigt af sig selv, og så kan du prøve igen.",
    "Lunaro kunne ikke afgøre, hvad der gik galt. Prøv igen — sker det stadig, så gem den tekniske detalje og meld fejlen.",
};

namespace {

// A code past the table's end gets the row of Unknown instead of reading out of bounds.
const ClassInfo& info(ErrorClass c) {
    auto i = static_cast<size_t>(c);
    return kClasses[i < kClasses.size() ? i : static_cast<size_t>(ErrorClass::Unknown)];
}

// The needle must be written in lower case: it is searched for in text that ascii_lower has
// already folded, so a capital letter would never match.
struct TextRule {
    std::string_view needle;
    ErrorClass cls;
};

// Response codes keep their brackets, so that "[limit]" matches the code but not the word "limit"
// in a sentence. They are tried before the phrases.
constexpr std::array<TextRule, 18> kImapCodes = {{
    {"[authenticationfailed]", ErrorClass::Auth},
    {"[authorizationfailed]", ErrorClass::Auth},
    {"[expired]", ErrorClass::Auth},
    {"[privacyrequired]", ErrorClass::Auth},
    {"[noperm]", ErrorClass::Auth},
    {"[contactadmin]", ErrorClass::Auth},
    {"[unavailable]", ErrorClass::Network},
    {"[inuse]", ErrorClass::RateLimit},
    {"[limit]", ErrorClass::RateLimit},
    {"[throttled]", ErrorClass::RateLimit},
    {"[nonexistent]", ErrorClass::MailboxGone},
    {"[serverbug]", ErrorClass::Protocol},
    {"[clientbug]", ErrorClass::Protocol},
    {"[cannot]", ErrorClass::Protocol},
    {"[corruption]", ErrorClass::Protocol},
    {"[alreadyexists]", ErrorClass::Protocol},
    {"[expungeissued]", ErrorClass::Protocol},
    {"[overquota]", ErrorClass::Protocol},
}};

// Free wording, tried from the top when no code matched, so order decides between two hits: "Login
// failed: too many connections" gives Auth, as "login failed" stands higher. "throttl" is cut
// short to match both "throttled" and "throttling".
constexpr std::array<TextRule, 21> kImapPhrases = {{
    {"invalid credentials", ErrorClass::Auth},
    {"authentication failed", ErrorClass::Auth},
    {"invalid login", ErrorClass::Auth},
    {"login failed", ErrorClass::Auth},
    {"invalid password", ErrorClass::Auth},
    {"application-specific password", ErrorClass::Auth},
    {"web login required", ErrorClass::Auth},
    {"log in via your web browser", ErrorClass::Auth},
    {"account is disabled", ErrorClass::Auth},
    {"account locked", ErrorClass::Auth},
    {"too many simultaneous connections", ErrorClass::RateLimit},
    {"too many connections", ErrorClass::RateLimit},
    {"too many requests", ErrorClass::RateLimit},
    {"rate limit", ErrorClass::RateLimit},
    {"throttl", ErrorClass::RateLimit},
    {"try again later", ErrorClass::RateLimit},
    {"unknown mailbox", ErrorClass::MailboxGone},
    {"no such mailbox", ErrorClass::MailboxGone},
    {"mailbox doesn't exist", ErrorClass::MailboxGone},
    {"mailbox does not exist", ErrorClass::MailboxGone},
    {"nonexistent", ErrorClass::MailboxGone},
}};

// Separates a failed connection from a failure on this machine, since both arrive as
// ErrorKind::Io. An errno outside this list, such as ENOSPC for a full disk, makes link_class
// answer Local.
bool is_network_errno(int err) {
    switch (err) {
        case ECONNREFUSED:
        case ECONNRESET:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ECONNABORTED:
        case ENOTCONN:
        case EADDRINUSE:
        case EADDRNOTAVAIL:
        case ENETDOWN:
        case EPIPE:
        case ETIMEDOUT:
            return true;
        default:
            return false;
    }
}

// Only Bad and No are judged by the server's text; the other kinds decide by themselves. It gives
// a class in every case, so an IMAP link ends the walk along the chain, even with Unknown.
std::optional<ErrorClass> imap_class(const Error& e) {
    switch (e.imap) {
        case ImapErrorKind::Io:
        case ImapErrorKind::TlsHandshake:
        case ImapErrorKind::Tls:
        case ImapErrorKind::ConnectionLost:
            return ErrorClass::Network;
        case ImapErrorKind::Bad:
        case ImapErrorKind::No:
            return classify_imap_text(e.text);
        case ImapErrorKind::Bye:
            return ErrorClass::Unknown;
        case ImapErrorKind::Parse:
        case ImapErrorKind::Validate:
        case ImapErrorKind::Append:
            return ErrorClass::Protocol;
        case ImapErrorKind::Other:
            return ErrorClass::Unknown;
    }
    return ErrorClass::Unknown;
}

// The class this one link decides, or none when the link is passed over.
std::optional<ErrorClass> link_class(const Error& e) {
    // Context, Message and Other only add text, so they give none and the walk goes on to their
    // cause. Unknown is different: it is a decision and stops the walk.
    switch (e.kind) {
        case ErrorKind::Classified: return e.cls;
        case ErrorKind::Imap: return imap_class(e);
        case ErrorKind::Tls:
        case ErrorKind::TlsHandshake: return ErrorClass::Network;
        case ErrorKind::Sqlite:
        case ErrorKind::Keyring: return ErrorClass::Local;
        case ErrorKind::Io: return is_network_errno(e.code) ? ErrorClass::Network : ErrorClass::Local;
        case ErrorKind::Context:
        case ErrorKind::Message:
        case ErrorKind::Other: return std::nullopt;
    }
    return std::nullopt;
}

void append_escaped(std::string& out, const std::string& s) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    // Unsigned, because where char is signed a byte from 0x80 up would be negative, pass the test
    // for c < 0x20 and be escaped.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u{";
                    if (c >= 0x10) out += hex[c >> 4];
                    out += hex[c & 0xf];
                    out += '}';
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

}  // namespace

const char* error_class_name(ErrorClass c) { return info(c).name; }
const char* error_class_variant(ErrorClass c) { return info(c).variant; }
bool error_class_retryable(ErrorClass c) { return info(c).retryable; }
// The index is checked once for both tables, and a code out of range gets the advice of Unknown.
const char* error_class_action(ErrorClass c, bool during_setup) {
    auto i = static_cast<size_t>(c);
    if (i >= ACTION_TEXTS.size()) i = static_cast<size_t>(ErrorClass::Unknown);
    return during_setup ? SETUP_ACTION_TEXTS[i] : ACTION_TEXTS[i];
}

// Shows only this link's class and text; its causes, advice and repair place are left out.
std::string classified_debug_form(const Error& e, bool multiline) {
    std::string out = "Classified";
    if (multiline) {
        out += " {\n    class: ";
        out += error_class_variant(e.cls);
        out += ",\n    message: ";
        append_escaped(out, e.text);
        out += ",\n}";
    } else {
        out += " { class: ";
        out += error_class_variant(e.cls);
        out += ", message: ";
        append_escaped(out, e.text);
        out += " }";
    }
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string s(text);
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// All codes are tried before any phrase, so the server's code outweighs its wording:
// "[UNAVAILABLE] Authentication failed" is Network, not Auth. A refusal that matches nothing is
// Protocol, which is not retryable.
ErrorClass classify_imap_text(std::string_view text) {
    const std::string lower = ascii_lower(text);
    for (const auto& rule : kImapCodes) {
        if (lower.find(rule.needle) != std::string::npos) return rule.cls;
    }
    for (const auto& rule : kImapPhrases) {
        if (lower.find(rule.needle) != std::string::npos) return rule.cls;
    }
    return ErrorClass::Protocol;
}

// The outermost deciding link wins. A Context around an IMAP No with "[THROTTLED]" is passed over
// and the IMAP link gives RateLimit; a chain where no link decides is Unknown.
ErrorClass classify_error(const Error& error) {
    for (const Error* e = &error; e; e = e->cause.get()) {
        if (auto c = link_class(*e)) return *c;
    }
    return ErrorClass::Unknown;
}

std::string error_chain_text(const Error& error) {
    std::string detail = error.text;
    for (const Error* e = error.cause.get(); e; e = e->cause.get()) {
        detail += " — ";
        detail += e->text;
    }
    return detail;
}

// The result is a Classified error, so describe_error carries its own advice and repair place
// along as long as no link outside it decides first. Only WrongName uses host.
Error certificate_refusal_error(CertificateRefusal why, std::string_view host) {
    struct Texts {
        std::string detail;
        const char* action;
        std::string_view repair;
    };
    // A wrong address is mended where the account's servers are written; the wizard shows its
    // step of that name, the account's card a button.
    const Texts t = [&]() -> Texts {
        switch (why) {
            case CertificateRefusal::WrongName:
                return {"serverens certifikat gælder ikke for navnet " + std::string(host),
                        "Serverens certifikat passer ikke til serveradressen. Ret adressen under Serverindstillinger — "
                        "brug præcis det navn, udbyderen oplyser.",
                        kRepairServers};
            case CertificateRefusal::UnknownIssuer:
                return {"serverens certifikat er udstedt af en ukendt myndighed",
                        "Lunaro stoler ikke på serverens certifikat, fordi ingen kendt myndighed har udstedt det. Tjek "
                        "serveradressen under Serverindstillinger — og er du på et fremmed netværk, fx et offentligt "
                        "wi-fi, så prøv et andet.",
                        kRepairServers};
            case CertificateRefusal::Expired:
                return {"serverens certifikat er udløbet",
                        "Serverens certifikat er udløbet, så forbindelsen kan ikke stoles på. Det kan kun udbyderen "
                        "rette — kontakt udbyderen, eller vent til certifikatet er fornyet.",
                        {}};
            case CertificateRefusal::OldTls:
                // Leaves the switch for the return below it, which also gives the lambda a result
                // for a value outside the enum.
                break;
        }
        return {"serveren taler kun en for gammel TLS-version (ældre end TLS 1.2)",
                "Serveren bruger en forældet kryptering, som ikke længere er sikker. Bed udbyderen om at slå TLS 1.2 "
                "eller nyere til, eller brug en anden server.",
                {}};
    }();
    // Protocol is not retryable, unlike the Network class that a plain TLS error gets.
    Error e = Error::classified(ErrorClass::Protocol, t.detail);
    e.action = t.action;
    e.repair = std::string(t.repair);
    return e;
}

CommandError describe_error(Error error) {
    CommandError out;
    out.cls = classify_error(error);
    // Finds the same link that settled the class, so class and advice belong together. With a Tls
    // error around a Classified one the class is Network, and the inner error's advice is not
    // taken.
    for (const Error* e = &error; e; e = e->cause.get()) {
        if (!link_class(*e)) continue;
        if (e->kind == ErrorKind::Classified) {
            out.action = e->action;
            out.repair = e->repair;
        }
        break;
    }
    out.detail = error_chain_text(error);
    out.during_setup = false;
    return out;
}

// Set during_setup before calling this: an action filled in here would otherwise win over the
// set-up advice when the error is serialized. No repair place is lost by it, as neither class has
// one.
CommandError with_manual_retry_advice(CommandError error, const ManualRetryAdvice& advice) {
    if (!error.action.empty() || error.during_setup) return error;
    if (error.cls == ErrorClass::Network) error.action = advice.network;
    if (error.cls == ErrorClass::RateLimit) error.action = advice.rate_limit;
    return error;
}

std::string_view error_class_repair(ErrorClass c, bool during_setup) {
    if (during_setup) return {};
    // MailboxGone is the one class whose normal advice as a whole can send the user to the server
    // settings; Protocol errors about certificates bring their own place.
    return c == ErrorClass::MailboxGone ? kRepairServers : std::string_view{};
}

// The ordered object keeps the keys in the order they are assigned here. A plain MailboxGone error
// gives class "mailbox_gone", retryable false, the class's advice, the detail and repair
// "servers".
nlohmann::ordered_json serialize_command_error(const CommandError& e) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["class"] = error_class_name(e.cls);
    j["retryable"] = error_class_retryable(e.cls);
    j["action"] = e.action.empty() ? std::string(error_class_action(e.cls, e.during_setup)) : e.action;
    j["detail"] = e.detail;
    // The place goes with the advice that names it: an error's own advice brings its own. While
    // an account is set up, the wizard itself goes to the step that mends it.
    const std::string_view repair = e.during_setup   ? std::string_view{}
                                    : e.action.empty() ? error_class_repair(e.cls, false)
                                                       : std::string_view(e.repair);
    // Both optional keys are left out rather than sent empty. run depends on the number alone, not
    // on the class being Busy.
    if (!repair.empty()) j["repair"] = std::string(repair);
    if (e.busy_run != 0) j["run"] = e.busy_run;
    return j;
}

}  // namespace lunaro
