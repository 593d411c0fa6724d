// Bulk-mail and bill detection rules as one table each.
#include <gtest/gtest.h>

#include "sync/bulk_bills.h"
#include "sync/parse/message_header.h"

namespace lunaro {
namespace {

// Checks three rules, one table each: bulk mail by header fields, obligations by subject and body,
// and whole-word search. The loop under a table runs its rows and prints the input on a mismatch,
// so a new case is just a new row. The bulk rows pass through this helper, which parses the raw
// header first; a header that does not parse fails the test and counts as not bulk.
bool bulk_of(const std::string& header) {
    auto h = parse_message_header(header);
    EXPECT_TRUE(h.has_value());
    return h && looks_like_bulk(h->fields);
}

TEST(LooksLikeBulk, Rules) {
    // List-Unsubscribe counts by being there, even empty. An empty Precedence is not bulk, but an
    // empty Auto-Submitted is, since only "no" clears that field here.
    struct { const char* header; bool bulk; } rows[] = {
        {"From: a@x.dk\r\nSubject: hej\r\n", false},
        {"List-Unsubscribe: <mailto:u@x.dk>\r\n", true},
        {"List-Unsubscribe:\r\n", true},
        {"LIST-ID: <nyhed.x.dk>\r\n", true},
        {"Precedence:  Bulk \r\n", true},
        {"Precedence: list\r\n", true},
        {"Precedence: junk\r\n", true},
        {"Precedence: first-class\r\n", false},
        {"Precedence:\r\n", false},
        {"Auto-Submitted: No\r\n", false},
        {"Auto-Submitted:  no \r\n", false},
        {"Auto-Submitted: auto-replied\r\n", true},
        {"Auto-Submitted:\r\n", true},
        // The last field of a name counts.
        {"Precedence: bulk\r\nPrecedence: normal\r\n", false},
        {"Auto-Submitted: auto-generated\r\nAuto-Submitted: no\r\n", false},
        // A raw value that is not UTF-8 counts as absent.
        {"List-Id: \xFF\xFE\r\n", false},
    };
    for (const auto& r : rows) EXPECT_EQ(bulk_of(r.header), r.bulk) << r.header;
}

TEST(LooksLikeObligation, Rules) {
    // A payment word needs an amount or a date beside it: "Rykker" with "450kr" fails because the
    // currency is glued to the number, and "den 3/4" makes it pass. Without such a word, "450 kr
    // den 1. maj" is nothing.
    struct { const char* subject; const char* body; bool obligation; } rows[] = {
        {"Faktura", "Beløb: 450 kr.", true},
        {"Din faktura", "Tak for din ordre", false},
        {"", "betaling senest fredag", true},
        {"", "invoice 12345-6", false},
        {"", "regning 2024-05-01", true},
        {"", "REGNING 15.3", true},
        {"", "beregning af EUR", false},
        {"Rykker", "450kr", false},
        {"Rykker", "450kr den 3/4", true},
        {"Opkrævning", "i martsdag", false},
        {"Opkrævning", "betales i marts.", true},
        {"FORFALD", "SØNDAG", true},
        {"Payment due", "USD 1200", true},
        {"Amount due", "the total is 99 usd", true},
        {"Overdue", "dkk ......... 7", true},  // the digit is the 12th character after
        {"Overdue", "dkk .......... 7", false},  // the 13th
        {"Girokort", "12345", false},
        {"Hej", "450 kr den 1. maj", false},
        {"", "", false},
    };
    for (const auto& r : rows) EXPECT_EQ(looks_like_obligation(r.subject, r.body), r.obligation) << r.subject << " | " << r.body;
}

TEST(ContainsWholeWord, Boundaries) {
    // A rejected match must not end the search: "krkr kr" is found at its last word. Letters
    // outside ASCII bound a word too, so "ækr" holds no "kr".
    struct { const char* text; const char* word; bool found; } rows[] = {
        {"marts.", "marts", true},
        {"martsdag", "marts", false},
        {"3kr", "kr", false},
        {"kr", "kr", true},
        {"ækr kr", "kr", true},
        {"ækr", "kr", false},
        {"krkr kr", "kr", true},
        {"x²kr", "kr", false},
        {"", "kr", false},
    };
    for (const auto& r : rows) EXPECT_EQ(contains_whole_word(r.text, r.word), r.found) << r.text;
}

}  // namespace
}  // namespace lunaro
