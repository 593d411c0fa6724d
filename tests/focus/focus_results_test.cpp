// Checking a classify reply against the sent batch, and storing it in one transaction.
#include "focus/focus_results.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/scratch_dir.h"

using namespace lunaro;
using lunaro::testing::exec_or_fail;
using lunaro::testing::query_int;
using lunaro::testing::query_text;
using lunaro::testing::ScratchDir;

namespace {

// Two threads of account 1 that the replies below are checked against: thread 10 with mails 12 and
// 13, thread 11 with mail 20. The body of mail 12 has a line break, a run of blanks and a tab, so
// a quote from it is found only if white space is collapsed on both sides. Its ids and words are
// used literally in the tests, so a change here changes what their cases prove.
std::vector<FocusThread> batch() {
    FocusThread a{"1:10", 1, 10, "2:13", {}};
    a.messages = {{"12", "incoming", 1, "Regning", "Firma", "Betal venligst\n senest   fredag den 5. maj.\tTak"},
                  {"13", "outgoing", 2, "Re: Regning", "Anna", "Det gør jeg."}};
    FocusThread b{"1:11", 1, 11, "1:20", {}};
    b.messages = {{"20", "incoming", 3, "Hej", "Bo", "Kommer du?"}};
    return {a, b};
}

// A result that passes the checks as long as the id names a sent thread and the evidence is one of
// that thread's mails. It has no deadline; tests that need one set it themselves.
ModelFocusResult result(std::string id, std::string evidence) {
    ModelFocusResult r;
    r.id = std::move(id);
    r.state = "answer";
    r.priority = 40;
    r.confidence = "high";
    r.reason = "Bo spørger";
    r.evidence_message_ids = {std::move(evidence)};
    r.next_action = "reply";
    return r;
}

// The results stand in the opposite order to the batch: results[0] is thread 11 with mail 20,
// results[1] is thread 10 with mail 12. The deadline cases therefore edit results[1], whose thread
// has the mail with the date in it.
ClassifyResponse valid_reply() { return {"model-7", {result("1:11", "20"), result("1:10", "12")}}; }

// The validated results follow the order of the reply, not of the batch, and take account, thread
// and version from the sent thread they are matched to by id. Evidence ids become numbers with
// their repeats kept: "12", "12", "13" gives 12, 12, 13.
TEST(FocusValidation, AcceptsOneResultPerThreadInAnyOrder) {
    ClassifyResponse reply = valid_reply();
    reply.results[1].evidence_message_ids = {"12", "12", "13"};
    // Collapsed, the quote is "senest fredag den 5.", which occurs in the collapsed body "Betal
    // venligst senest fredag den 5. maj. Tak". Its source, mail 12, is also among the evidence, as
    // a deadline requires.
    reply.results[1].deadline = ModelDeadline{"2026-05-05", "  senest fredag\nden 5.  ", "12"};
    auto v = validate_focus_results(batch(), reply);
    ASSERT_TRUE(v.ok()) << v.error().text;
    ASSERT_EQ(v->size(), 2u);
    EXPECT_EQ((*v)[0].thread_id, 11);
    EXPECT_EQ((*v)[0].version, "1:20");
    EXPECT_FALSE((*v)[0].deadline_at.has_value());
    EXPECT_EQ((*v)[0].deadline_quote, "");
    const auto& a = (*v)[1];
    EXPECT_EQ(a.account_id, 1);
    EXPECT_EQ(a.thread_id, 10);
    EXPECT_EQ(a.version, "2:13");
    EXPECT_EQ(a.evidence_ids, (std::vector<int64_t>{12, 12, 13}));
    EXPECT_EQ(a.deadline_at, "2026-05-05");
    EXPECT_EQ(a.deadline_quote, "senest fredag den 5.") << "as it was matched: white space collapsed";
    EXPECT_EQ(a.model, "model-7");
}

// A reply with several faults reports only the first one found, so the order of the checks is part
// of what is tested. Two cases carry two faults for this: an unknown thread wins over a bad state,
// and a bad confidence wins over a bad action.
TEST(FocusValidation, RefusesInTheOrderOfTheChecks) {
    using Edit = std::function<void(ClassifyResponse&)>;
    struct Case {
        const char* what;
        Edit edit;
        const char* text;
    };
    // The letter ø is two bytes in UTF-8, so this is 320 characters in 640 bytes. It tells a limit
    // in characters from one in bytes; one more letter makes the 321 that are refused.
    const std::string reason_320 = [] {
        std::string s;
        for (int i = 0; i < 320; ++i) s += "ø";
        return s;
    }();
    // Most cases break one rule and keep the others. Mail 13 does contain "Det" and belongs to the
    // thread, so that case fails only because the evidence names mail 12 alone. "020" is refused
    // although it equals 20 as a number. A quote of blanks collapses to nothing, and an empty
    // string is found in any text, so it needs its own refusal. The date "a" is no fault here: a
    // bad date alone does not refuse a reply.
    const Case cases[] = {
        {"one result too few", [](auto& r) { r.results.pop_back(); }, "modellen returnerede ikke ét resultat pr. samtale"},
        {"no results", [](auto& r) { r.results.clear(); }, "modellen returnerede ikke ét resultat pr. samtale"},
        {"unknown thread before a bad state", [](auto& r) { r.results[0].id = "1:12"; r.results[0].state = "x"; },
         "modellen returnerede en ukendt samtale"},
        {"an id with a blank", [](auto& r) { r.results[0].id = "1:11 "; }, "modellen returnerede en ukendt samtale"},
        {"one thread twice, the other missing", [](auto& r) { r.results[1].id = "1:11"; },
         "modellen returnerede en samtale to gange"},
        {"state with a capital", [](auto& r) { r.results[0].state = "Answer"; }, "modellen returnerede en ukendt status"},
        {"state with a blank", [](auto& r) { r.results[0].state = " fyi"; }, "modellen returnerede en ukendt status"},
        {"confidence before action", [](auto& r) { r.results[0].confidence = "sure"; r.results[0].next_action = "x"; },
         "modellen returnerede ukendt sikkerhed"},
        {"action", [](auto& r) { r.results[0].next_action = "follow-up"; }, "modellen returnerede en ukendt handling"},
        {"reason of 321 characters", [&](auto& r) { r.results[0].reason = reason_320 + "x"; },
         "modellens begrundelse er for lang"},
        {"no evidence, also for fyi", [](auto& r) { r.results[0].state = "fyi"; r.results[0].evidence_message_ids.clear(); },
         "Fokus mangler en kildemail"},
        {"evidence from another thread of the batch", [](auto& r) { r.results[0].evidence_message_ids = {"20", "12"}; },
         "Fokus pegede på en ukendt kildemail"},
        {"evidence with a leading zero", [](auto& r) { r.results[0].evidence_message_ids = {"020"}; },
         "Fokus pegede på en ukendt kildemail"},
        {"deadline source not sent", [](auto& r) { r.results[1].deadline = ModelDeadline{"a", "senest", "14"}; },
         "deadline pegede på en ukendt kildemail"},
        {"deadline source not among the evidence", [](auto& r) { r.results[1].deadline = ModelDeadline{"a", "Det", "13"}; },
         "deadline-kilden stod ikke blandt kildemails"},
        {"quote of blanks only", [](auto& r) { r.results[1].deadline = ModelDeadline{"a", " \n ", "12"}; },
         "deadline-citatet fandtes ikke i kildemailen"},
        {"quote in another case", [](auto& r) { r.results[1].deadline = ModelDeadline{"a", "Senest fredag", "12"}; },
         "deadline-citatet fandtes ikke i kildemailen"},
        {"quote one character off", [](auto& r) { r.results[1].deadline = ModelDeadline{"a", "senest fredag den 6.", "12"}; },
         "deadline-citatet fandtes ikke i kildemailen"},
        {"quote from another mail", [](auto& r) { r.results[1].deadline = ModelDeadline{"a", "Det gør jeg", "12"}; },
         "deadline-citatet fandtes ikke i kildemailen"},
    };
    // A fresh valid reply for each case leaves the edit as the only possible cause of the refusal.
    // The assertion on ok() must come before error() is read.
    for (const auto& c : cases) {
        ClassifyResponse reply = valid_reply();
        c.edit(reply);
        auto v = validate_focus_results(batch(), reply);
        ASSERT_FALSE(v.ok()) << c.what;
        EXPECT_EQ(v.error().text, c.text) << c.what;
        EXPECT_EQ(v.error().kind, ErrorKind::Message) << c.what;
        EXPECT_EQ(v.error().cause, nullptr) << c.what;
    }

    ClassifyResponse long_reason = valid_reply();
    long_reason.results[0].reason = reason_320;
    EXPECT_TRUE(validate_focus_results(batch(), long_reason).ok()) << "320 letters ø (640 bytes) pass";
}

// The deadline's date is kept only in an ISO form the page can read; otherwise the card keeps
// the quote without a date. The model's name is cleaned and cut.
TEST(FocusValidation, KeepsADeadlineDateOnlyInAnIsoForm) {
    struct Case {
        const char* at;
        bool kept;
    };
    // The bounds come in pairs: 2028 is a leap year but 2100 is not, being divisible by 100 and
    // not by 400; nine digits of fraction pass and ten do not. Seconds may be left out, minutes
    // may not, and a zone is accepted only after a time, so "2026-05-05Z" fails. Blanks or a line
    // break around the date are not trimmed away.
    const Case cases[] = {
        {"2026-05-05", true}, {"2026-05-05T17:00", true}, {"2026-05-05T17:00:59", true},
        {"2026-05-05T17:00:00.123456789Z", true}, {"2026-05-05T17:00:00+02:00", true}, {"2026-05-05T23:59-11:30", true},
        {"2028-02-29", true}, {"2026-02-29", false}, {"2100-02-29", false}, {"2026-04-31", false},
        {"2026-13-01", false}, {"2026-00-10", false}, {"2026-05-05T24:00", false}, {"2026-05-05T12:60", false},
        {"2026-05-05T12:00:60", false}, {"2026-05-05T12:00:00.", false}, {"2026-05-05T12:00:00.1234567890", false},
        {"2026-05-05T12", false}, {"2026-05-05 12:00", false}, {"2026-05-05t12:00", false}, {"2026-05-05Z", false},
        {"2026-05-05T12:00+2", false}, {"2026-05-05T12:00Zx", false}, {"20260505", false}, {"5. maj", false},
        {"på fredag", false}, {"", false}, {" 2026-05-05", false}, {"2026-05-05\n", false},
    };
    // The form is checked directly and again through the validation, where a refused date still
    // gives a valid result: deadline_at is empty and the quote stays. The quote and its source are
    // correct throughout, so only the date varies.
    for (const auto& c : cases) {
        EXPECT_EQ(is_iso_date_time(c.at), c.kept) << c.at;
        ClassifyResponse reply = valid_reply();
        reply.results[1].deadline = ModelDeadline{c.at, "senest fredag", "12"};
        auto v = validate_focus_results(batch(), reply);
        ASSERT_TRUE(v.ok()) << c.at << ": " << v.error().text;
        EXPECT_EQ((*v)[1].deadline_at, c.kept ? std::optional<std::string>(c.at) : std::nullopt) << c.at;
        EXPECT_EQ((*v)[1].deadline_quote, "senest fredag") << c.at;
    }

    ClassifyResponse reply = valid_reply();
    // The escape character and the direction control go, but the visible "[31m" stays, which
    // leaves "model[31m-7", 11 bytes. The letters x then fill up to FOCUS_MODEL_MAX_BYTES, and the
    // ellipsis comes on top of that bound, unlike in focus_card_text, where it counts within it.
    reply.model = "model\x1b[31m-7\u202e" + std::string(200, 'x');
    auto v = validate_focus_results(batch(), reply);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ((*v)[0].model, "model[31m-7" + std::string(FOCUS_MODEL_MAX_BYTES - 11, 'x') + "…");
    EXPECT_EQ((*v)[1].model, (*v)[0].model);
}

// The quote must occur whole in the text of the batch passed in. The shortened body still has
// "senest" but not "senest fredag", so the reply is refused, although the longer body had both
// words.
TEST(FocusValidation, QuoteMatchesAcrossBudgetCut) {
    std::vector<FocusThread> b = batch();
    b[0].messages[0].body = "Betal senest";  // what the budget left of the mail
    ClassifyResponse reply = valid_reply();
    reply.results[1].deadline = ModelDeadline{"a", "senest fredag", "12"};
    auto v = validate_focus_results(b, reply);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().text, "deadline-citatet fandtes ikke i kildemailen");
}

// What a card shows of the service's text: one line of visible characters within its bound.
TEST(FocusValidation, CardTextsAreOneCleanLineWithinTheirBound) {
    struct Case {
        const char* what;
        std::string raw;
        size_t max_chars;
        std::string shown;
    };
    // The bound counts characters and includes the ellipsis: "æøåæøå" with 5 keeps four letters
    // and adds "…". "abc de" would keep "abc " and then loses the blank. Controls leave no gap,
    // and the blanks on both sides of one become a single blank. The NUL is added as a char
    // because a literal would end there, and "a\xff" is split from "b" because b would be read as
    // another hex digit.
    const Case cases[] = {
        {"plain", "Bo spørger", 320, "Bo spørger"},
        {"breaks and separators are blanks", " a\r\n\tb\u2028c\u2029d\u0085e\u00a0f ", 320, "a b c d e f"},
        {"direction controls go", "\u202a1\u202b2\u202c3\u202d4\u202e5\u20666\u20677\u20688\u20699\u200e0\u200f!\u061c", 320,
         "1234567890!"},
        {"controls go, the words stay apart", std::string("a") + '\0' + "b\x1b[0m \x07 c\x7f\u009bd", 320, "ab[0m cd"},
        {"only controls", std::string("\x01\u202e ") + '\0', 320, ""},
        {"invalid UTF-8 shows the replacement", "a\xff" "b", 320, "a\uFFFD" "b"},
        {"exactly the bound", "æøåæø", 5, "æøåæø"},
        {"one past the bound", "æøåæøå", 5, "æøåæ…"},
        {"a blank at the cut is not kept", "abc de", 5, "abc…"},
        {"a blank right after the bound", "abcde f", 5, "abcd…"},
        {"white space does not count at the end", "abcde   \n", 5, "abcde"},
        {"a bound of one", "ab", 1, "…"},
    };
    for (const auto& c : cases) EXPECT_EQ(focus_card_text(c.raw, c.max_chars), c.shown) << c.what;
}

// A run of mixed white space, such as a no-break space followed by an em space, becomes one
// ordinary space, and blanks at either end go. Text of blanks alone becomes empty.
TEST(FocusValidation, CollapsesUnicodeWhiteSpace) {
    EXPECT_EQ(collapse_whitespace("  a\u00a0\u2003b\r\n\tc  "), "a b c");
    EXPECT_EQ(collapse_whitespace(" \n "), "");
    EXPECT_EQ(collapse_whitespace("æ  ø"), "æ ø");
}

class FocusStorage : public ::testing::Test {
protected:
    // Account 1 is the only account in the fresh store, so a card for another account violates the
    // reference to it and gives a failing row.
    void SetUp() override {
        db = lunaro::testing::open_fresh_database(dir.path() / "t.db");
        exec_or_fail(db, "INSERT INTO accounts (id, email, host, port) VALUES (1, 'anna@example.dk', 'imap.example.dk', 993)");
    }
    // A card as the validation would hand it over, except that its date is no date: storing writes
    // deadline_at as it is, since the form is checked earlier. Evidence ids 12 and 15 have no
    // messages in the store, and that does not stop the write. The version carries the thread
    // number, so a replaced row can be recognised.
    ValidatedFocusResult card(int64_t thread, int64_t priority) {
        ValidatedFocusResult r;
        r.account_id = 1;
        r.thread_id = thread;
        r.version = "1:" + std::to_string(thread);
        r.state = "deadline";
        r.priority = priority;
        r.confidence = "medium";
        r.reason = "frist";
        r.evidence_ids = {12, 15};
        r.next_action = "review";
        r.deadline_at = "ikke en dato";
        r.deadline_quote = "senest fredag";
        r.model = "m";
        return r;
    }
    // Declared before db because members are destroyed in reverse order: the database handle goes
    // first, then the directory its file lies in.
    ScratchDir dir;
    Db db;
};

TEST_F(FocusStorage, UpsertsCardsClampsPriorityAndDropsCorrections) {
    // An older card for thread 2 with the user's correction in override_state. Storing a new card
    // for the same thread must replace its values and clear the correction.
    exec_or_fail(db, "INSERT INTO focus_items (account_id, thread_id, version, state, priority, confidence, reason, next_action,"
                     " model, analyzed_at, override_state) VALUES (1, 2, '0:0', 'fyi', 1, 'low', '', 'none', 'old', 1, 'answer')");
    auto no_deadline = card(3, 37);
    no_deadline.deadline_at.reset();
    no_deadline.deadline_quote.clear();
    // The three cards cover both ends of the priority range and its inside: -5 is stored as 0, 250
    // as 100, and 37 is unchanged.
    ASSERT_TRUE(store_focus_results(db, {card(1, -5), card(2, 250), no_deadline}).ok());
    EXPECT_EQ(query_int(db, "SELECT priority FROM focus_items WHERE thread_id = 1"), 0);
    EXPECT_EQ(query_int(db, "SELECT priority FROM focus_items WHERE thread_id = 2"), 100);
    EXPECT_EQ(query_int(db, "SELECT priority FROM focus_items WHERE thread_id = 3"), 37);
    // In SQL, joining with NULL gives NULL, so this comparison also shows that none of the five
    // columns is NULL. Version 1:2 in place of 0:0 shows that the old row was overwritten.
    EXPECT_EQ(query_text(db, "SELECT evidence_json || '|' || deadline_at || '|' || deadline_quote || '|' || model || '|' || version"
                             " FROM focus_items WHERE thread_id = 2"),
              "[12,15]|ikke en dato|senest fredag|m|1:2");
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM focus_items WHERE thread_id = 2 AND override_state IS NULL"), 1);
    // A missing deadline is stored as NULL, but its missing quote as an empty string.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM focus_items WHERE thread_id = 3 AND deadline_at IS NULL AND deadline_quote = ''"), 1);
    // The time of analysis is set while storing, not taken from the card; five seconds leave room
    // for a slow run.
    EXPECT_LE(std::abs(query_int(db, "SELECT analyzed_at - strftime('%s','now') FROM focus_items WHERE thread_id = 1")), 5);
}

TEST_F(FocusStorage, AFailingRowRollsBackTheWholeBatch) {
    ASSERT_TRUE(store_focus_results(db, {card(1, 5)}).ok());
    auto foreign = card(4, 5);
    foreign.account_id = 99;  // no such account
    // The bad card stands third, so cards 2 and 3 have already been written when it fails and must
    // be undone, and card 5 must not be stored after it.
    Status st = store_focus_results(db, {card(2, 5), card(3, 5), foreign, card(5, 5)});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, ErrorKind::Sqlite);
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM focus_items"), 1) << "earlier batches stay, this one is gone";
    // The connection is usable again: no transaction was left open.
    ASSERT_TRUE(store_focus_results(db, {card(2, 5)}).ok());
    // Cards 1 and 2 only. A transaction left open would have made the second batch fail, as SQLite
    // does not begin one inside another.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM focus_items"), 2);
}

}  // namespace
