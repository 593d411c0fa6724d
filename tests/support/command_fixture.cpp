#include "support/command_fixture.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "accounts/credentials.h"
#include "core/store/schema.h"
#include "reading/attachment_cache.h"

namespace lunaro::testing {

namespace {

// Starts one call through `start` (which hands it the reply channel and says whether it was
// handled) and waits (up to a generous bound) for its answer.
CallOutcome call_with(const std::function<bool(ReplyFn)>& start) {
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        CallOutcome out;
        bool returned = false;
    };
    auto s = std::make_shared<Shared>();
    const auto caller = std::this_thread::get_id();
    bool handled = start([s, caller](CommandReply r) {
        std::unique_lock<std::mutex> l(s->m);
        // An answer from another thread waits for dispatch to return, so that a task racing the
        // caller is not mistaken for an answer given before the return; a dispatcher that waits
        // for its task still shows up as one, after the bound.
        if (std::this_thread::get_id() != caller)
            s->cv.wait_for(l, std::chrono::seconds(20), [&] { return s->returned; });
        ++s->out.answers;
        if (!s->out.reply) {
            s->out.reply = std::move(r);
            s->out.answered_before_return = !s->returned;
            s->out.answer_thread = std::this_thread::get_id();
        }
        s->cv.notify_all();
    });
    std::unique_lock<std::mutex> l(s->m);
    s->returned = true;
    s->cv.notify_all();
    s->out.handled = handled;
    if (handled) s->cv.wait_for(l, std::chrono::seconds(20), [&] { return s->out.reply.has_value(); });
    return s->out;
}

}  // namespace

CallOutcome call_command(const AppHandle& app, std::string_view name, const nlohmann::json& args) {
    return call_with([&](ReplyFn reply) { return dispatch_command(app, name, args, std::move(reply)); });
}

CallOutcome call_spec(const CommandSpec& spec, const AppHandle& app, const nlohmann::json& args) {
    return call_with([&](ReplyFn reply) {
        run_command_spec(spec, app, args, std::move(reply));
        return true;
    });
}

AppFixture::AppFixture() {
    auto state = std::make_shared<AppState>();
    state->db_path = dir_.path() / "lunaro.db";
    auto folder = open_attachment_cache_folder(dir_.path() / "attachments");
    EXPECT_TRUE(folder.ok() && folder->use == CacheFolderUse::Cache);
    if (folder.ok()) state->attachment_folder = std::move(folder->folder);
    state->attachments_dir = dir_.path() / "attachments";
    state->load_credential = load_account_credential;
    auto db = open_database(state->db_path);
    EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().text);
    if (db.ok()) {
        *state->db.lock() = std::move(db).value();
        EXPECT_TRUE(apply_pragmas(*state->db.lock()).ok());
        auto st = create_schema(*state->db.lock());
        EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().text);
    }
    db_ = &*state->db.lock();
    app_.manage(state);
}

nlohmann::ordered_json AppFixture::value(std::string_view name, const nlohmann::json& args) {
    auto out = call(name, args);
    EXPECT_TRUE(out.handled) << name;
    if (!out.reply) {
        ADD_FAILURE() << name << ": no answer";
        return {};
    }
    EXPECT_TRUE(out.reply->ok) << name << ": " << out.reply->error.dump();
    return out.reply->value;
}

nlohmann::ordered_json AppFixture::error(std::string_view name, const nlohmann::json& args) {
    auto out = call(name, args);
    EXPECT_TRUE(out.handled) << name;
    if (!out.reply) {
        ADD_FAILURE() << name << ": no answer";
        return {};
    }
    EXPECT_FALSE(out.reply->ok) << name << ": " << out.reply->value.dump();
    return out.reply->error;
}

void AppFixture::exec(std::string_view sql) {
    auto st = db_->exec(sql);
    ASSERT_TRUE(st.ok()) << sql << ": " << (st.ok() ? "" : st.error().text);
}

}  // namespace lunaro::testing
