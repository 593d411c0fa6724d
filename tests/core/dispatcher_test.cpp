// The command table against the routing: names, how each runs, argument keys in decoding order,
// not-found answers, and exactly one answer whatever a body does.
#include "core/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <thread>

#include "app/command_table.h"
#include "support/command_fixture.h"

using namespace lunaro;
using lunaro::testing::AppFixture;
using lunaro::testing::call_command;
using nlohmann::json;

namespace {

// One expected command: its name, whether it runs asynchronously, and its argument keys with a
// letter for each kind. Besides the letters listed at keys, 'o' marks an integer that may be left
// out.
struct Row {
    const char* name;
    bool async;
    std::vector<std::pair<const char*, char>> keys;  // i integer, u u16, b boolean, t text, I integer list, T text list, d draft
};

// The command interface as the page knows it.
const std::vector<Row>& expected_rows() {
    // The order of the rows counts, and so does the order of the keys within a row: both are
    // compared with command_table() by index. A new command therefore has to be entered at the
    // same position here as in the table.
    static const std::vector<Row> rows = {
        {"stats", false, {{"accountIds", 'I'}}},
        {"app_version", false, {}},
        {"save_diagnostics", true, {{"path", 't'}}},
        {"add_account", true, {{"email", 't'}, {"host", 't'}, {"port", 'u'}, {"mailbox", 't'}, {"smtpHost", 't'}, {"smtpPort", 'u'}, {"password", 't'}}},
        {"list_accounts", false, {}},
        {"remove_account", true, {{"accountId", 'i'}}},
        {"microsoft_available", false, {}},
        {"discover_config", true, {{"email", 't'}}},
        {"add_microsoft_account", true, {}},
        {"sync_account", true, {{"accountId", 'i'}}},
        {"sync_mailbox", true, {{"accountId", 'i'}, {"mailboxId", 'i'}}},
        {"list_mailboxes", false, {{"accountId", 'i'}}},
        {"forget_mailbox", false, {{"mailboxId", 'i'}}},
        {"list_messages", false, {{"mailboxId", 'i'}, {"limit", 'i'}, {"offset", 'i'}}},
        {"list_mailbox_messages", false, {{"mailboxIds", 'I'}, {"limit", 'i'}, {"offset", 'i'}, {"newestFirst", 'b'}}},
        {"list_threads", false, {{"mailboxIds", 'I'}, {"limit", 'i'}, {"offset", 'i'}, {"newestFirst", 'b'}}},
        {"thread_messages", false, {{"threadId", 'i'}}},
        {"search_messages", false, {{"accountIds", 'I'}, {"query", 't'}, {"limit", 'i'}}},
        {"get_message", false, {{"id", 'i'}}},
        {"message_html", true, {{"id", 'i'}}},
        {"fetch_message_html", true, {{"id", 'i'}}},
        {"set_seen", false, {{"id", 'i'}, {"seen", 'b'}}},
        {"move_messages", false, {{"messageIds", 'I'}, {"targetMailboxId", 'i'}}},
        {"archive_messages", false, {{"messageIds", 'I'}}},
        {"delete_messages", false, {{"messageIds", 'I'}}},
        {"purge_messages", false, {{"messageIds", 'I'}, {"confirmed", 'b'}}},
        {"undo_ops", false, {{"batch", 'i'}}},
        {"failed_ops", false, {{"accountId", 'i'}}},
        {"list_attachments", false, {{"messageId", 'i'}}},
        {"cache_attachment", true, {{"attachmentId", 'i'}}},
        {"save_attachment", true, {{"attachmentId", 'i'}, {"destination", 't'}}},
        {"attachment_report", false, {{"paths", 'T'}}},
        {"get_draft", false, {{"id", 'i'}}},
        {"save_draft", false, {{"draft", 'd'}}},
        {"list_drafts", false, {{"accountId", 'i'}}},
        {"delete_draft", false, {{"id", 'i'}}},
        {"set_signature", false, {{"accountId", 'i'}, {"signature", 't'}}},
        {"check_recipients", false, {{"field", 't'}}},
        {"send_message", true, {{"accountId", 'i'}, {"to", 't'}, {"cc", 't'}, {"bcc", 't'}, {"subject", 't'}, {"body", 't'}, {"inReplyTo", 't'}, {"refs", 't'}, {"attachments", 'T'}, {"draftId", 'o'}}},
        {"focus_status", false, {}},
        {"refresh_focus", false, {}},
        {"disable_focus", false, {}},
        {"activate_focus", true, {{"inviteCode", 't'}}},
        {"list_focus_items", false, {{"includeFyi", 'b'}}},
        {"list_focus_filtered", false, {}},
        {"correct_focus_item", false, {{"accountId", 'i'}, {"threadId", 'i'}, {"state", 't'}}},
    };
    return rows;
}

// Translates the table's argument kinds into the letters of Row. Path shares 't' with Text, and
// PathList shares 'T' with TextList, so a comparison by letter does not tell a path from other
// text.
char kind_letter(ArgKind k) {
    switch (k) {
        case ArgKind::Integer: return 'i';
        case ArgKind::OptionalInteger: return 'o';
        case ArgKind::U16: return 'u';
        case ArgKind::Boolean: return 'b';
        case ArgKind::Text: case ArgKind::Path: return 't';
        case ArgKind::IntegerList: return 'I';
        case ArgKind::TextList: case ArgKind::PathList: return 'T';
        case ArgKind::Draft: return 'd';
    }
    // Reached only by a value outside the listed kinds. No row uses '?', so such a value fails the
    // comparison.
    return '?';
}

// Gives a value that decodes for each kind, so that a call gets past this key and stops at the
// next missing one. The last case serves 'd', the draft.
json sample(char kind) {
    switch (kind) {
        case 'i': case 'o': return 1;
        case 'u': return 993;
        case 'b': return true;
        case 't': return "x";
        case 'I': return json::array({1});
        case 'T': return json::array({"x"});
        default: return json{{"account_id", 1}};
    }
}

TEST(CommandTable, HoldsTheFortySixCommandsWithTheirKeysInDecodingOrder) {
    const auto& rows = expected_rows();
    const auto& table = command_table();
    ASSERT_EQ(rows.size(), 46u);
    // The sizes are asserted rather than expected because the loop indexes both lists with the
    // same i; a shorter table would be read past its end.
    ASSERT_EQ(table.size(), rows.size());
    int async = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(table[i].name, rows[i].name);
        EXPECT_EQ(table[i].runs == Runs::Async, rows[i].async);
        // A bool adds as 0 or 1, so this counts the asynchronous rows for the total checked after
        // the loop.
        async += rows[i].async;
        ASSERT_EQ(table[i].args.size(), rows[i].keys.size());
        for (size_t k = 0; k < rows[i].keys.size(); ++k) {
            EXPECT_EQ(table[i].args[k].key, rows[i].keys[k].first);
            EXPECT_EQ(kind_letter(table[i].args[k].kind), rows[i].keys[k].second);
        }
    }
    EXPECT_EQ(async, 13);
}

// What each command gets besides its arguments: every command not named here needs the state.
TEST(CommandTable, NeedsFollowTheTable) {
    // Holds just the exceptions. The loop walks the command table and looks each name up here, so
    // a new command that needs something other than the state must be added, or it is expected to
    // need State.
    const std::map<std::string, Needs> others = {
        {"microsoft_available", Needs::None}, {"discover_config", Needs::None},
        {"check_recipients", Needs::None},
        {"save_diagnostics", Needs::AppAndState}, {"add_microsoft_account", Needs::AppAndState},
        {"app_version", Needs::App},        {"sync_account", Needs::App},     {"sync_mailbox", Needs::App},
        {"fetch_message_html", Needs::App}, {"cache_attachment", Needs::App}, {"save_attachment", Needs::App},
        {"send_message", Needs::App},       {"refresh_focus", Needs::App},    {"disable_focus", Needs::App},
        {"activate_focus", Needs::App},     {"correct_focus_item", Needs::App},
    };
    for (const auto& c : command_table()) {
        auto it = others.find(std::string(c.name));
        EXPECT_EQ(c.needs, it == others.end() ? Needs::State : it->second) << c.name;
    }
}

// An unknown command's name comes back cut to a short prefix, never whole, and never cut inside
// a character.
TEST(CommandTable, AnUnknownNameIsEchoedCutShort) {
    // Ten MiB of one letter, where the answer may carry only the first 64 octets and the ellipsis.
    const std::string long_name(10 * 1024 * 1024, 'x');
    // ø takes two octets in UTF-8, so the text is 65 octets long and a plain cut at 64 would keep
    // half of the letter. The whole letter is dropped instead, leaving 63.
    const std::string danish = std::string(63, 'a') + "ø";  // the ø would end at octet 65
    // The second case is exactly 64 octets long and comes back whole without an ellipsis, so the
    // cut starts at 65.
    const std::pair<std::string, std::string> cases[] = {
        {"no_such_command", "Command no_such_command not found"},
        {std::string(64, 'y'), "Command " + std::string(64, 'y') + " not found"},
        {long_name, "Command " + std::string(64, 'x') + "… not found"},
        {danish, "Command " + std::string(63, 'a') + "… not found"},
    };
    // A failure prints the length instead of the name, since one of the names is 10 MiB long.
    for (const auto& [name, text] : cases) EXPECT_EQ(command_not_found_text(name), text) << name.size();
}

// Every built command decodes its keys in table order, from the dispatcher for a synchronous one
// (answered before dispatch returns) and from a pool task for an asynchronous one; every command
// not built is not handled, so the bridge answers "Command {name} not found".
TEST(CommandTable, RoutingFollowsTheTable) {
    AppFixture f;
    for (const auto& row : expected_rows()) {
        SCOPED_TRACE(row.name);
        const CommandSpec* spec = find_command(row.name);
        ASSERT_NE(spec, nullptr);
        // A table entry without a body counts as not built: the call is reported as not handled,
        // and the reply callback must not have been called at all.
        if (!spec->body) {
            auto out = f.call(row.name, json::object());
            EXPECT_FALSE(out.handled);
            EXPECT_EQ(out.answers, 0);
            continue;
        }
        if (row.keys.empty()) continue;  // answered by its body; covered with the body's tests
        json args = json::object();
        // The arguments grow by one key per turn, so each call fails at the first key still
        // missing. For set_seen, {} complains about id and {"id":1} about seen. A key's sample is
        // added after the call that misses it, so no call here is ever complete and no body runs.
        for (const auto& [key, kind] : row.keys) {
            if (kind == 'o') continue;  // an optional key is never missing
            auto out = f.call(row.name, args);
            ASSERT_TRUE(out.handled);
            ASSERT_TRUE(out.reply.has_value());
            EXPECT_EQ(out.answers, 1);
            EXPECT_FALSE(out.reply->ok);
            EXPECT_EQ(out.reply->error, "invalid args `" + std::string(key) + "` for command `" + row.name +
                                            "`: command " + row.name + " missing required key " + key);
            // The row's async flag decides both checks. A synchronous command has answered on the
            // calling thread by the time the call returns; an asynchronous one answers later and
            // from another thread.
            EXPECT_EQ(out.answered_before_return, !row.async);
            EXPECT_EQ(out.answer_thread == std::this_thread::get_id(), !row.async);
            args[key] = sample(kind);
        }
    }
}

// An asynchronous command is handed over whole: its task obtains the state and decodes the
// arguments on a pool thread, after the dispatcher has returned, with the same texts.
std::atomic<int> stand_in_runs{0};
// Replaces the real body of sync_account, so no mail server is involved. It counts its runs, which
// lets the test tell a call refused while decoding from one that reached the body; the counter is
// atomic because the body runs on a pool thread.
CommandReply stand_in_sync(const AppHandle&, const Args& a) {
    ++stand_in_runs;
    return reply_value(a.integer(0));
}

TEST(CommandTable, AnAsynchronousCommandDecodesInItsTask) {
    AppFixture f;
    // A copy, so that swapping the body leaves the shared table entry as it was for the other
    // tests.
    CommandSpec spec = *find_command("sync_account");
    ASSERT_EQ(spec.runs, Runs::Async);
    spec.body = &stand_in_sync;
    // Two ways to fail decoding: the key is missing, or it holds 7.0. A floating-point number is
    // refused even when its value is whole.
    for (const auto& [args, text] : {
             std::pair<json, const char*>{json::object(), "invalid args `accountId` for command `sync_account`: "
                                                          "command sync_account missing required key accountId"},
             {json{{"accountId", 7.0}}, "invalid args `accountId` for command `sync_account`: "
                                        "invalid type: floating point `7.0`, expected i64"},
         }) {
        SCOPED_TRACE(args.dump());
        auto out = lunaro::testing::call_spec(spec, f.app(), args);
        ASSERT_TRUE(out.reply.has_value());
        EXPECT_EQ(out.answers, 1);
        EXPECT_FALSE(out.answered_before_return);
        EXPECT_NE(out.answer_thread, std::this_thread::get_id());
        EXPECT_EQ(out.reply->error, text);
    }
    // Both calls failed while decoding, so the body has not run yet.
    EXPECT_EQ(stand_in_runs.load(), 0);

    // The unknown key foo is ignored, and the body returns its first argument, 7, as the value.
    auto ok = lunaro::testing::call_spec(spec, f.app(), json{{"accountId", 7}, {"foo", 1}});
    ASSERT_TRUE(ok.reply.has_value());
    EXPECT_TRUE(ok.reply->ok);
    EXPECT_EQ(ok.reply->value, 7);
    EXPECT_FALSE(ok.answered_before_return);
    EXPECT_NE(ok.answer_thread, std::this_thread::get_id());
    EXPECT_EQ(stand_in_runs.load(), 1);

    AppHandle bare;  // the state is looked for in the task too
    auto missing = lunaro::testing::call_spec(spec, bare, json{{"accountId", 7}});
    ASSERT_TRUE(missing.reply.has_value());
    // The missing state is answered with a plain string, not with an error object that has a
    // class. The string is asserted first because the next line reads it as text.
    ASSERT_TRUE(missing.reply->error.is_string());
    EXPECT_NE(missing.reply->error.get<std::string>().find("`sync_account`"), std::string::npos);
    EXPECT_NE(missing.answer_thread, std::this_thread::get_id());
    // Still 1 from the successful call: without the state the body is not entered.
    EXPECT_EQ(stand_in_runs.load(), 1);
}

TEST(CommandTable, NamesMatchExactly) {
    AppFixture f;
    // Near misses of real names: another case, a space or newline at either end, a shorter and a
    // longer spelling, and the empty name. None may be trimmed or folded into a match.
    for (const char* name : {"Stats", " stats", "stats ", "stat", "statss", "", "list_accounts\n", "host.open_url"}) {
        SCOPED_TRACE(name);
        auto out = f.call(name, json::object());
        EXPECT_FALSE(out.handled);
        EXPECT_EQ(out.answers, 0);
    }
    // The counterpart to the loop: the exact spelling is handled, so the refusals above come from
    // the names and not from the fixture.
    EXPECT_TRUE(f.call("stats", json{{"accountIds", json::array()}}).handled);
}

TEST(CommandTable, ExtraKeysAreIgnoredAndNothingIsConverted) {
    AppFixture f;
    auto v = f.value("stats", json{{"accountIds", json::array()}, {"foo", 1}});
    EXPECT_EQ(v["messages"], 0);
    // One element of the wrong type refuses the whole list. The text names the key and the
    // offending value, but not its place in the list.
    EXPECT_EQ(f.error("stats", json{{"accountIds", json::array({1, "2"})}}),
              "invalid args `accountIds` for command `stats`: invalid type: string \"2\", expected i64");
    // seen is wrong here as well, since 1 is not a boolean, but id comes first in the table and
    // its absence is what gets reported.
    EXPECT_EQ(f.error("set_seen", json{{"seen", 1}}),
              "invalid args `id` for command `set_seen`: command set_seen missing required key id");
    EXPECT_EQ(f.error("set_seen", json{{"id", 1}, {"seen", 1}}),
              "invalid args `seen` for command `set_seen`: invalid type: integer `1`, expected a boolean");
    // Refused before any secret is stored or any connection is made.
    EXPECT_EQ(f.error("add_account", json::parse(R"({"email":"a@b.dk","host":"h","port":70000,"mailbox":"INBOX",)"
                                                 R"("smtpHost":"s","smtpPort":465,"password":"p"})")),
              "invalid args `port` for command `add_account`: invalid value: integer `70000`, expected u16");
    EXPECT_EQ(f.error("remove_account", json{{"accountId", "7"}}),
              "invalid args `accountId` for command `remove_account`: invalid type: string \"7\", expected i64");
    EXPECT_EQ(f.error("get_draft", json::parse(R"({"id": 7.0})")),
              "invalid args `id` for command `get_draft`: invalid type: floating point `7.0`, expected i64");
}

TEST(CommandTable, StateMissingIsAPlainText) {
    AppHandle bare;  // nothing registered
    // The arguments are complete and valid, which leaves the absent state as the only reason to
    // refuse.
    auto out = call_command(bare, "stats", json{{"accountIds", json::array()}});
    ASSERT_TRUE(out.reply.has_value());
    EXPECT_FALSE(out.reply->ok);
    ASSERT_TRUE(out.reply->error.is_string());
    const std::string text = out.reply->error.get<std::string>();
    EXPECT_NE(text.find("state"), std::string::npos);
    EXPECT_NE(text.find("`stats`"), std::string::npos);
    // Commands that need no state still answer.
    auto ms = call_command(bare, "microsoft_available", json::object());
    // microsoft_available needs nothing, and app_version needs only the handle, so a handle
    // without registered state is enough for both.
    ASSERT_TRUE(ms.reply.has_value());
    EXPECT_EQ(ms.reply->value, true);
    auto version = call_command(bare, "app_version", json::object());
    ASSERT_TRUE(version.reply.has_value());
    // The version is written out here, so this line has to change together with the version the
    // command reports.
    EXPECT_EQ(version.reply->value, "0.1.1");
}

// Carries a text that the answer can repeat, unlike the int thrown by the next function.
CommandReply throwing_body(const AppHandle&, const Args&) { throw std::runtime_error("boom"); }
// An int is no std::exception and has no what(), so only a catch-all handler can turn it into an
// answer.
CommandReply throwing_other(const AppHandle&, const Args&) { throw 42; }

TEST(CommandTable, AThrowingBodyIsAnsweredOnceAsACommandError) {
    AppFixture f;
    // Two ways to run times two kinds of throw give four combinations, and each must end in
    // exactly one answer.
    for (auto runs : {Runs::Sync, Runs::Async}) {
        for (auto body : {&throwing_body, &throwing_other}) {
            // The name is not in the command table; run_command_spec is given the spec directly.
            // State is available and id is valid, so the call gets as far as the body.
            CommandSpec spec{"exploding", runs, Needs::State, {{"id", ArgKind::Integer}}, body};
            struct Seen {
                std::mutex m;
                std::condition_variable cv;
                int answers = 0;
                CommandReply reply;
            };
            // The callback holds its own reference to this object, so an answer arriving after
            // this turn of the loop still has a live mutex and counter to write to.
            auto seen = std::make_shared<Seen>();
            run_command_spec(spec, f.app(), json{{"id", 1}}, [seen](CommandReply r) {
                std::lock_guard<std::mutex> l(seen->m);
                ++seen->answers;
                seen->reply = std::move(r);
                seen->cv.notify_all();
            });
            std::unique_lock<std::mutex> l(seen->m);
            // The predicate is tested before any waiting, which covers the synchronous case, where
            // the answer has come already and its notification is past. wait_for lets go of the
            // mutex while it sleeps, so the callback can get in.
            ASSERT_TRUE(seen->cv.wait_for(l, std::chrono::seconds(20), [&] { return seen->answers > 0; }));
            // The mutex must be free during the pause. A second answer would otherwise block in
            // the callback, and the count of 1 would be read before it could register.
            l.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            l.lock();
            EXPECT_EQ(seen->answers, 1);
            EXPECT_FALSE(seen->reply.ok);
            ASSERT_TRUE(seen->reply.error.is_object());
            EXPECT_EQ(seen->reply.error["class"], "local");
            std::string detail = seen->reply.error["detail"];
            // The Danish text says that the command broke down. Both throws share this opening,
            // and only the runtime_error adds its own text after a colon.
            EXPECT_EQ(detail.rfind("kommandoen exploding brød sammen", 0), 0u) << detail;
            if (body == &throwing_body) {
                EXPECT_EQ(detail, "kommandoen exploding brød sammen: boom");
            }
        }
    }
}

TEST(CommandTable, ConcurrentAsynchronousCallsAreEachAnsweredOnce) {
    AppFixture f;
    // Async bodies built in this tree may still be few; a stand-in async spec exercises the task path.
    static CommandSpec spec{"echo_async", Runs::Async, Needs::None, {{"n", ArgKind::Integer}},
                            [](const AppHandle&, const Args& a) { return reply_value(a.integer(0)); }};
    std::mutex m;
    std::condition_variable cv;
    // One slot per call. A slot rises only when the reply carries that call's own number, while
    // total rises for every reply. If call 5 were answered with 6, slot 5 would stay 0 although
    // total still reached 64.
    std::vector<int> answers(64, 0);
    int total = 0;
    // i is captured by value because the loop moves on while earlier callbacks are still to come.
    for (int i = 0; i < 64; ++i)
        run_command_spec(spec, f.app(), json{{"n", i}}, [&, i](CommandReply r) {
            std::lock_guard<std::mutex> l(m);
            if (r.ok && r.value == i) ++answers[i];
            ++total;
            cv.notify_all();
        });
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return total == 64; }));
    // A total of 64 alone could hide one call answered twice and another not at all; the slots
    // would then show 2 and 0.
    for (int i = 0; i < 64; ++i) EXPECT_EQ(answers[i], 1) << i;
}

}  // namespace
