#include "core/dispatcher.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "core/commands/command_entry.h"
#include "base/executor.h"
#include "base/unicode.h"

namespace lunaro {

std::string shown_command_name(std::string_view name) {
    constexpr std::size_t kShownBytes = 64;
    if (name.size() <= kShownBytes) return std::string(name);
    return std::string(unicode::truncate_bytes(name, kShownBytes)) + "…";
}

std::string command_not_found_text(std::string_view name) {
    return "Command " + shown_command_name(name) + " not found";
}

namespace {

CommandReply crashed(std::string_view name, const char* what) {
    CommandError e;
    e.cls = ErrorClass::Local;
    e.detail = "kommandoen " + std::string(name) + " brød sammen";
    if (what && *what) {
        e.detail += ": ";
        e.detail += what;
    }
    return reply_error(e);
}

// The reply channel of one call, answered exactly once. If the last holder lets go without
// having answered (a task that could not be started, a body that escaped), the call is
// answered with an error instead of hanging the page's promise.
class ReplyOnce {
public:
    ReplyOnce(std::string name, ReplyFn fn) : s_(std::make_shared<Shared>(std::move(name), std::move(fn))) {}

    void operator()(CommandReply r) const { s_->answer(std::move(r)); }

private:
    struct Shared {
        Shared(std::string n, ReplyFn f) : name(std::move(n)), fn(std::move(f)) {}
        ~Shared() {
            if (!done.load()) answer(crashed(name, "den sluttede uden svar"));
        }
        void answer(CommandReply r) {
            if (done.exchange(true)) return;
            try {
                if (fn) fn(std::move(r));
            } catch (const std::exception& e) {
                std::fprintf(stderr, "lunaro: answering %s failed: %s\n", name.c_str(), e.what());
            } catch (...) {
                std::fprintf(stderr, "lunaro: answering %s failed\n", name.c_str());
            }
        }
        std::string name;
        ReplyFn fn;
        std::atomic<bool> done{false};
    };
    std::shared_ptr<Shared> s_;
};

bool reaches_state(const CommandSpec& c) {
    // app_version reads only the build's version through the handle.
    return c.needs != Needs::None && c.name != "app_version";
}

// Obtains what the command needs, decodes its arguments in table order, runs its body and
// answers; whatever the body does, the call is answered once.
void run_command(const CommandSpec& c, const AppHandle& app, const nlohmann::json& args, const ReplyOnce& reply) {
    try {
        if (reaches_state(c) && !app.has_state()) {
            reply(reply_text("state not managed for field `state` on command `" + std::string(c.name) +
                             "`: the application state is not registered yet"));
            return;
        }
        auto decoded = decode_args(c.name, c.args, args);
        if (auto* text = std::get_if<std::string>(&decoded)) {
            reply(reply_text(std::move(*text)));
            return;
        }
        reply(c.body(app, std::get<Args>(decoded)));
    } catch (const std::exception& e) {
        reply(crashed(c.name, e.what()));
    } catch (...) {
        reply(crashed(c.name, nullptr));
    }
}

}  // namespace

void run_command_spec(const CommandSpec& c, const AppHandle& app, const nlohmann::json& args, ReplyFn reply) {
    ReplyOnce once(std::string(c.name), std::move(reply));
    if (c.runs == Runs::Sync) {
        run_command(c, app, args, once);
        return;
    }
    try {
        // The task takes the whole call and decodes its own arguments when it runs.
        spawn_blocking([&c, app, args = nlohmann::json(args), once]() { run_command(c, app, args, once); });
    } catch (const std::exception& e) {
        once(crashed(c.name, e.what()));
    } catch (...) {
        once(crashed(c.name, nullptr));
    }
}

const CommandSpec* find_command_in(const std::vector<CommandSpec>& table, std::string_view name) {
    for (const auto& c : table)
        if (c.name == name) return &c;
    return nullptr;
}

CommandReply reply_value(nlohmann::ordered_json value) {
    CommandReply r;
    r.ok = true;
    r.value = std::move(value);
    return r;
}

CommandReply reply_error(const CommandError& e) {
    CommandReply r;
    r.ok = false;
    r.error = serialize_command_error(e);
    return r;
}

CommandReply reply_text(std::string text) {
    CommandReply r;
    r.ok = false;
    r.error = std::move(text);
    return r;
}

bool dispatch_from(const std::vector<CommandSpec>& table, const AppHandle& app, std::string_view name,
                   const nlohmann::json& args, ReplyFn reply) {
    const CommandSpec* c = find_command_in(table, name);
    if (!c || !c->body) return false;
    run_command_spec(*c, app, args, std::move(reply));
    return true;
}

}  // namespace lunaro
