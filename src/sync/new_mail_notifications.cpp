/*
 * Turns a batch of new messages into one desktop notification and handles the click on it.
 * show_new_mail_toast gets its text from new_mail_notice, which cleans each listed subject with
 * notice_subject_line, and passes the platform a callback into on_toast_activated. A notification
 * that cannot be shown is logged to stderr; the caller gets no error.
 */
#include "sync/new_mail_notifications.h"

#include <cstdio>
#include <string>

#include "base/unicode.h"

namespace lunaro {

namespace {

constexpr size_t kListedSubjects = 5;
// About two lines of a notification's body; a longer subject is cut there.
constexpr size_t kSubjectLineChars = 120;

// Shown as nothing, or worse: terminal controls, and direction marks that reorder the line.
bool is_unshown_char(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || unicode::is_invisible_format_char(c);
}

}  // namespace

std::string notice_subject_line(std::string_view subject) {
    const std::string text = unicode::is_valid_utf8(subject) ? std::string(subject) : unicode::repair_utf8(subject);
    std::string out;
    size_t chars = 0;
    bool gap = false;
    for (size_t pos = 0; pos < text.size();) {
        size_t start = pos;
        char32_t c = unicode::next_char(text, pos);
        // Tested before the unshown characters, so a line break separates words instead of
        // vanishing; a run of whitespace becomes one space.
        if (unicode::is_white_space(c)) {
            gap = true;
            continue;
        }
        if (is_unshown_char(c)) continue;
        // A pending space counts too: at 119 characters with a gap the line is cut here, so no
        // space precedes the ellipsis. Trailing whitespace never gets this far and adds no
        // ellipsis.
        if (chars + (gap && !out.empty()) >= kSubjectLineChars) return out + "\u2026";
        if (gap && !out.empty()) {
            out += ' ';
            ++chars;
        }
        gap = false;
        out.append(text, start, pos - start);
        ++chars;
    }
    return out.empty() ? "(intet emne)" : out;
}

NewMailNotice new_mail_notice(std::string_view account_email, size_t account_count,
                              const std::vector<NewMessage>& new_messages) {
    const std::string suffix = account_count >= 2 ? " til " + std::string(account_email) : std::string();
    NewMailNotice n;
    const size_t count = new_messages.size();
    n.title = count == 1 ? "Ny mail" + suffix : std::to_string(count) + " nye mails" + suffix;
    for (size_t i = 0; i < count && i < kListedSubjects; ++i) {
        if (i) n.body += '\n';
        n.body += "\u2022 " + notice_subject_line(new_messages[i].subject);
    }
    // Seven messages give five subject lines and "… og 2 mere".
    if (count > kListedSubjects) n.body += "\n\u2026 og " + std::to_string(count - kListedSubjects) + " mere";
    return n;
}

void show_new_mail_toast(const AppHandle& app, int64_t account_id, const std::string& account_email,
                         size_t account_count, const std::vector<NewMessage>& new_messages) {
    if (new_messages.empty()) return;
    // The user is looking at the application already.
    if (app.window_has_focus()) return;
    NewMailNotice notice = new_mail_notice(account_email, account_count, new_messages);
    // back() needs the early return for an empty list above.
    const int64_t message_id = new_messages.back().id;
    // The callback captures copies, since it may run after this function has returned.
    Status shown = app.notify(notice.title, notice.body,
                              [app, account_id, message_id] { on_toast_activated(app, account_id, message_id); });
    if (!shown) {
        std::string text = shown.error().text;
        for (auto c = shown.error().cause; c; c = c->cause) text += ": " + c->text;
        std::fprintf(stderr, "kunne ikke vise mailnotifikation: %s\n", text.c_str());
    }
}

void on_toast_activated(const AppHandle& app, int64_t account_id, int64_t message_id) {
    // Separate try blocks: a window that cannot be presented does not keep open-message from being
    // emitted.
    try {
        app.present_window();
    } catch (...) {
    }
    nlohmann::ordered_json payload;
    payload["account_id"] = account_id;
    payload["message_id"] = message_id;
    try {
        app.emit("open-message", payload);
    } catch (...) {
    }
}

}  // namespace lunaro
