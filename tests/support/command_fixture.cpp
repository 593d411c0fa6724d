#include "support/command_fixture.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "core/store/schema.h"

namespace lunaro::testing {

CallOutcome call_command(const AppHandle& app, std::string_view name, const nlohmann::json& args) {
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        CallOutcome out;
        bool returned = false;
    };
    auto s = std::make_shared<Shared>();
    bool handled = dispatch_command(app, name, args, [s](CommandReply r) {
        std::lock_guard<std::mutex> l(s->m);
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
    s->out.handled = handled;
    if (handled) s->cv.wait_for(l, std::chrono::seconds(20), [&] { return s->out.reply.has_value(); });
    return s->out;
}

AppFixture::AppFixture() {
    auto state = std::make_shared<AppState>();
    state->db_path = dir_.path() / "lunaro.db";
    state->attachments_dir = dir_.path() / "attachments";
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
