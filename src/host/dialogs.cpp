/*
 * Answers requests for files to open or a place to save, passing a JSON value or an error to the
 * caller's `done`. The native GTK dialog answers later, from its response signal, while the
 * scripted and the unavailable variant answer before the call returns, so callers must cope with
 * both. In the native path the callback travels in a heap record that the response handler frees.
 */
#include <gtk/gtk.h>

#include <deque>
#include <fstream>
#include <iterator>

#include "base/bounded_json.h"
#include "base/unicode.h"
#include "host/services.h"

namespace lunaro::host {

namespace {

// Anything but a string counts as absent, so a wrong type reads like an empty option instead of
// throwing.
std::string opt_string(const nlohmann::json& o, const char* key) {
    if (!o.is_object()) return {};
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void add_filters(GtkFileChooser* chooser, const nlohmann::json& options) {
    if (!options.is_object()) return;
    auto it = options.find("filters");
    if (it == options.end() || !it->is_array()) return;
    for (const auto& f : *it) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        std::string name = opt_string(f, "name");
        if (!name.empty()) gtk_file_filter_set_name(filter, name.c_str());
        bool any = false;
        if (auto ex = f.find("extensions"); ex != f.end() && ex->is_array()) {
            for (const auto& e : *ex) {
                if (!e.is_string()) continue;
                // The extension is given without its dot: "pdf" becomes "*.pdf".
                std::string pattern = "*." + e.get<std::string>();
                gtk_file_filter_add_pattern(filter, pattern.c_str());
                any = true;
            }
        }
        // A filter without patterns would match no file, so it is left out. A new filter has a
        // floating reference: the chooser takes it over, or else it is sunk and released, which
        // frees it.
        if (any) gtk_file_chooser_add_filter(chooser, filter);
        else g_object_unref(g_object_ref_sink(filter));
    }
}

// One per dialog shown, created in show and deleted by on_response; it also carries the reference
// that keeps the dialog alive.
struct Pending {
    GtkFileChooserNative* dialog;
    bool save;
    bool multiple;
    Dialogs::Done done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* p = static_cast<Pending*>(data);
    // null stands for no choice: cancelled, closed, or a single choice without a local file name.
    // Accepting gives a list in multiple mode, else one string.
    nlohmann::json answer = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        if (p->multiple) {
            answer = nlohmann::json::array();
            GSList* files = gtk_file_chooser_get_filenames(chooser);
            for (GSList* l = files; l; l = l->next) answer.push_back(static_cast<const char*>(l->data));
            g_slist_free_full(files, g_free);
        } else if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
            answer = name;
            g_free(name);
        }
    }
    // The callback is moved out and the rest freed first, so `done` may open another dialog or
    // throw without leaking the record.
    auto done = std::move(p->done);
    g_object_unref(p->dialog);
    delete p;
    done(std::move(answer));
}

class NativeDialogs final : public Dialogs {
public:
    // The window is kept without a reference and must be set before a dialog is asked for.
    void set_parent(GtkWindow* w) override { parent_ = w; }
    void pick_files(const nlohmann::json& options, Done done) override {
        bool multiple = options.is_object() && options.value("multiple", false) == true;
        show(false, multiple, options, std::move(done));
    }
    void pick_save_path(const nlohmann::json& options, Done done) override { show(true, false, options, std::move(done)); }

private:
    void show(bool save, bool multiple, const nlohmann::json& options, Done done) {
        if (!parent_) return done(Error::message("dialoger kan kun vises i Lunaros vindue"));
        std::string title = opt_string(options, "title");
        GtkFileChooserNative* d = gtk_file_chooser_native_new(
            title.empty() ? (save ? "Gem" : "Vælg filer") : title.c_str(), parent_,
            save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, save ? "_Gem" : "_Åbn", "_Annullér");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
        gtk_file_chooser_set_select_multiple(chooser, multiple);
        if (save) {
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
            std::string proposed = opt_string(options, "defaultPath");
            // /home/u/a.pdf opens in /home/u with the name a.pdf; docs/a.pdf is not absolute, so
            // it opens in the start folder under the same name.
            std::filesystem::path p(proposed);
            // Never the working directory, which for a program started from a terminal is
            // wherever that terminal stood.
            if (p.has_parent_path() && p.is_absolute()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
            else gtk_file_chooser_set_current_folder(chooser, save_dialog_start_folder().c_str());
            if (!proposed.empty()) {
                // An invisible format character would let the proposed name read as another.
                const std::string name = unicode::remove_invisible_format_chars(p.filename().string());
                gtk_file_chooser_set_current_name(chooser, name.c_str());
            }
        }
        add_filters(chooser, options);
        auto* p = new Pending{d, save, multiple, std::move(done)};
        g_signal_connect(d, "response", G_CALLBACK(on_response), p);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
    }
    GtkWindow* parent_ = nullptr;
};

class ScriptedDialogs final : public Dialogs {
public:
    explicit ScriptedDialogs(std::deque<nlohmann::json> answers) : answers_(std::move(answers)) {}
    void pick_files(const nlohmann::json&, Done done) override { done(next()); }
    void pick_save_path(const nlohmann::json&, Done done) override { done(next()); }

private:
    // Both kinds of dialog draw from one queue, so the answers must stand in the order of the
    // calls. Once it is empty the answer is null, as for a cancelled dialog.
    nlohmann::json next() {
        if (answers_.empty()) return nullptr;
        auto a = std::move(answers_.front());
        answers_.pop_front();
        return a;
    }
    std::deque<nlohmann::json> answers_;
};

// Reports an error through `done` at once, since a null would read as the user cancelling.
class UnavailableDialogs final : public Dialogs {
public:
    void pick_files(const nlohmann::json&, Done done) override { done(Error::message("dialoger kan kun vises i Lunaros vindue")); }
    void pick_save_path(const nlohmann::json&, Done done) override { done(Error::message("dialoger kan kun vises i Lunaros vindue")); }
};

}  // namespace

std::filesystem::path save_dialog_start_folder() {
    std::error_code ec;
    const char* download = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    // The folder may be unset or deleted; the error_code form makes a failed check count as no
    // instead of throwing.
    if (download && *download && std::filesystem::is_directory(download, ec)) return download;
    return g_get_home_dir();
}

std::unique_ptr<Dialogs> make_native_dialogs() {
    return std::make_unique<NativeDialogs>();
}

Result<std::unique_ptr<Dialogs>> make_scripted_dialogs(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Error::message("kunne ikke læse " + file.string());
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto j = parse_json_from_outside(text);
    if (!j.is_array()) return Error::message(file.string() + " skal holde en JSON-liste med svar");
    // The items are taken as they stand, without a check of their shape, so a list can hold
    // strings, arrays and nulls alike.
    std::deque<nlohmann::json> answers(j.begin(), j.end());
    return std::unique_ptr<Dialogs>(std::make_unique<ScriptedDialogs>(std::move(answers)));
}

std::unique_ptr<Dialogs> make_unavailable_dialogs() {
    return std::make_unique<UnavailableDialogs>();
}

}  // namespace lunaro::host
