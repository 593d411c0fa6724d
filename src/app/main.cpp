// The process entry: assembles the application on the desktop host and hands the main thread to
// the host's main loop.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/command_table.h"
#include "app/data_folder_lock.h"
#include "core/error_model.h"
#include "app/lib.h"
#include "host/host.h"
#include "platform/mime.h"

namespace lunaro {
namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
    std::optional<Result<host::AppContext>> result;
};

void* build_context(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->result.emplace(host::build_app_context());
    } catch (const std::exception& e) {
        job->result.emplace(Error::message(e.what()));
    } catch (...) {
        job->result.emplace(Error::message("ukendt fejl"));
    }
    return nullptr;
}

// Builds the configuration and embedded page on a thread of its own with an 8 MiB stack.
host::AppContext build_context_on_own_thread() {
    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, &build_context, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) host::fatal("Lunaro: kunne ikke starte tråden, der bygger programmets indstillinger");
    pthread_join(thread, nullptr);
    if (!job.result || !job.result->ok())
        host::fatal("Lunaro: " + (job.result ? error_chain_text(job.result->error()) : std::string("ukendt fejl")));
    return std::move(*job.result).value();
}

[[noreturn]] void run(int argc, char** argv) {
    // A peer that closes its end must fail the write, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any thread exists: the fetch workers share GMime's tables from their first message on.
    mime::init();
    auto options = host::parse_host_args(argc, argv);
    if (!options) {
        std::fprintf(stderr, "lunaro: %s\n%s\n", options.error().text.c_str(), host::host_usage());
        std::exit(2);
    }
    const AppPaths paths = default_app_paths();
    // Before anything is written to the data folder: a second program on it changes nothing.
    if (!paths.data_dir.empty()) {
        auto locked = lock_data_folder(paths.data_dir);
        const std::string dir = paths.data_dir.string();
        auto sentence = [](std::string text) {
            if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
            return text;
        };
        if (!locked) {
            const Error& e = locked.error();
            host::refuse_start(*options, "Lunaro kan ikke starte: " + e.text + ". " + e.action, "Lunaro kan ikke starte",
                               sentence(e.text) + ". Uden låsen kan Lunaro ikke sikre, at kun ét Lunaro ad gangen bruger "
                                                  "datamappen " + dir + ". " + e.action);
        } else if (locked->state == DataFolderLock::State::ReadOnly) {
            host::refuse_start(*options, "Lunaro kan ikke starte: " + locked->reason + ". " + locked->advice,
                               "Lunaro kan ikke starte", sentence(locked->reason) + ". " + locked->advice);
        } else if (!locked->warning.empty()) {
            std::fprintf(stderr, "Lunaro: advarsel: %s\n", locked->warning.c_str());
        } else if (locked->state == DataFolderLock::State::NoLocks) {
            // The file system keeps no locks: the program still runs, unguarded.
            std::fprintf(stderr, "Lunaro: advarsel: datamappen kunne ikke låses: %s\n", locked->reason.c_str());
        } else if (locked->state == DataFolderLock::State::HeldElsewhere) {
            host::refuse_start(*options,
                               "Lunaro kører allerede med datamappen " + dir +
                                   ". Der kan kun køre ét Lunaro ad gangen med den samme datamappe.",
                               "Lunaro kører allerede",
                               "Der kan kun køre ét Lunaro ad gangen med datamappen " + dir +
                                   ". Brug det Lunaro, der allerede kører.");
        }
    }

    host::AppBuilder builder(std::move(*options));
    builder.opener().dialogs().notifications();
    builder.setup([paths](const AppHandle& app) { return setup_app(app, paths); });
    builder.on_close([](const AppHandle& app) { close_app(app); });
    builder.commands([](const AppHandle& app, std::string_view name, const nlohmann::json& args, ReplyFn reply) {
        return dispatch_command(app, name, args, std::move(reply));
    });
    builder.website_data(paths.data_dir, paths.cache_dir);

    host::AppContext context = build_context_on_own_thread();
    auto app = builder.build(std::move(context));
    if (!app) host::fatal("Lunaro kunne ikke starte: " + error_chain_text(app.error()));
    (*app)->run();
    std::abort();  // run() never returns
}

}  // namespace
}  // namespace lunaro

int main(int argc, char** argv) {
    lunaro::run(argc, argv);
}
