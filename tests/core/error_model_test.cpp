/*
 * Checks how errors are sorted into classes, described and sent to the page as JSON. A server's
 * text or a chain of nested errors is reduced to one ErrorClass, describe_error joins the chain's
 * texts with that class into a CommandError, and serialize_command_error adds the advice the user
 * reads. Many tests are tables of input and expected result, and the order of the rules under test
 * matters, because the first match wins. The Danish advice is compared literally, so rewording it
 * means changing the expected strings here. The tests share no mutable state and can run in any
 * order.
 */
#include "core/error_model.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace lunaro;

namespace {

// Goes through classify_error, not straight to classify_imap_text, so it also covers the step from
// a No error to the text rules.
ErrorClass imap_no(const std::string& text) { return classify_error(Error::imap_error(ImapErrorKind::No, text)); }

}  // namespace

TEST(ErrorModel, ClassNamesAndRetryable) {
    // code fixes the numeric value of each class. The numbers matter beyond their names:
    // ACTION_TEXTS and SETUP_ACTION_TEXTS are indexed with the class, so renumbering would pair a
    // class with another's advice.
    struct Row { ErrorClass c; int code; const char* name; bool retryable; };
    const std::vector<Row> rows = {
        {ErrorClass::Auth, 0, "auth", false},         {ErrorClass::Network, 1, "network", true},
        {ErrorClass::RateLimit, 2, "rate_limit", true}, {ErrorClass::MailboxGone, 3, "mailbox_gone", false},
        {ErrorClass::Protocol, 4, "protocol", false}, {ErrorClass::Local, 5, "local", false},
        {ErrorClass::Busy, 6, "busy", true},          {ErrorClass::Unknown, 7, "unknown", false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(static_cast<int>(r.c), r.code);
        // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
        // addresses.
        EXPECT_STREQ(error_class_name(r.c), r.name);
        EXPECT_EQ(error_class_retryable(r.c), r.retryable) << r.name;
    }
}

TEST(ErrorModel, ImapResponseCodesInTableOrder) {
    struct Row { const char* text; ErrorClass want; };
    // The order of the code table decides, not the order in the text: "[LIMIT] [NOPERM]" is Auth
    // because NOPERM is tried before LIMIT, although LIMIT stands first in the message.
    const std::vector<Row> rows = {
        {"[AUTHENTICATIONFAILED] nope", ErrorClass::Auth},
        {"[AUTHORIZATIONFAILED]", ErrorClass::Auth},
        {"[EXPIRED] password expired", ErrorClass::Auth},
        {"[PRIVACYREQUIRED]", ErrorClass::Auth},
        {"[NOPERM] no access", ErrorClass::Auth},
        {"[CONTACTADMIN]", ErrorClass::Auth},
        {"[UNAVAILABLE] backend down", ErrorClass::Network},
        {"[INUSE] mailbox in use", ErrorClass::RateLimit},
        {"[LIMIT] too much", ErrorClass::RateLimit},
        {"[THROTTLED]", ErrorClass::RateLimit},
        {"[NONEXISTENT] Unknown Mailbox", ErrorClass::MailboxGone},
        {"[SERVERBUG]", ErrorClass::Protocol},
        {"[CLIENTBUG]", ErrorClass::Protocol},
        {"[CANNOT]", ErrorClass::Protocol},
        {"[CORRUPTION]", ErrorClass::Protocol},
        {"[ALREADYEXISTS] Mailbox exists", ErrorClass::Protocol},
        {"[EXPUNGEISSUED]", ErrorClass::Protocol},
        {"[OVERQUOTA] Quota exceeded", ErrorClass::Protocol},
        // Codes are tried before phrases, and the earlier code wins.
        {"[AUTHENTICATIONFAILED] Invalid credentials", ErrorClass::Auth},
        {"[ALREADYEXISTS] nonexistent", ErrorClass::Protocol},
        {"[OVERQUOTA] too many connections", ErrorClass::Protocol},
        {"[LIMIT] [NOPERM]", ErrorClass::Auth},
        // Brackets are part of the code: a bare word is not a code.
        {"limit reached", ErrorClass::Protocol},
        {"NONEXISTENT", ErrorClass::MailboxGone},  // through the phrase table
    };
    for (const auto& r : rows) EXPECT_EQ(classify_imap_text(r.text), r.want) << r.text;
}

// Phrases are found anywhere in the text and without regard to case, so "LOGIN failed." and a
// phrase followed by a mailbox name both match.
TEST(ErrorModel, ImapPhrasesInTableOrder) {
    struct Row { const char* text; ErrorClass want; };
    // The order of the phrase table settles mixed texts. "login failed, try again later" is Auth,
    // since login phrases come before the rate-limit ones, while "no such mailbox, try again
    // later" is RateLimit, since the missing-mailbox phrases come last. Moving a group in the
    // table changes these two rows.
    const std::vector<Row> rows = {
        {"Invalid credentials (Failure)", ErrorClass::Auth},
        {"AUTHENTICATION FAILED.", ErrorClass::Auth},
        {"invalid login or password", ErrorClass::Auth},
        {"LOGIN failed.", ErrorClass::Auth},
        {"Invalid password", ErrorClass::Auth},
        {"Application-specific password required", ErrorClass::Auth},
        {"Web login required", ErrorClass::Auth},
        {"Please log in via your web browser", ErrorClass::Auth},
        {"Your account is disabled", ErrorClass::Auth},
        {"Account locked", ErrorClass::Auth},
        {"Too many simultaneous connections. (Failure)", ErrorClass::RateLimit},
        {"tOo MaNy SiMuLtAnEoUs CoNnEcTiOnS", ErrorClass::RateLimit},
        {"Too many connections from your IP", ErrorClass::RateLimit},
        {"Too many requests", ErrorClass::RateLimit},
        {"Rate limit exceeded", ErrorClass::RateLimit},
        {"Request is throttled", ErrorClass::RateLimit},
        {"Throttling in effect", ErrorClass::RateLimit},
        {"Try again later", ErrorClass::RateLimit},
        {"Unknown Mailbox: Foo", ErrorClass::MailboxGone},
        {"No such mailbox", ErrorClass::MailboxGone},
        {"Mailbox doesn't exist: X", ErrorClass::MailboxGone},
        {"Mailbox does not exist", ErrorClass::MailboxGone},
        {"Folder nonexistent", ErrorClass::MailboxGone},
        // An earlier phrase wins over a later one.
        {"login failed, try again later", ErrorClass::Auth},
        {"no such mailbox, try again later", ErrorClass::RateLimit},
        // Nothing known: protocol.
        {"", ErrorClass::Protocol},
        {"Something odd happened", ErrorClass::Protocol},
    };
    for (const auto& r : rows) EXPECT_EQ(classify_imap_text(r.text), r.want) << r.text;
}

TEST(ErrorModel, OnlyAsciiLettersAreLowerCased) {
    // U+0130 (LATIN CAPITAL LETTER I WITH DOT ABOVE) in place of the I of "invalid": not found.
    EXPECT_EQ(classify_imap_text("\xC4\xB0nvalid credentials"), ErrorClass::Protocol);
    // U+212A KELVIN SIGN would lower-case to k under Unicode rules: "too many requests" only with ASCII k.
    EXPECT_EQ(classify_imap_text("unknown mailbox"), ErrorClass::MailboxGone);
    // The three octets E2 84 AA are the Kelvin sign in UTF-8, standing where the k of "unknown"
    // belongs. Lower-casing by Unicode rules would turn it into k and give MailboxGone; with ASCII
    // rules no phrase matches, so the result is Protocol.
    EXPECT_EQ(classify_imap_text("un\xE2\x84\xAAnown mailbox"), ErrorClass::Protocol);
    // Non-ASCII bytes pass through unchanged next to a phrase.
    EXPECT_EQ(classify_imap_text("Æ Ø Å login failed"), ErrorClass::Auth);
    // B, C and Z are lowered, while the two octets of Æ stay as they are. The single octet 80 is
    // not valid UTF-8 on its own and still passes through, so server text in another encoding is
    // neither rejected nor changed.
    EXPECT_EQ(ascii_lower("ÆBC\x80Z"), "Æbc\x80z");
}

TEST(ErrorModel, ImapSubKinds) {
    struct Row { ImapErrorKind k; const char* text; ErrorClass want; };
    // Only Bad and No have their text examined. The other kinds have a fixed class: Bye stays
    // Unknown although its text holds a rate-limit phrase, and Append stays Protocol in spite of
    // "login failed".
    const std::vector<Row> rows = {
        {ImapErrorKind::Io, "broken", ErrorClass::Network},
        {ImapErrorKind::TlsHandshake, "handshake", ErrorClass::Network},
        {ImapErrorKind::Tls, "tls", ErrorClass::Network},
        {ImapErrorKind::Bad, "[CLIENTBUG] bad", ErrorClass::Protocol},
        {ImapErrorKind::Bad, "Too many requests", ErrorClass::RateLimit},
        {ImapErrorKind::No, "[AUTHENTICATIONFAILED] Invalid credentials", ErrorClass::Auth},
        {ImapErrorKind::No, "", ErrorClass::Protocol},
        {ImapErrorKind::Bye, "Too many simultaneous connections", ErrorClass::Unknown},
        {ImapErrorKind::ConnectionLost, "", ErrorClass::Network},
        {ImapErrorKind::Parse, "", ErrorClass::Protocol},
        {ImapErrorKind::Validate, "", ErrorClass::Protocol},
        {ImapErrorKind::Append, "login failed", ErrorClass::Protocol},
        {ImapErrorKind::Other, "login failed", ErrorClass::Unknown},
    };
    for (const auto& r : rows) {
        // The kind is printed as a number next to the text, because some rows have an empty text
        // and could not be told apart by it.
        EXPECT_EQ(classify_error(Error::imap_error(r.k, r.text)), r.want) << static_cast<int>(r.k) << " " << r.text;
    }
    EXPECT_EQ(imap_no("[NONEXISTENT]"), ErrorClass::MailboxGone);
}

TEST(ErrorModel, LibraryKinds) {
    EXPECT_EQ(classify_error(Error::tls("record")), ErrorClass::Network);
    EXPECT_EQ(classify_error(Error::tls_handshake("certificate")), ErrorClass::Network);
    // A locked database is Local, not Busy. Busy is the class for an account that is already being
    // worked on, as the describe_error test shows.
    EXPECT_EQ(classify_error(Error::sqlite(5, "database is locked")), ErrorClass::Local);
    EXPECT_EQ(classify_error(Error::keyring("no secret service")), ErrorClass::Local);
    // The flag given as second argument makes no difference to the class: both keyring errors are
    // Local.
    EXPECT_EQ(classify_error(Error::keyring("not found", true)), ErrorClass::Local);
    // Neither of these says what went wrong in a way the rules know, so the class is Unknown and
    // not a guess from the text.
    EXPECT_EQ(classify_error(Error::other("library")), ErrorClass::Unknown);
    EXPECT_EQ(classify_error(Error::message("plain")), ErrorClass::Unknown);
}

TEST(ErrorModel, IoErrnoKinds) {
    // These codes mean that a connection could not be made or was lost. They become Network, which
    // is a retryable class.
    for (int err : {ECONNREFUSED, ECONNRESET, EHOSTUNREACH, ENETUNREACH, ECONNABORTED, ENOTCONN, EADDRINUSE,
                    EADDRNOTAVAIL, ENETDOWN, EPIPE, ETIMEDOUT}) {
        EXPECT_EQ(classify_error(io_error_from_errno(err)), ErrorClass::Network) << err;
    }
    // Everything else is Local, including codes that sockets also produce, such as EAGAIN, EINTR
    // and EINPROGRESS. The final 0 is no error code at all and falls to Local like the rest.
    for (int err : {ENOENT, EACCES, EPERM, EEXIST, EAGAIN, ENOTDIR, EISDIR, ENOTEMPTY, EROFS, ELOOP, ESTALE, EINVAL,
                    ENOSPC, ESPIPE, EDQUOT, EFBIG, EBUSY, ETXTBSY, EDEADLK, EXDEV, EMLINK, ENAMETOOLONG, E2BIG, EINTR,
                    ENOSYS, EOPNOTSUPP, ENOMEM, EINPROGRESS, EIO, 0}) {
        EXPECT_EQ(classify_error(io_error_from_errno(err)), ErrorClass::Local) << err;
    }
}

TEST(ErrorModel, FirstKnownLinkDecides) {
    // Context and message links are passed over.
    Error e = Error::io(ECONNRESET, "connection reset").context("inner").context("outer");
    // The chain is read from the outside in: "outer" and "inner" say nothing about the kind, and
    // the I/O error beneath them gives Network.
    EXPECT_EQ(classify_error(e), ErrorClass::Network);

    // Classified outside an I/O error: the Classified link decides.
    Error c = Error::classified(ErrorClass::Protocol, "odd answer").with_cause(Error::io(ECONNRESET, "reset"));
    // Going inwards, the Classified link comes before the connection reset, so its Protocol wins
    // over the Network below it.
    EXPECT_EQ(classify_error(c.context("ctx")), ErrorClass::Protocol);

    // A library error of another kind is passed over too.
    Error o = Error::other("wrapper").with_cause(Error::sqlite(1, "x"));
    // An Other error alone would be Unknown, but it does not stop the search, so the SQLite error
    // beneath it decides.
    EXPECT_EQ(classify_error(o), ErrorClass::Local);

    // Only context and message links: unknown.
    EXPECT_EQ(classify_error(Error::message("a").context("b").context("c")), ErrorClass::Unknown);

    // An SQLite error outside a network error: local.
    Error s = Error::sqlite(1, "db").with_cause(Error::io(ETIMEDOUT, "t"));
    // The SQLite error is met first and ends the search; the timeout that caused it is not looked
    // at.
    EXPECT_EQ(classify_error(s), ErrorClass::Local);
}

TEST(ErrorModel, DescribeErrorJoinsTheChain) {
    CommandError a = describe_error(Error::sqlite(1, "B").context("A"));
    // context() wraps the error from outside, so the text added last comes first in the detail.
    EXPECT_EQ(a.detail, "A — B");
    EXPECT_EQ(a.cls, ErrorClass::Local);
    // describe_error leaves the flag unset. Code that reports a failure during account setup has
    // to set it afterwards, as the certificate helper further down does.
    EXPECT_FALSE(a.during_setup);

    CommandError b = describe_error(Error::io(ECONNRESET, "connection reset").context("kunne ikke hente").context("synkronisering fejlede"));
    // Three links give two separators, outermost first, and the innermost text is kept as the
    // technical cause.
    EXPECT_EQ(b.detail, "synkronisering fejlede — kunne ikke hente — connection reset");
    EXPECT_EQ(b.cls, ErrorClass::Network);

    CommandError c = describe_error(Error::classified(ErrorClass::Busy, "kontoen synkroniseres allerede i baggrunden"));
    // With a single link there is no separator, and the class is not written into the detail.
    EXPECT_EQ(c.detail, "kontoen synkroniseres allerede i baggrunden");
    EXPECT_EQ(c.cls, ErrorClass::Busy);

    CommandError d = describe_error(Error::imap_error(ImapErrorKind::Bye, "Server shutting down"));
    EXPECT_EQ(d.cls, ErrorClass::Unknown);
    // The unknown class still gets advice of its own, so the user is never shown an empty action
    // for it. The words "Server shutting down" play no part in choosing it.
    EXPECT_EQ(serialize_command_error(d)["action"],
              "Lunaro kunne ikke afgøre, hvad der gik galt. Prøv igen — sker det stadig, så gem den tekniske detalje og meld fejlen.");
}

TEST(ErrorModel, CommandErrorJsonForEveryClassAndAdviceSet) {
    // Each class has two expected forms, since the same failure calls for other advice while an
    // account is being set up. Local, Busy and Unknown read the same in both.
    struct Row { ErrorClass c; const char* json; const char* setup_json; };
    // clang-format off
    const std::vector<Row> rows = {
        {ErrorClass::Auth,
         R"({"class":"auth","retryable":false,"action":"Adgangskoden blev afvist. Opret en ny app-adgangskode hos udbyderen, klik på Forbind igen ved kontoen, og indsæt den dér. Kontoens post og kladder bliver, hvor de er.","detail":"d — e"})",
         R"({"class":"auth","retryable":false,"action":"Adgangskoden blev afvist. Tjek, at det er en app-adgangskode fra udbyderen og ikke den, du logger på hjemmesiden med — og at den er kopieret hel.","detail":"d — e"})"},
        {ErrorClass::Network,
         R"({"class":"network","retryable":true,"action":"Serveren kunne ikke nås. Tjek din internetforbindelse — Lunaro prøver igen af sig selv, og den post, der allerede er hentet, kan læses imens.","detail":"d — e"})",
         R"({"class":"network","retryable":true,"action":"Serveren kunne ikke nås. Tjek din internetforbindelse og serveradressen — en tastefejl i værtsnavnet ligner en manglende forbindelse.","detail":"d — e"})"},
        {ErrorClass::RateLimit,
         R"({"class":"rate_limit","retryable":true,"action":"Serveren beder os vente. Lunaro holder pause og prøver igen. Bruger andre programmer den samme konto, så luk dem, mens Lunaro henter.","detail":"d — e"})",
         // Setting up, nothing tries again until the user does.
         R"({"class":"rate_limit","retryable":true,"action":"Serveren beder os vente. Vent lidt, og prøv igen. Bruger andre programmer den samme konto, så luk dem imens.","detail":"d — e"})"},
        {ErrorClass::MailboxGone,
         R"({"class":"mailbox_gone","retryable":false,"action":"Mappen findes ikke længere på serveren. Opret den igen hos udbyderen — eller er det kontoens indbakke, så ret postkassens navn under Serverindstillinger.","detail":"d — e","repair":"servers"})",
         R"({"class":"mailbox_gone","retryable":false,"action":"Postkassen findes ikke på serveren. Ret navnet under Serverindstillinger; hos de fleste udbydere hedder den INBOX.","detail":"d — e"})"},
        {ErrorClass::Protocol,
         R"({"class":"protocol","retryable":false,"action":"Serveren svarede noget, Lunaro ikke forstod. Synkronisér kontoen forfra — hjælper det ikke, så gem den tekniske detalje og meld fejlen.","detail":"d — e"})",
         R"({"class":"protocol","retryable":false,"action":"Serveren svarede noget, Lunaro ikke forstod. Tjek serveradressen og porten; IMAP er som regel 993 og SMTP 465.","detail":"d — e"})"},
        {ErrorClass::Local,
         R"({"class":"local","retryable":false,"action":"Lunaro kunne ikke læse eller skrive på din egen maskine. Tjek at der er plads på disken, og at Lunaro har adgang til sin datamappe.","detail":"d — e"})",
         R"({"class":"local","retryable":false,"action":"Lunaro kunne ikke læse eller skrive på din egen maskine. Tjek at der er plads på disken, og at Lunaro har adgang til sin datamappe.","detail":"d — e"})"},
        {ErrorClass::Busy,
         R"({"class":"busy","retryable":true,"action":"Lunaro er allerede i gang med kontoen. Vent et øjeblik — arbejdet gør sig færdigt af sig selv, og så kan du prøve igen.","detail":"d — e"})",
         R"({"class":"busy","retryable":true,"action":"Lunaro er allerede i gang med kontoen. Vent et øjeblik — arbejdet gør sig færdigt af sig selv, og så kan du prøve igen.","detail":"d — e"})"},
        {ErrorClass::Unknown,
         R"({"class":"unknown","retryable":false,"action":"Lunaro kunne ikke afgøre, hvad der gik galt. Prøv igen — sker det stadig, så gem den tekniske detalje og meld fejlen.","detail":"d — e"})",
         R"({"class":"unknown","retryable":false,"action":"Lunaro kunne ikke afgøre, hvad der gik galt. Prøv igen — sker det stadig, så gem den tekniske detalje og meld fejlen.","detail":"d — e"})"},
    };
    // clang-format on
    for (const auto& r : rows) {
        CommandError e{"d — e", false, r.c, {}};
        // Comparing the dumped string, not a parsed object, pins the key order too. It also pins
        // the absence of repair, which only mailbox_gone carries here, and only outside setup.
        EXPECT_EQ(serialize_command_error(e).dump(), r.json);
        // Nothing but the flag changes, so any difference between the two outputs comes from the
        // setup advice. For mailbox_gone that includes losing the repair key.
        e.during_setup = true;
        EXPECT_EQ(serialize_command_error(e).dump(), r.setup_json);
    }
}

// Removing an account deletes its drafts: no advice mends a setting or a password that way.
TEST(ErrorModel, NoAdviceSendsTheUserToRemoveTheAccount) {
    // Collects the advice from its three sources: the two tables indexed by class and the texts
    // that certificate refusals bring themselves. A new source of advice has to be added here to
    // be covered.
    std::vector<std::string> advice(ACTION_TEXTS.begin(), ACTION_TEXTS.end());
    advice.insert(advice.end(), SETUP_ACTION_TEXTS.begin(), SETUP_ACTION_TEXTS.end());
    for (auto why : {CertificateRefusal::WrongName, CertificateRefusal::UnknownIssuer, CertificateRefusal::Expired,
                     CertificateRefusal::OldTls})
        advice.push_back(certificate_refusal_error(why, "imap.example.test").action);
    for (const auto& text : advice) {
        // The two phrases mean "Remove account" and "set up again". The search is for the exact
        // spelling.
        EXPECT_EQ(text.find("Fjern konto"), std::string::npos) << text;
        EXPECT_EQ(text.find("opsæt igen"), std::string::npos) << text;
    }
}

// Every advice names only places the page has, by the label it has there; a place that is a
// button of the account's card comes with the error (its class, or `repair`), and a place the
// card offers is named by the advice. Setup advice is shown in the wizard, whose step
// "Serverindstillinger" is where it goes for the server fields.
TEST(ErrorModel, EveryAdviceNamesAPlaceThePageHas) {
    enum Kind { Normal, Setup };
    struct Row {
        // name is only for the failure output. places lists each label the advice is expected to
        // contain, and an empty list claims that it contains none.
        std::string name;
        CommandError error;
        std::vector<std::string> places;  // the labels its advice names
    };
    // Builds an error without advice of its own, so the text examined is the one for its class, in
    // the normal or the setup version.
    auto of_class = [](ErrorClass c, Kind k) { return CommandError{"d", k == Setup, c, {}}; };
    // A certificate refusal goes through describe_error, as a real failure would, and keeps its
    // own advice on the way. The setup flag is set afterwards because describe_error leaves it
    // false.
    auto certificate = [](CertificateRefusal why, Kind k) {
        CommandError e = describe_error(certificate_refusal_error(why, "imap.example.test"));
        e.during_setup = k == Setup;
        return e;
    };
    // Every class appears twice, once normally and once during setup. The certificate refusals
    // follow; just the two whose advice names the server settings are repeated for setup.
    const std::vector<Row> rows = {
        {"auth", of_class(ErrorClass::Auth, Normal), {"Forbind igen"}},
        {"network", of_class(ErrorClass::Network, Normal), {}},
        {"rate_limit", of_class(ErrorClass::RateLimit, Normal), {}},
        {"mailbox_gone", of_class(ErrorClass::MailboxGone, Normal), {"Serverindstillinger"}},
        {"protocol", of_class(ErrorClass::Protocol, Normal), {"Synkronisér"}},
        {"local", of_class(ErrorClass::Local, Normal), {}},
        {"busy", of_class(ErrorClass::Busy, Normal), {}},
        {"unknown", of_class(ErrorClass::Unknown, Normal), {}},
        {"auth, setting up", of_class(ErrorClass::Auth, Setup), {}},
        {"network, setting up", of_class(ErrorClass::Network, Setup), {}},
        {"rate_limit, setting up", of_class(ErrorClass::RateLimit, Setup), {}},
        {"mailbox_gone, setting up", of_class(ErrorClass::MailboxGone, Setup), {"Serverindstillinger"}},
        {"protocol, setting up", of_class(ErrorClass::Protocol, Setup), {}},
        {"local, setting up", of_class(ErrorClass::Local, Setup), {}},
        {"busy, setting up", of_class(ErrorClass::Busy, Setup), {}},
        {"unknown, setting up", of_class(ErrorClass::Unknown, Setup), {}},
        {"certificate for another name", certificate(CertificateRefusal::WrongName, Normal), {"Serverindstillinger"}},
        {"certificate of an unknown issuer", certificate(CertificateRefusal::UnknownIssuer, Normal), {"Serverindstillinger"}},
        {"certificate expired", certificate(CertificateRefusal::Expired, Normal), {}},
        {"old TLS", certificate(CertificateRefusal::OldTls, Normal), {}},
        {"certificate for another name, setting up", certificate(CertificateRefusal::WrongName, Setup), {"Serverindstillinger"}},
        {"certificate of an unknown issuer, setting up", certificate(CertificateRefusal::UnknownIssuer, Setup),
         {"Serverindstillinger"}},
    };
    // Every label a place has on the page; anything else an advice sends the user to is no place.
    const std::vector<std::string> labels = {"Forbind igen", "Serverindstillinger", "Log ind med Microsoft",
                                             "Synkronisér", "Tilføj konto"};
    // Wordings that sound like places but match no label on the page, so an advice using them
    // would send the user looking for something that is not there.
    const std::vector<std::string> nowhere = {"kontoens opsætning", "under indstillinger", "Fjern konto", "opsæt igen"};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto json = serialize_command_error(r.error);
        const std::string text = json["action"];
        // repair is left out of the JSON when there is none, so a missing key is read as the empty
        // string and the comparisons below need no special case.
        const std::string repair = json.value("repair", "");
        auto names = [&](const std::string& label) {
            return std::find(r.places.begin(), r.places.end(), label) != r.places.end();
        };
        for (const auto& label : labels) {
            // The comparison works both ways: it fails when a listed label is missing from the
            // text, and also when the text names a label the row does not list.
            EXPECT_EQ(text.find(label) != std::string::npos, names(label)) << label << " in: " << text;
            // The label as the page writes it, never a spelling of it in lower case.
            EXPECT_EQ(ascii_lower(text).find(ascii_lower(label)) != std::string::npos, names(label)) << text;
        }
        for (const auto& place : nowhere) EXPECT_EQ(text.find(place), std::string::npos) << text;
        // The card's buttons: "Forbind igen" beside a refused login, the others beside their repair.
        EXPECT_EQ(names("Forbind igen"), json["class"] == "auth" && !r.error.during_setup);
        // No row lists this label, so for these errors the check amounts to repair never being
        // "microsoft".
        EXPECT_EQ(names("Log ind med Microsoft"), repair == "microsoft");
        // During setup the label refers to a step of the wizard, so no repair goes with it.
        // mailbox_gone names "Serverindstillinger" in both versions, but only the normal one
        // carries "servers".
        EXPECT_EQ(names("Serverindstillinger") && !r.error.during_setup, repair == "servers");
        if (r.error.during_setup) {
            // Stricter than the two checks before it: during setup no repair of any value may be
            // sent.
            EXPECT_EQ(repair, "");
        }
    }
}

// Only the advice that promises a retry is replaced, and only where the error has none of its own.
TEST(ErrorModel, ManualRetryAdviceReplacesOnlyThePromiseOfARetry) {
    // The first text is for Network and the second for RateLimit. They are made up, so they cannot
    // be mistaken for any built-in advice.
    const ManualRetryAdvice advice{"selv igen (net)", "selv igen (vent)"};
    struct Row {
        ErrorClass cls;
        bool during_setup;
        std::string own;     // the error's own advice
        std::string action;  // as sent
    };
    // The rows show what outranks the replacement: advice carried by the error itself and the
    // setup text both stay. Busy is retryable too, but keeps its class text, since only Network
    // and RateLimit have a replacement.
    const Row rows[] = {
        {ErrorClass::Network, false, "", "selv igen (net)"},
        {ErrorClass::RateLimit, false, "", "selv igen (vent)"},
        {ErrorClass::Network, false, "egen", "egen"},
        {ErrorClass::RateLimit, true, "", SETUP_ACTION_TEXTS[static_cast<size_t>(ErrorClass::RateLimit)]},
        {ErrorClass::Busy, false, "", ACTION_TEXTS[static_cast<size_t>(ErrorClass::Busy)]},
        {ErrorClass::Auth, false, "", ACTION_TEXTS[static_cast<size_t>(ErrorClass::Auth)]},
    };
    for (const auto& r : rows) {
        CommandError e{"d", r.during_setup, r.cls, r.own};
        EXPECT_EQ(serialize_command_error(with_manual_retry_advice(e, advice))["action"], r.action) << error_class_name(r.cls);
    }
    // An empty advice leaves the class's own.
    CommandError limited{"d", false, ErrorClass::RateLimit, {}};
    // Only the network text is given. The rate-limit error must then fall back to the advice of
    // its class rather than be sent with an empty action.
    EXPECT_EQ(serialize_command_error(with_manual_retry_advice(limited, {"net", {}}))["action"],
              ACTION_TEXTS[static_cast<size_t>(ErrorClass::RateLimit)]);
}

TEST(ErrorModel, CommandResultFromErrorChain) {
    // The result is built straight from an error chain, and the conversion does the same work as
    // describe_error: the class comes from the keyring link and the detail joins both texts.
    CommandResult<int> r(Error::keyring("locked").context("kunne ikke læse adgangskoden"));
    // Asserted, because the lines below read error(), which has meaning only for a failed result.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().cls, ErrorClass::Local);
    EXPECT_EQ(r.error().detail, "kunne ikke læse adgangskoden — locked");
}

TEST(ErrorModel, ClassifiedDebugForm) {
    // The message contains a quote, a newline and a backslash, the characters that have to be
    // escaped inside a quoted string.
    Error e = Error::classified(ErrorClass::RateLimit, "say \"hi\"\n\\");
    EXPECT_EQ(classified_debug_form(e), R"(Classified { class: RateLimit, message: "say \"hi\"\n\\" })");
    // The second argument selects the form over several lines, with four spaces of indentation and
    // a comma after the last field as well. The escaping of the message is the same in both forms.
    EXPECT_EQ(classified_debug_form(e, true),
              "Classified {\n    class: RateLimit,\n    message: \"say \\\"hi\\\"\\n\\\\\",\n}");
    // The length 4 is needed because the second character is NUL; built from the pointer alone,
    // the string would end after "a". The four characters are a, NUL, ESC and an apostrophe.
    Error ctl = Error::classified(ErrorClass::Busy, std::string("a\0\x1b'", 4));
    EXPECT_EQ(classified_debug_form(ctl), R"(Classified { class: Busy, message: "a\0\u{1b}'" })");
}
