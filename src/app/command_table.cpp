/*
 * Connects the command names the bridge receives to the typed functions of each area. A call
 * enters through dispatch_command with a name and JSON arguments. The row of that name says where
 * the command runs, what it needs and which keys it takes, and its adapter reads the decoded
 * arguments by index, calls the area's function and wraps the outcome as a CommandReply. The only
 * shared data here is one table, built on first use and constant afterwards. An adapter's indexes
 * and accessors must agree with its row's key order and kinds, because the compiler cannot check
 * one against the other.
 */
#include "app/command_table.h"

#include "accounts/account_commands.h"
#include "accounts/discovery.h"
#include "accounts/microsoft_sign_in.h"
#include "compose/compose_commands.h"
#include "app/diagnostics.h"
#include "core/commands/core_commands.h"
#include "reading/attachments.h"
#include "reading/message_html.h"
#include "reading/reading_commands.h"
#include "focus/focus_activation.h"
#include "focus/focus_commands.h"
#include "sync/sync_commands.h"

namespace lunaro {

namespace {

using K = ArgKind;

// Adapters from decoded arguments to the typed bodies. Indexes follow the table's key order.

CommandReply stats_body(const AppHandle& app, const Args& a) { return to_reply(stats_command(app.state(), a.integers(0))); }
// reply_value wraps a plain value, here the version text. Functions that return a CommandResult,
// such as add_microsoft_account, go through to_reply instead, so that a failure also becomes a
// reply.
CommandReply app_version_body(const AppHandle&, const Args&) { return reply_value(app_version_text()); }
// The row declares this key as K::Path, yet it is read with text(0): single paths share the text
// accessor, as the destination of save_attachment does.
CommandReply save_diagnostics_body(const AppHandle& app, const Args& a) {
    return to_reply(save_diagnostics_command(app.state(), a.text(0)));
}
CommandReply list_accounts_body(const AppHandle& app, const Args&) { return to_reply(list_accounts_command(app.state())); }
// The braces fill AddAccountArgs by position: email, host, port, mailbox, smtpHost, smtpPort,
// password, as indexes 0 to 6. Exchanging two texts, say host (1) and smtpHost (4), would still
// compile and decode but send the values to the wrong fields, so change this line and the row
// together.
CommandReply add_account_body(const AppHandle& app, const Args& a) {
    // Handed over unchanged: nothing trimmed, validated or defaulted here.
    AddAccountArgs args{a.text(0), a.text(1), a.u16(2), a.text(3), a.text(4), a.u16(5), a.text(6)};
    return to_reply(add_account(app, args));
}
CommandReply remove_account_body(const AppHandle& app, const Args& a) { return to_reply(remove_account(app, a.integer(0))); }
// Works from the address alone, so the handle stays unnamed and the row says Needs::None.
CommandReply discover_config_body(const AppHandle&, const Args& a) { return to_reply(discover_config(a.text(0))); }
// Takes no arguments because the address and tokens come out of the browser sign-in. That sign-in
// blocks until the browser returns or its deadline passes, 300 seconds by default, so the row has
// to stay Async.
CommandReply add_microsoft_account_body(const AppHandle& app, const Args&) { return to_reply(add_microsoft_account(app)); }
// A constant answer that reads neither the handle nor the arguments, which is why its row needs
// nothing and can run on the main loop.
CommandReply microsoft_available_body(const AppHandle&, const Args&) { return reply_value(true); }
CommandReply sync_account_body(const AppHandle& app, const Args& a) { return to_reply(sync_account_command(app, a.integer(0))); }
// Both arguments are integers, the account first and the mailbox second. Swapped indexes would
// pass decoding and ask for the wrong mailbox.
CommandReply sync_mailbox_body(const AppHandle& app, const Args& a) {
    return to_reply(sync_mailbox_command(app, a.integer(0), a.integer(1)));
}
CommandReply list_mailboxes_body(const AppHandle& app, const Args& a) {
    return to_reply(list_mailboxes_command(app.state(), a.integer(0)));
}
CommandReply set_seen_body(const AppHandle& app, const Args& a) {
    return to_reply(set_seen_command(app.state(), a.integer(0), a.boolean(1)));
}
// The base for remote images is read from the handle here and passed along, so
// message_html_command itself gets only the state, the message id and that string.
CommandReply message_html_body(const AppHandle& app, const Args& a) {
    return to_reply(message_html_command(app.state(), a.integer(0), app.remote_image_base()));
}
CommandReply fetch_message_html_body(const AppHandle& app, const Args& a) {
    return to_reply(fetch_message_html_command(app.state(), a.integer(0), app.remote_image_base()));
}
CommandReply list_attachments_body(const AppHandle& app, const Args& a) {
    return to_reply(list_attachments_command(app.state(), a.integer(0)));
}
CommandReply cache_attachment_body(const AppHandle& app, const Args& a) {
    return to_reply(cache_attachment_command(app.state(), a.integer(0)));
}
CommandReply save_attachment_body(const AppHandle& app, const Args& a) {
    return to_reply(save_attachment_command(app.state(), a.integer(0), a.text(1)));
}
CommandReply forget_mailbox_body(const AppHandle& app, const Args& a) {
    return to_reply(forget_mailbox_command(app.state(), a.integer(0)));
}
CommandReply list_messages_body(const AppHandle& app, const Args& a) {
    return to_reply(list_messages_command(app.state(), a.integer(0), a.integer(1), a.integer(2)));
}
// With mailboxIds [4, 9], limit 50, offset 100 and newestFirst true, integers(0) gives 4 and 9,
// integer(1) gives 50, integer(2) gives 100 and boolean(3) gives true. list_messages differs in
// that its index 0 is a single mailbox, read with integer(0).
CommandReply list_mailbox_messages_body(const AppHandle& app, const Args& a) {
    return to_reply(list_mailbox_messages_command(app.state(), a.integers(0), a.integer(1), a.integer(2), a.boolean(3)));
}
CommandReply list_threads_body(const AppHandle& app, const Args& a) {
    return to_reply(list_threads_command(app.state(), a.integers(0), a.integer(1), a.integer(2), a.boolean(3)));
}
CommandReply thread_messages_body(const AppHandle& app, const Args& a) {
    return to_reply(thread_messages_command(app.state(), a.integer(0)));
}
// The query sits between the account list and the limit, so the limit is index 2 here, not 1 as in
// the mailbox lists above.
CommandReply search_messages_body(const AppHandle& app, const Args& a) {
    return to_reply(search_messages_command(app.state(), a.integers(0), a.text(1), a.integer(2)));
}
CommandReply get_message_body(const AppHandle& app, const Args& a) {
    return to_reply(get_message_command(app.state(), a.integer(0)));
}
CommandReply move_messages_body(const AppHandle& app, const Args& a) {
    return to_reply(move_messages_command(app.state(), a.integers(0), a.integer(1)));
}
CommandReply archive_messages_body(const AppHandle& app, const Args& a) {
    return to_reply(archive_messages_command(app.state(), a.integers(0)));
}
CommandReply delete_messages_body(const AppHandle& app, const Args& a) {
    return to_reply(delete_messages_command(app.state(), a.integers(0)));
}
// The confirmed flag is not tested here: a false is handed on to purge_messages_command just like
// a true.
CommandReply purge_messages_body(const AppHandle& app, const Args& a) {
    return to_reply(purge_messages_command(app.state(), a.integers(0), a.boolean(1)));
}
CommandReply undo_ops_body(const AppHandle& app, const Args& a) { return to_reply(undo_ops_command(app.state(), a.integer(0))); }
CommandReply failed_ops_body(const AppHandle& app, const Args& a) {
    return to_reply(failed_ops_command(app.state(), a.integer(0)));
}
// The paths from the call are handed over together with the state's picked_paths. A K::PathList is
// read with texts, the list form of text.
CommandReply attachment_report_body(const AppHandle& app, const Args& a) {
    return reply_value(attachment_report(app.state().picked_paths, a.texts(0)));
}
CommandReply get_draft_body(const AppHandle& app, const Args& a) { return to_reply(get_draft_command(app.state(), a.integer(0))); }
// The draft is one argument of kind K::Draft, decoded as a whole, so its fields do not appear as
// keys in the row and a new field needs no new index here.
CommandReply save_draft_body(const AppHandle& app, const Args& a) { return to_reply(save_draft_command(app.state(), a.draft(0))); }
CommandReply list_drafts_body(const AppHandle& app, const Args& a) {
    return to_reply(list_drafts_command(app.state(), a.integer(0)));
}
CommandReply delete_draft_body(const AppHandle& app, const Args& a) {
    return to_reply(delete_draft_command(app.state(), a.integer(0)));
}
// Indexes 1 to 8 fill the message by position: to, cc, bcc, subject, body, inReplyTo, refs,
// attachments. The account (0) and the draft (9) travel beside it, and the draft may be absent. A
// key inserted after bcc would move subject from 4 to 5 and shift everything behind it, so new
// keys are easiest to add at the end.
CommandReply send_message_body(const AppHandle& app, const Args& a) {
    OutgoingMessage m{a.text(1), a.text(2), a.text(3), a.text(4), a.text(5), a.text(6), a.text(7), a.texts(8)};
    return to_reply(send_message_command(app, a.integer(0), m, a.optional_integer(9)));
}
CommandReply set_signature_body(const AppHandle& app, const Args& a) {
    return to_reply(set_signature_command(app.state(), a.integer(0), a.text(1)));
}
CommandReply check_recipients_body(const AppHandle&, const Args& a) { return reply_value(check_recipients(a.text(0))); }
CommandReply focus_status_body(const AppHandle& app, const Args&) { return to_reply(focus_status_command(app.state())); }
// Its row runs it on the main loop, so a long wait inside refresh_focus_command would hold up the
// window. The same goes for disable_focus below.
CommandReply refresh_focus_body(const AppHandle& app, const Args&) { return to_reply(refresh_focus_command(app)); }
CommandReply disable_focus_body(const AppHandle& app, const Args&) { return to_reply(disable_focus_command(app)); }
CommandReply activate_focus_body(const AppHandle& app, const Args& a) {
    return to_reply(activate_focus_command(app, a.text(0)));
}
CommandReply list_focus_items_body(const AppHandle& app, const Args& a) {
    return to_reply(list_focus_items_command(app.state(), a.boolean(0)));
}
CommandReply list_focus_filtered_body(const AppHandle& app, const Args&) {
    return to_reply(list_focus_filtered_command(app.state()));
}
// The new state arrives as free text and is passed on unchecked; only its kind is settled by the
// row.
CommandReply correct_focus_item_body(const AppHandle& app, const Args& a) {
    return to_reply(correct_focus_item_command(app, a.integer(0), a.integer(1), a.text(2)));
}

// A row reads: name, where it runs, what it needs, keys with their kinds, adapter. The position of
// a key is the index its adapter uses: in search_messages, accountIds is 0, query 1 and limit 2.
// The locals state, app and both are Needs values here, not the handle the adapters receive.
std::vector<CommandSpec> build_table() {
    const auto S = Runs::Sync, A = Runs::Async;
    const auto none = Needs::None, state = Needs::State, app = Needs::App, both = Needs::AppAndState;
    // Bodies not built yet stay nullptr, so their calls are answered "Command {name} not found".
    // A command that may wait on a server or the keyring, or parse for long, runs on the pool:
    // on the main loop it would freeze the window and every other call.
    return {
        {"stats", S, state, {{"accountIds", K::IntegerList}}, stats_body},
        {"app_version", S, app, {}, app_version_body},
        {"save_diagnostics", A, both, {{"path", K::Path}}, save_diagnostics_body},
        {"add_account", A, state,
         {{"email", K::Text}, {"host", K::Text}, {"port", K::U16}, {"mailbox", K::Text}, {"smtpHost", K::Text},
          {"smtpPort", K::U16}, {"password", K::Text}},
         add_account_body},
        {"list_accounts", S, state, {}, list_accounts_body},
        {"remove_account", A, state, {{"accountId", K::Integer}}, remove_account_body},
        {"microsoft_available", S, none, {}, microsoft_available_body},
        {"discover_config", A, none, {{"email", K::Text}}, discover_config_body},
        {"add_microsoft_account", A, both, {}, add_microsoft_account_body},
        {"sync_account", A, app, {{"accountId", K::Integer}}, sync_account_body},
        {"sync_mailbox", A, app, {{"accountId", K::Integer}, {"mailboxId", K::Integer}}, sync_mailbox_body},
        {"list_mailboxes", S, state, {{"accountId", K::Integer}}, list_mailboxes_body},
        {"forget_mailbox", S, state, {{"mailboxId", K::Integer}}, forget_mailbox_body},
        {"list_messages", S, state, {{"mailboxId", K::Integer}, {"limit", K::Integer}, {"offset", K::Integer}},
         list_messages_body},
        {"list_mailbox_messages", S, state,
         {{"mailboxIds", K::IntegerList}, {"limit", K::Integer}, {"offset", K::Integer}, {"newestFirst", K::Boolean}},
         list_mailbox_messages_body},
        {"list_threads", S, state,
         {{"mailboxIds", K::IntegerList}, {"limit", K::Integer}, {"offset", K::Integer}, {"newestFirst", K::Boolean}},
         list_threads_body},
        {"thread_messages", S, state, {{"threadId", K::Integer}}, thread_messages_body},
        {"search_messages", S, state, {{"accountIds", K::IntegerList}, {"query", K::Text}, {"limit", K::Integer}},
         search_messages_body},
        {"get_message", S, state, {{"id", K::Integer}}, get_message_body},
        {"message_html", A, state, {{"id", K::Integer}}, message_html_body},
        {"fetch_message_html", A, app, {{"id", K::Integer}}, fetch_message_html_body},
        {"set_seen", S, state, {{"id", K::Integer}, {"seen", K::Boolean}}, set_seen_body},
        {"move_messages", S, state, {{"messageIds", K::IntegerList}, {"targetMailboxId", K::Integer}},
         move_messages_body},
        {"archive_messages", S, state, {{"messageIds", K::IntegerList}}, archive_messages_body},
        {"delete_messages", S, state, {{"messageIds", K::IntegerList}}, delete_messages_body},
        {"purge_messages", S, state, {{"messageIds", K::IntegerList}, {"confirmed", K::Boolean}},
         purge_messages_body},
        {"undo_ops", S, state, {{"batch", K::Integer}}, undo_ops_body},
        {"failed_ops", S, state, {{"accountId", K::Integer}}, failed_ops_body},
        {"list_attachments", S, state, {{"messageId", K::Integer}}, list_attachments_body},
        {"cache_attachment", A, app, {{"attachmentId", K::Integer}}, cache_attachment_body},
        {"save_attachment", A, app, {{"attachmentId", K::Integer}, {"destination", K::Path}}, save_attachment_body},
        {"attachment_report", S, state, {{"paths", K::PathList}}, attachment_report_body},
        {"get_draft", S, state, {{"id", K::Integer}}, get_draft_body},
        {"save_draft", S, state, {{"draft", K::Draft}}, save_draft_body},
        {"list_drafts", S, state, {{"accountId", K::Integer}}, list_drafts_body},
        {"delete_draft", S, state, {{"id", K::Integer}}, delete_draft_body},
        {"set_signature", S, state, {{"accountId", K::Integer}, {"signature", K::Text}}, set_signature_body},
        {"check_recipients", S, none, {{"field", K::Text}}, check_recipients_body},
        {"send_message", A, app,
         {{"accountId", K::Integer}, {"to", K::Text}, {"cc", K::Text}, {"bcc", K::Text}, {"subject", K::Text},
          {"body", K::Text}, {"inReplyTo", K::Text}, {"refs", K::Text}, {"attachments", K::PathList},
          {"draftId", K::OptionalInteger}},
         send_message_body},
        {"focus_status", S, state, {}, focus_status_body},
        {"refresh_focus", S, app, {}, refresh_focus_body},
        {"disable_focus", S, app, {}, disable_focus_body},
        {"activate_focus", A, app, {{"inviteCode", K::Text}}, activate_focus_body},
        {"list_focus_items", S, state, {{"includeFyi", K::Boolean}}, list_focus_items_body},
        {"list_focus_filtered", S, state, {}, list_focus_filtered_body},
        {"correct_focus_item", S, app, {{"accountId", K::Integer}, {"threadId", K::Integer}, {"state", K::Text}},
         correct_focus_item_body},
    };
}

}  // namespace

// A function-local static is built once, on the first call, even when several threads arrive
// together. The table is const and lives until the program ends, so references to it and its rows
// stay valid.
const std::vector<CommandSpec>& command_table() {
    static const std::vector<CommandSpec> table = build_table();
    return table;
}

// Searches the same table that dispatch_command uses, so both see the same rows. The caller must
// test for nullptr before using the result.
const CommandSpec* find_command(std::string_view name) { return find_command_in(command_table(), name); }

// The bool only tells whether a built command has this name; a failure inside the command travels
// in the reply. The callback is taken by value and moved on, so a caller that has to answer by
// itself after false must keep its own copy.
bool dispatch_command(const AppHandle& app, std::string_view name, const nlohmann::json& args, ReplyFn reply) {
    return dispatch_from(command_table(), app, name, args, std::move(reply));
}

}  // namespace lunaro
