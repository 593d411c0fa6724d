#include <gio/gio.h>

#include <fstream>

#include "host/services.h"

namespace lunaro::host {

namespace {

// What the user can do when the desktop has no program for it: trying again, or the disk (the
// local class's own advice), mends nothing.
constexpr const char* kNoProgramForFile =
    "Der er intet program sat op til at åbne den slags fil. Gem vedhæftningen, og åbn den med et program, du selv "
    "vælger.";
constexpr const char* kNoProgramForAddress =
    "Der er intet program sat op til at åbne adressen. Vælg en standardbrowser eller et standardmailprogram i "
    "systemets indstillinger.";

Status launch(const std::string& uri, const char* no_program_text, const char* no_program_advice) {
    GError* err = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return {};
    // GIO says "No application is registered as handling this file" in English: the user's
    // own setup lacks a program, which is theirs to mend.
    const bool no_program = err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED);
    std::string text = err ? err->message : "ukendt fejl";
    if (err) g_error_free(err);
    if (no_program) {
        Error e = Error::classified(ErrorClass::Local, no_program_text);
        e.action = no_program_advice;
        return std::move(e).context("kunne ikke åbne " + uri);
    }
    return Error::other(text).context("kunne ikke åbne " + uri);
}

class GioOpener final : public Opener {
public:
    Status open_url(const std::string& url) override { return launch(url, "der er intet program sat op til at åbne den slags adresse", kNoProgramForAddress); }
    Status open_path(const std::filesystem::path& path) override {
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        if (!uri) return Error::message("kunne ikke åbne " + path.string());
        std::string u = uri;
        g_free(uri);
        return launch(u, "der er intet program sat op til at åbne den slags fil", kNoProgramForFile);
    }
};

class RecordingOpener final : public Opener {
public:
    explicit RecordingOpener(std::filesystem::path file) : file_(std::move(file)) {}
    Status open_url(const std::string& url) override { return record("url " + url); }
    Status open_path(const std::filesystem::path& path) override { return record("path " + path.string()); }

private:
    Status record(const std::string& line) {
        std::ofstream out(file_, std::ios::app);
        out << line << '\n';
        out.flush();
        if (!out) return Error::message("kunne ikke skrive til " + file_.string());
        return {};
    }
    std::filesystem::path file_;
};

}  // namespace

std::unique_ptr<Opener> make_gio_opener() {
    return std::make_unique<GioOpener>();
}

std::unique_ptr<Opener> make_recording_opener(std::filesystem::path file) {
    return std::make_unique<RecordingOpener>(std::move(file));
}

}  // namespace lunaro::host
