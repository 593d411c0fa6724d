/*
 * Runs raw FETCH text through libetpan's parser as if a server had sent it. The text and a made-up
 * tagged completion go into one end of a socket pair, and a mailimap session reads them from the
 * other. The first BODYSTRUCTURE in the session's fetch list is converted by body_from_etpan.
 * Stream and session are released by hand in a fixed order before the result is returned.
 */
#include "support/etpan_fetch.h"

#include <libetpan/libetpan.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lunaro::test {

std::optional<BodyNode> parse_fetch_bodystructure(std::string_view fetch) {
    std::string wire(fetch);
    if (wire.size() < 2 || wire.compare(wire.size() - 2, 2, "\r\n") != 0) wire += "\r\n";
    mailimap* session = mailimap_new(0, nullptr);
    // The parser accepts only the tagged completion of the session's current tag.
    wire += std::to_string(session->imap_tag) + " OK done\r\n";
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        mailimap_free(session);
        return std::nullopt;
    }
    std::size_t off = 0;
    while (off < wire.size()) {
        ssize_t n = write(fds[1], wire.data() + off, wire.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    // The parser meets end of file after the last line, so text that stops in the middle of a
    // response fails to parse instead of waiting for more.
    close(fds[1]);

    session->imap_stream = mailstream_socket_open(fds[0]);
    std::optional<BodyNode> result;
    mailimap_response* response = nullptr;
    // The session's response store moves FETCH data out of the response into its fetch list.
    if (mailimap_read_line(session) && mailimap_parse_response(session, &response) == MAILIMAP_NO_ERROR &&
        session->imap_response_info && session->imap_response_info->rsp_fetch_list) {
        clist* fetches = session->imap_response_info->rsp_fetch_list;
        // The break below leaves just the inner loop; the test of result ends this one, so the
        // first structure wins.
        for (clistiter* it = clist_begin(fetches); it && !result; it = clist_next(it)) {
            auto* msg_att = static_cast<mailimap_msg_att*>(clist_content(it));
            for (clistiter* a = clist_begin(msg_att->att_list); a; a = clist_next(a)) {
                auto* att = static_cast<mailimap_msg_att_item*>(clist_content(a));
                if (att->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC) continue;
                mailimap_msg_att_static* st = att->att_data.att_static;
                if (st->att_type == MAILIMAP_MSG_ATT_BODYSTRUCTURE && st->att_data.att_bodystructure) {
                    result = body_from_etpan(*st->att_data.att_bodystructure);
                    break;
                }
            }
        }
    }
    if (response) mailimap_response_free(response);
    // mailimap_free would send LOGOUT on a live stream.
    mailstream_close(session->imap_stream);
    // The stream is already freed, so the session must not reach it again through this pointer.
    session->imap_stream = nullptr;
    mailimap_free(session);
    return result;
}

}  // namespace lunaro::test
