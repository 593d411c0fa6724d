/*
 * Gives the reading functions a JSON face. A wrapper calls its function, hands a failure on
 * unchanged and turns a success into JSON. Row lists pass through json_list and the queue's
 * answers through op_answer, while a command with nothing to report answers null. Only the folder
 * list opens a connection here; the other wrappers hand the state on.
 */
#include "reading/reading_commands.h"

#include "reading/folder_forgetting.h"
#include "reading/mailbox_list.h"
#include "reading/message_lists.h"
#include "reading/message_view.h"
#include "reading/op_queue.h"
#include "reading/search.h"

namespace lunaro {

JsonResult list_mailboxes_command(AppState& state, int64_t account_id) {
    // The connection lives only inside the lambda, so it is given back before the JSON is built
    // and a long folder list does not hold it.
    Result<std::vector<MailboxInfo>> folders = [&] {
        auto db = read_connection(state);
        return load_mailbox_list(*db, account_id);
    }();
    if (!folders.ok()) return std::move(folders).error();
    // Made an array from the start, so an account without folders answers [] and not null.
    auto out = nlohmann::ordered_json::array();
    for (const auto& f : *folders) out.push_back(to_json(f));
    return out;
}

JsonResult set_seen_command(AppState& state, int64_t message_id, bool seen) {
    Status st = set_seen(state, message_id, seen);
    if (!st.ok()) return std::move(st).error();
    return nlohmann::ordered_json(nullptr);
}

namespace {

// The rows as a JSON list, written after the lock is released.
template <typename T>
JsonResult json_list(Result<std::vector<T>> rows) {
    // The error is moved out before the rows are touched, since dereferencing a failed result is
    // not allowed.
    if (!rows.ok()) return std::move(rows).error();
    auto out = nlohmann::ordered_json::array();
    for (const auto& r : *rows) out.push_back(to_json(r));
    return out;
}

// Messages refused one by one are no error here: they travel as texts in `rejected` beside the
// count queued, so a caller must read both. Only a failure of the whole command takes the error
// path.
JsonResult op_answer(CommandResult<OpResult> r) {
    if (!r.ok()) return std::move(r.error());
    return to_json(r.value());
}

}  // namespace

JsonResult forget_mailbox_command(AppState& state, int64_t mailbox_id) {
    auto r = forget_mailbox(state, mailbox_id);
    if (!r.ok()) return std::move(r.error());
    return nlohmann::ordered_json(nullptr);
}

JsonResult list_messages_command(AppState& state, int64_t mailbox_id, int64_t limit, int64_t offset) {
    return json_list(list_messages(state, mailbox_id, limit, offset));
}

JsonResult list_mailbox_messages_command(AppState& state, const std::vector<int64_t>& mailbox_ids, int64_t limit,
                                         int64_t offset, bool newest_first) {
    return json_list(query_mailbox_messages(state, mailbox_ids, limit, offset, newest_first));
}

JsonResult list_threads_command(AppState& state, const std::vector<int64_t>& mailbox_ids, int64_t limit,
                                int64_t offset, bool newest_first) {
    return json_list(query_threads(state, mailbox_ids, limit, offset, newest_first));
}

JsonResult thread_messages_command(AppState& state, int64_t thread_id) {
    return json_list(thread_messages(state, thread_id));
}

JsonResult search_messages_command(AppState& state, const std::vector<int64_t>& account_ids, const std::string& query,
                                   int64_t limit) {
    return json_list(search_messages(state, account_ids, query, limit));
}

JsonResult get_message_command(AppState& state, int64_t id) {
    auto m = get_message(state, id);
    if (!m.ok()) return std::move(m).error();
    // Two layers are opened: the result says whether the lookup worked, the optional inside
    // whether a message was found. An unknown id is thus a success with null.
    if (!*m) return nlohmann::ordered_json(nullptr);
    return to_json(**m);
}

JsonResult move_messages_command(AppState& state, const std::vector<int64_t>& ids, int64_t target_mailbox_id) {
    return op_answer(move_messages(state, ids, target_mailbox_id));
}

JsonResult archive_messages_command(AppState& state, const std::vector<int64_t>& ids) {
    return op_answer(archive_messages(state, ids));
}

JsonResult delete_messages_command(AppState& state, const std::vector<int64_t>& ids) {
    return op_answer(delete_messages(state, ids));
}

JsonResult purge_messages_command(AppState& state, const std::vector<int64_t>& ids, bool confirmed) {
    return op_answer(purge_messages(state, ids, confirmed));
}

JsonResult undo_ops_command(AppState& state, int64_t batch) {
    auto n = undo_ops(state, batch);
    if (!n.ok()) return std::move(n).error();
    // 0 is an ordinary answer, given also when a running synchronisation keeps the batch from
    // being withdrawn.
    return nlohmann::ordered_json(*n);
}

JsonResult failed_ops_command(AppState& state, int64_t account_id) {
    auto texts = failed_ops(state, account_id);
    if (!texts.ok()) return std::move(texts).error();
    return nlohmann::ordered_json(*texts);
}

}  // namespace lunaro
