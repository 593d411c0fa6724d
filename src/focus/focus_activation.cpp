/*
 * Exchanges an invitation code for a token and switches focus on. The steps run in a fixed order:
 * request, keyring, database setting, so a failure at one leaves the later ones undone. The
 * command around them turns errors and exceptions into one described error, and on success
 * requests a run and answers with the status read back.
 */
#include "focus/focus_activation.h"

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "focus/focus_client.h"
#include "focus/focus_run.h"
#include "focus/focus_settings.h"
#include "focus/service_replies.h"
#include "platform/keyring_entry.h"

namespace lunaro {

Status run_focus_activation(const AppHandle& app, const std::string& invite_code, const std::string& client_version) {
    // Bytes are repaired before trimming, and a blank code returns here, before anything is sent.
    const std::string code(unicode::trim_white_space(unicode::repair_utf8(invite_code)));
    if (code.empty()) return Error::message("skriv invitationskoden");

    nlohmann::ordered_json request;
    request["invite_code"] = code;
    request["client_version"] = client_version;
    std::string reply = LUNARO_TRY(post_focus_request(
        "activate", std::nullopt, request.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
        FocusRetry::ByUser));

    auto parsed = read_activate_response(reply);
    if (!parsed) return std::move(parsed).error().context("Fokus-serveren returnerede et ugyldigt aktiveringssvar");
    const std::string& token = parsed->access_token;
    // Only the blank test trims; the keyring gets the token exactly as received.
    if (unicode::trim_white_space(token).empty()) return Error::message("serveren returnerede intet Fokus-token");

    auto entry = open_keyring_entry(std::string(FOCUS_TOKEN_KEY));
    if (!entry) return std::move(entry).error().context("kunne ikke åbne nøgleringen til Fokus");
    if (Status stored = (*entry)->write(token); !stored)
        return std::move(stored).error().context("kunne ikke gemme Fokus-adgangen i nøgleringen");

    // The lock is taken last because the request blocks and must not run under it. The setting
    // follows the stored token, so a keyring failure never leaves focus newly enabled.
    auto db = app.state().db.lock();
    return set_focus_enabled(*db, true);
}

JsonResult activate_focus_command(const AppHandle& app, const std::string& invite_code) {
    // The lambda gives thrown exceptions the same path as returned errors, so both get the retry
    // advice below.
    Status activated = [&]() -> Status {
        try {
            return run_focus_activation(app, invite_code, app_version_text());
        } catch (const std::exception& e) {
            return Error::classified(ErrorClass::Local, std::string("aktiveringen brød sammen: ") + e.what());
        } catch (...) {
            return Error::classified(ErrorClass::Local, "aktiveringen brød sammen: ukendt fejl");
        }
    }();
    // Nothing activates again by itself: the user presses the button again.
    if (!activated)
        return with_manual_retry_advice(describe_error(std::move(activated).error()),
                                        {"Fokus blev ikke slået til. Tjek din internetforbindelse, og prøv igen.",
                                         "Fokus blev ikke slået til, og Lunaro prøver ikke selv igen. Prøv igen i morgen, "
                                         "når dagens kvote er fornyet."});
    start_focus_run(app);
    // The lambda's scope releases the lock before the status is turned into JSON.
    Result<FocusStatus> status = [&] {
        auto db = app.state().db.lock();
        return load_focus_status(*db);
    }();
    // Focus is already on by now; an error here concerns only reading the status.
    if (!status) return std::move(status).error();
    return to_json(*status);
}

}  // namespace lunaro
