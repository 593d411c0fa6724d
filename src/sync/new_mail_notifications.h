// The desktop notification for new mail in an inbox, and what a click on it does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "sync/fetch_workers.h"

namespace lunaro {

struct NewMailNotice {
    std::string title;
    std::string body;  // plain text; the host escapes it for the notification server
};

// "Ny mail" or "{n} nye mails", with " til {email}" when there are several accounts; up to five
// "• subject" lines and "… og {rest} mere" beyond them.
NewMailNotice new_mail_notice(std::string_view account_email, size_t account_count,
                              const std::vector<NewMessage>& new_messages);

// The subject with every run of white space made one space and trimmed, without control and
// invisible direction characters, and cut after 120 characters with "…"; "(intet emne)" when
// nothing is left. Only the notice is cleaned: the stored subject stays as it came.
std::string notice_subject_line(std::string_view subject);

// Shows the notice unless the list is empty or the main window is visible, not minimised and
// focused. A click opens the message stored last. Failures go to standard error only.
void show_new_mail_toast(const AppHandle& app, int64_t account_id, const std::string& account_email,
                         size_t account_count, const std::vector<NewMessage>& new_messages);

// The click: brings the window forward and emits open-message {account_id, message_id}.
void on_toast_activated(const AppHandle& app, int64_t account_id, int64_t message_id);

}  // namespace lunaro
