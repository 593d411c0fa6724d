// What the new-mail notice says, when it is held back, and what a click emits.
#include "sync/new_mail_notifications.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace lunaro;

namespace {

// Checks the notice text and the toast without a server or a desktop. new_mail_notice turns an
// address, a number of accounts and the new messages into a title and body, which a table of cases
// compares. show_new_mail_toast is run against Host, which records what is shown and emitted and
// keeps the click callback, so a test can play the click itself. The messages carry ascending ids,
// which lets a test tell which one a click opens.
NewMessage msg(std::string subject, int64_t id) {
    NewMessage m;
    m.subject = std::move(subject);
    m.id = id;
    return m;
}

// Ids count up from 100 in list order, so three subjects get 100, 101 and 102 and the last stored
// is 102.
std::vector<NewMessage> msgs(const std::vector<std::string>& subjects) {
    std::vector<NewMessage> out;
    int64_t id = 100;
    for (const auto& s : subjects) out.push_back(msg(s, id++));
    return out;
}

std::string repeat(const std::string& piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(NewMailNotice, TitleAndLines) {
    struct Case {
        size_t accounts;
        std::vector<std::string> subjects;
        std::string title, body;
    };
    // With one account the title leaves the address out; with two it names it. Seven subjects give
    // five lines and "og 2 mere", while exactly five give no such line. In the last case 119 x,
    // one collapsed space and y make 121 characters; a cut at 120 would end on the space, so that
    // goes too and 119 x remain before the ellipsis.
    const std::vector<Case> cases = {
        {1, {"M\u00f8de  i morgen"}, "Ny mail", "\u2022 M\u00f8de i morgen"},
        {2, {"Hej"}, "Ny mail til a@x.dk", "\u2022 Hej"},
        {2,
         {"1", "2", "3", "4", "5", "6", "7"},
         "7 nye mails til a@x.dk",
         "\u2022 1\n\u2022 2\n\u2022 3\n\u2022 4\n\u2022 5\n\u2026 og 2 mere"},
        {1, {"1", "2", "3", "4", "5"}, "5 nye mails", "\u2022 1\n\u2022 2\n\u2022 3\n\u2022 4\n\u2022 5"},
        {1, {"", " \t\u00a0\u2003"}, "2 nye mails", "\u2022 (intet emne)\n\u2022 (intet emne)"},
        // Every run of Unicode white space, line breaks included, is one space; ends trimmed.
        {1, {"\u3000Faktura\r\n\tnr.\u2028 7 "}, "Ny mail", "\u2022 Faktura nr. 7"},
        // Sender text stays as it is: the host sends it as plain text, not markup.
        {1, {"<b>Tilbud</b> & mere"}, "Ny mail", "\u2022 <b>Tilbud</b> & mere"},
        // Controls and direction marks are dropped; a gap they stood in stays one space.
        {1, {"A\x1b[1m \x7f\u0090 B\u202e\u2067C\x01"}, "Ny mail", "\u2022 A[1m BC"},
        // Cut after 120 characters, not octets, never before a space it would end on.
        {1, {std::string(120, 'x')}, "Ny mail", "\u2022 " + std::string(120, 'x')},
        {1, {std::string(121, 'x')}, "Ny mail", "\u2022 " + std::string(120, 'x') + "\u2026"},
        {1, {repeat("\u00e6", 5000)}, "Ny mail", "\u2022 " + repeat("\u00e6", 120) + "\u2026"},
        {1, {std::string(119, 'x') + "  y"}, "Ny mail", "\u2022 " + std::string(119, 'x') + "\u2026"},
    };
    for (const auto& c : cases) {
        auto n = new_mail_notice("a@x.dk", c.accounts, msgs(c.subjects));
        EXPECT_EQ(n.title, c.title);
        EXPECT_EQ(n.body, c.body);
    }
}

// The callbacks made by app() hold this object's address, so it must stay in place for as long as
// they may be called.
struct Host {
    std::vector<std::pair<std::string, std::string>> shown;
    std::function<void()> click;
    std::vector<std::string> events;
    bool focused = false;
    int presented = 0;
    std::string fail;

    // The callbacks read focused and fail when they are called, so a test may change either after
    // it has the handle.
    AppHandle app() {
        AppHandle a;
        HostServices h;
        h.emit = [this](const std::string& name, const nlohmann::ordered_json& p) { events.push_back(name + " " + p.dump()); };
        h.notify = [this](const std::string& t, const std::string& b, std::function<void()> c) -> Status {
            // A failure returns before anything is recorded, so shown and click stay as they were.
            if (!fail.empty()) return Error::other(fail);
            shown.emplace_back(t, b);
            click = std::move(c);
            return {};
        };
        h.window_has_focus = [this] { return focused; };
        h.present_window = [this] { ++presented; };
        a.set_host(std::move(h));
        return a;
    }
};

TEST(NewMailToast, AClickOpensTheMessageStoredLast) {
    Host h;
    AppHandle app = h.app();
    show_new_mail_toast(app, 3, "a@x.dk", 1, msgs({"a", "b", "c"}));
    ASSERT_EQ(h.shown.size(), 1u);
    EXPECT_EQ(h.shown[0].first, "3 nye mails");
    ASSERT_TRUE(h.click);
    // Showing the toast must not open anything by itself; the event may come only from the click.
    EXPECT_TRUE(h.events.empty());
    h.click();
    EXPECT_EQ(h.presented, 1);  // the window comes forward
    EXPECT_EQ(h.events, (std::vector<std::string>{"open-message {\"account_id\":3,\"message_id\":102}"}));
}

TEST(NewMailToast, HeldBackWhileTheWindowHasTheFocusAndNothingForNoMail) {
    Host h;
    AppHandle app = h.app();
    h.focused = true;
    ::testing::internal::CaptureStderr();
    show_new_mail_toast(app, 1, "a@x.dk", 1, msgs({"a"}));
    // With the focus gone, the empty list is the only thing left that can hold the second toast
    // back.
    h.focused = false;
    show_new_mail_toast(app, 1, "a@x.dk", 1, {});
    // Holding a toast back is no failure, so it must not write the line a failed one does.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(h.shown.empty());
}

TEST(NewMailToast, AFailureIsOneLineOnStandardError) {
    Host h;
    AppHandle app = h.app();
    h.fail = "ingen notifikationstjeneste";
    ::testing::internal::CaptureStderr();
    show_new_mail_toast(app, 1, "a@x.dk", 1, msgs({"a"}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "kunne ikke vise mailnotifikation: ingen notifikationstjeneste\n");
}

}  // namespace
