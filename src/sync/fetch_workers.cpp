/*
 * Downloads the messages of one IMAP folder and writes them to SQLite. Each worker opens a
 * session, takes UID chunks from a shared queue, fetches a chunk in two stages (structure and
 * headers, then the chosen text parts) and hands the finished messages to its own store thread, so
 * that one chunk is stored while the next is fetched. Workers meet only in the locked queue, sink,
 * emitter and statistics, and in the atomic highest UID. A store error surfaces when the worker
 * next waits for its store thread, and ends that worker.
 */
#include "sync/fetch_workers.h"

#include <libetpan/libetpan.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "core/error_model.h"
#include "core/wal_checkpoint.h"
#include "platform/imap_session.h"
#include "sync/bulk_bills.h"
#include "sync/mailbox_local.h"
#include "sync/mailbox_server.h"
#include "sync/parse/message_header.h"
#include "sync/parse/message_text.h"
#include "sync/session_pool.h"
#include "sync/threading.h"
#include "sync/uid_ranges.h"

namespace lunaro {

FetchStats& FetchStats::operator+=(const FetchStats& o) {
    bytes_header += o.bytes_header;
    bytes_body += o.bytes_body;
    ms_structural += o.ms_structural;
    ms_body += o.ms_body;
    fetches_structural += o.fetches_structural;
    fetches_body += o.fetches_body;
    return *this;
}

nlohmann::ordered_json to_json(const SyncProgress& p) {
    nlohmann::ordered_json j;
    j["account_id"] = p.account_id;
    j["mailbox_id"] = p.mailbox_id;
    j["mailbox"] = p.mailbox;
    j["fetched"] = p.fetched;
    j["total"] = p.total;
    return j;
}

// Keeps the order of the list. Five UIDs with a chunk of 2 give sizes 2, 2 and 1; an empty list
// gives no chunks. A chunk of 0 falls back to the default, since a step of zero would never end
// the loop.
std::vector<std::vector<uint32_t>> chunk_uids(const std::vector<uint32_t>& fetch_list, size_t chunk) {
    std::vector<std::vector<uint32_t>> out;
    if (chunk == 0) chunk = kFetchChunkSize;
    for (size_t i = 0; i < fetch_list.size(); i += chunk)
        out.emplace_back(fetch_list.begin() + i, fetch_list.begin() + std::min(fetch_list.size(), i + chunk));
    return out;
}

FetchQueue::FetchQueue(const std::vector<uint32_t>& fetch_list) { fill(fetch_list); }

// Adds behind whatever is queued already. The lock is held over the whole loop, so a concurrent
// pop sees either none or all of the new chunks.
void FetchQueue::fill(const std::vector<uint32_t>& fetch_list) {
    auto q = chunks_.lock();
    for (auto& c : chunk_uids(fetch_list)) q->push_back(std::move(c));
}

// Empty means empty at this moment, and fetch_worker takes that as the end of its work. The chunks
// must therefore be queued before the workers start popping.
std::optional<std::vector<uint32_t>> FetchQueue::pop() {
    auto q = chunks_.lock();
    if (q->empty()) return std::nullopt;
    std::vector<uint32_t> c = std::move(q->front());
    q->pop_front();
    return c;
}

size_t FetchQueue::size() { return chunks_.lock()->size(); }

void FetchQueue::clear() { chunks_.lock()->clear(); }

void emit_sync_progress(const ProgressEmitter& emitter, uint32_t fetched, uint32_t total) {
    if (!emitter.emit_progress) return;
    try {
        emitter.app.emit("sync-progress", to_json(SyncProgress{emitter.account.id, emitter.mailbox_id,
                                                               emitter.mailbox_name, fetched, total}));
    } catch (...) {
        // A failed event is not the synchronisation's failure.
    }
}

namespace {

using Clock = std::chrono::steady_clock;

uint64_t elapsed_ms(Clock::time_point since) {
    auto d = Clock::now() - since;
    if (d.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

struct FetchTypeDeleter {
    void operator()(mailimap_fetch_type* t) const { if (t) mailimap_fetch_type_free(t); }
};
using FetchTypePtr = std::unique_ptr<mailimap_fetch_type, FetchTypeDeleter>;

// For lists whose elements came from malloc or strdup and are not yet owned by a libetpan
// structure.
void free_item(void* p, void*) { free(p); }

// Stage 1 asks for these fields by name, so a field missing here reads as absent later.
// looks_like_bulk depends on the last four, and decoding a whole text depends on the two CONTENT
// fields.
constexpr const char* kHeaderFields[] = {
    "SUBJECT", "FROM", "TO", "CC", "DATE", "MESSAGE-ID", "REFERENCES", "IN-REPLY-TO", "CONTENT-TYPE",
    "CONTENT-TRANSFER-ENCODING", "LIST-UNSUBSCRIBE", "LIST-ID", "PRECEDENCE", "AUTO-SUBMITTED",
};

// Takes ownership of both arguments whatever the outcome: on success the list owns `att`, on
// failure both are freed. A null `att` is reported as out of memory, so callers may pass a
// constructor's result unchecked.
Result<FetchTypePtr> add_att(FetchTypePtr ft, mailimap_fetch_att* att) {
    if (!att || mailimap_fetch_type_new_fetch_att_list_add(ft.get(), att) != MAILIMAP_NO_ERROR) {
        if (att) mailimap_fetch_att_free(att);
        return Error::imap_error(ImapErrorKind::Other, "out of memory");
    }
    return ft;
}

// (UID FLAGS RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS (...)])
Result<FetchTypePtr> structure_fetch_type() {
    FetchTypePtr ft(mailimap_fetch_type_new_fetch_att_list_empty());
    if (!ft) return Error::imap_error(ImapErrorKind::Other, "out of memory");
    ft = LUNARO_TRY(add_att(std::move(ft), mailimap_fetch_att_new_uid()));
    ft = LUNARO_TRY(add_att(std::move(ft), mailimap_fetch_att_new_flags()));
    ft = LUNARO_TRY(add_att(std::move(ft), mailimap_fetch_att_new_rfc822_size()));
    ft = LUNARO_TRY(add_att(std::move(ft), mailimap_fetch_att_new_bodystructure()));
    clist* names = clist_new();
    if (!names) return Error::imap_error(ImapErrorKind::Other, "out of memory");
    for (const char* n : kHeaderFields) clist_append(names, strdup(n));
    // Ownership moves outwards step by step: the list owns the names, the section owns the list,
    // the attribute owns the section. On a failure only the outermost structure built so far may
    // be freed, as it frees what it holds.
    mailimap_header_list* hl = mailimap_header_list_new(names);
    mailimap_section* section = hl ? mailimap_section_new_header_fields(hl) : nullptr;
    if (!section) {
        if (hl) mailimap_header_list_free(hl);
        else {
            clist_foreach(names, free_item, nullptr);
            clist_free(names);
        }
        return Error::imap_error(ImapErrorKind::Other, "out of memory");
    }
    // PEEK keeps the server from setting \Seen, so synchronising a message does not mark it as
    // read.
    mailimap_fetch_att* att = mailimap_fetch_att_new_body_peek_section(section);
    if (!att) {
        mailimap_section_free(section);
        return Error::imap_error(ImapErrorKind::Other, "out of memory");
    }
    return add_att(std::move(ft), att);
}

// (UID BODY.PEEK[TEXT]) or (UID BODY.PEEK[1] BODY.PEEK[2] ...)
Result<FetchTypePtr> text_fetch_type(const std::vector<PartPath>* paths) {
    FetchTypePtr ft(mailimap_fetch_type_new_fetch_att_list_empty());
    if (!ft) return Error::imap_error(ImapErrorKind::Other, "out of memory");
    ft = LUNARO_TRY(add_att(std::move(ft), mailimap_fetch_att_new_uid()));
    // A null `paths` asks for the whole text. If either constructor fails, `att` is null and
    // add_att turns that into the error.
    if (!paths) {
        mailimap_section* s = mailimap_section_new_text();
        mailimap_fetch_att* att = s ? mailimap_fetch_att_new_body_peek_section(s) : nullptr;
        if (!att && s) mailimap_section_free(s);
        return add_att(std::move(ft), att);
    }
    for (const PartPath& p : *paths) {
        clist* ids = clist_new();
        if (!ids) return Error::imap_error(ImapErrorKind::Other, "out of memory");
        // The path {1, 2} asks for section 1.2. The list stores pointers and its owner frees them,
        // so each number needs a heap cell of its own.
        for (uint32_t n : p) {
            auto* v = static_cast<uint32_t*>(malloc(sizeof(uint32_t)));
            if (v) *v = n;
            clist_append(ids, v);
        }
        mailimap_section_part* part = mailimap_section_part_new(ids);
        mailimap_section* s = part ? mailimap_section_new_part(part) : nullptr;
        if (!s) {
            if (part) mailimap_section_part_free(part);
            else {
                clist_foreach(ids, free_item, nullptr);
                clist_free(ids);
            }
            return Error::imap_error(ImapErrorKind::Other, "out of memory");
        }
        mailimap_fetch_att* att = mailimap_fetch_att_new_body_peek_section(s);
        // The section is still ours when no attribute took it over; the null `att` then makes
        // add_att return the error.
        if (!att) mailimap_section_free(s);
        ft = LUNARO_TRY(add_att(std::move(ft), att));
    }
    return ft;
}

// Calls `f` for each item of one answer, in the order received. A missing answer or list gives no
// calls.
template <typename F>
void for_each_item(const mailimap_msg_att* att, F&& f) {
    if (!att || !att->att_list) return;
    for (clistiter* it = clist_begin(att->att_list); it; it = clist_next(it))
        f(*static_cast<mailimap_msg_att_item*>(clist_content(it)));
}

// A FLAGS item that holds the flag (MAILIMAP_FLAG_SEEN, MAILIMAP_FLAG_DELETED, ...).
bool has_flag(const mailimap_msg_att_item& item, int flag) {
    // `att_data` is a union, so the type must be checked before `att_dyn` is read.
    if (item.att_type != MAILIMAP_MSG_ATT_ITEM_DYNAMIC || !item.att_data.att_dyn || !item.att_data.att_dyn->att_list)
        return false;
    for (clistiter* it = clist_begin(item.att_data.att_dyn->att_list); it; it = clist_next(it)) {
        auto* ff = static_cast<mailimap_flag_fetch*>(clist_content(it));
        if (ff && ff->fl_type == MAILIMAP_FLAG_FETCH_OTHER && ff->fl_flag && ff->fl_flag->fl_type == flag) return true;
    }
    return false;
}

// Whether the answers to the last command reported a message leaving the folder: "* n EXPUNGE"
// or VANISHED. libetpan keeps them beside the answers, by sequence number only.
bool removal_reported(ImapConnection& session) {
    const mailimap* imap = session.raw();
    const mailimap_response_info* info = imap ? imap->imap_response_info : nullptr;
    // Without response information nothing was reported. The information belongs to the latest
    // command, so callers must ask before they send another.
    if (!info) return false;
    if (info->rsp_expunged && clist_begin(info->rsp_expunged)) return true;
    if (!info->rsp_extension_list) return false;
    for (clistiter* it = clist_begin(info->rsp_extension_list); it; it = clist_next(it)) {
        auto* ext = static_cast<mailimap_extension_data*>(clist_content(it));
        // The list mixes the answers of different extensions, and a type number has meaning only
        // within its own extension. Hence both the id and the type are compared.
        if (ext && ext->ext_extension && ext->ext_extension->ext_id == MAILIMAP_EXTENSION_QRESYNC &&
            ext->ext_type == MAILIMAP_QRESYNC_TYPE_VANISHED)
            return true;
    }
    return false;
}

// Guards the same union as has_flag: a dynamic item gives null, which callers take as nothing to
// read.
const mailimap_msg_att_static* static_item(const mailimap_msg_att_item& item) {
    return item.att_type == MAILIMAP_MSG_ATT_ITEM_STATIC ? item.att_data.att_static : nullptr;
}

// The section's spec kind: the message text, a header-fields section, or a part path.
enum class SectionKind { Text, HeaderFields, Part, Other };

// `path` may be null when the caller needs only the kind. It is written only for a Part, and left
// untouched for the other kinds.
SectionKind section_kind(const mailimap_msg_att_body_section& bs, PartPath* path) {
    const mailimap_section_spec* spec = bs.sec_section ? bs.sec_section->sec_spec : nullptr;
    if (!spec) return SectionKind::Other;
    if (spec->sec_type == MAILIMAP_SECTION_SPEC_SECTION_MSGTEXT && spec->sec_data.sec_msgtext) {
        int t = spec->sec_data.sec_msgtext->sec_type;
        if (t == MAILIMAP_SECTION_MSGTEXT_TEXT) return SectionKind::Text;
        if (t == MAILIMAP_SECTION_MSGTEXT_HEADER_FIELDS || t == MAILIMAP_SECTION_MSGTEXT_HEADER)
            return SectionKind::HeaderFields;
        return SectionKind::Other;
    }
    // A part with `sec_text` set is a piece such as 1.MIME or 1.HEADER, not the part's content,
    // and so falls through to Other.
    if (spec->sec_type == MAILIMAP_SECTION_SPEC_SECTION_PART && spec->sec_data.sec_part && !spec->sec_text) {
        if (path) {
            path->clear();
            for (clistiter* it = clist_begin(spec->sec_data.sec_part->sec_id); it; it = clist_next(it))
                path->push_back(*static_cast<uint32_t*>(clist_content(it)));
        }
        return SectionKind::Part;
    }
    return SectionKind::Other;
}

// The view points into the answer's own memory and is valid only as long as the FetchBatch that
// holds it.
std::string_view section_bytes(const mailimap_msg_att_body_section& bs) {
    if (!bs.sec_body_part) return {};
    return std::string_view(bs.sec_body_part, bs.sec_length);
}

// What stage 1 learned about one message, kept for the text fetch and the assembly. The default
// plan asks for no text, so a message answered without a structure ends up with an empty body.
struct MessageOutline {
    std::string header;
    std::vector<AttachmentPart> attachments;
    TextPlan plan = TextPlanNone{};
    uint32_t uid = 0;
    uint32_t size = 0;
    bool has_attachments = false;
    bool seen = false;
    bool has_data = false;  // a structure, header or size item: not just a pushed flag change
    bool deleted = false;   // flagged \Deleted on the server
};

// The text sections one UID's answers carried, all answers of the command together.
struct ReceivedSections {
    // These are views into the FetchBatch and must not outlive it. A set but empty value means
    // that the server answered with an empty text, which differs from no answer at all.
    std::optional<std::string_view> whole;
    std::map<PartPath, std::string_view> parts;
    bool deleted = false;
};

// Messages with equal keys want the same sections in the same order and can share one fetch
// command. The key covers paths only: subtype and MIME header may still differ within a group.
std::string group_key(const TextPlan& plan) {
    if (std::holds_alternative<TextPlanWhole>(plan)) return "whole";
    if (std::holds_alternative<TextPlanNone>(plan)) return "none";
    std::string key;
    for (const TextPart& p : std::get<std::vector<TextPart>>(plan)) {
        if (!key.empty()) key += ',';
        key += path_text(p.path);
    }
    return key;
}

// An empty piece adds no line: "a", "" and "b" become "a" and "b" on two lines, with no blank one
// between.
void append_line(std::string& to, const std::string& piece) {
    if (piece.empty()) return;
    if (!to.empty()) to += '\n';
    to += piece;
}

}  // namespace

// Returns the messages in the order the structure answers came. A UID the server does not answer
// is simply absent from the result, so it may be shorter than `uids`. A failed command fails the
// whole chunk, though `stats` keeps what was counted before it.
Result<std::vector<FetchedMessage>> fetch_uid_chunk(ImapConnection& session, const std::vector<uint32_t>& uids,
                                                    FetchStats& stats) {
    std::vector<FetchedMessage> out;
    const std::vector<UidRange> ranges = uid_ranges(uids);
    // No ranges means no command is sent.
    if (ranges.empty()) return out;

    // Stage 1: structure, flags, size and the chosen header fields.
    std::vector<MessageOutline> outlines;
    bool removal_noticed = false;
    std::set<uint32_t> gone;  // left the folder during the fetch: never stored
    {
        auto ft = LUNARO_TRY_CTX(structure_fetch_type(), "kunne ikke hente beskedstruktur");
        Clock::time_point t0 = Clock::now();
        FetchBatch batch = LUNARO_TRY_CTX(session.uid_fetch(ranges, ft.get()), "kunne ikke hente beskedstruktur");
        stats.ms_structural += elapsed_ms(t0);
        stats.fetches_structural += 1;
        // Read at once, because the next command on this session replaces the response
        // information.
        removal_noticed = removal_reported(session);
        // A server may answer one UID in several responses (a pushed flag change besides ours):
        // they are merged, so one message never becomes two rows or an empty one.
        std::unordered_map<uint32_t, size_t> index;
        for (const mailimap_msg_att* att : batch.items()) {
            uint32_t uid = FetchBatch::uid_of(att);
            // The map holds positions rather than pointers, since `outlines` may move its elements
            // as it grows. A new UID gets the current size as its position, which the emplace_back
            // below then fills.
            auto [it, fresh] = index.try_emplace(uid, outlines.size());
            if (fresh) {
                outlines.emplace_back();
                outlines.back().uid = uid;
            }
            MessageOutline& o = outlines[it->second];
            bool structure_seen = false;
            for_each_item(att, [&](const mailimap_msg_att_item& item) {
                // Flags only add up over a UID's answers: once one has shown \Seen or \Deleted, a
                // later answer without it does not clear it.
                if (has_flag(item, MAILIMAP_FLAG_SEEN)) o.seen = true;
                if (has_flag(item, MAILIMAP_FLAG_DELETED)) o.deleted = true;
                const mailimap_msg_att_static* s = static_item(item);
                if (!s) return;
                switch (s->att_type) {
                    case MAILIMAP_MSG_ATT_RFC822_SIZE:
                        o.size = s->att_data.att_rfc822_size;
                        o.has_data = true;
                        break;
                    case MAILIMAP_MSG_ATT_BODYSTRUCTURE:
                        // `structure_seen` starts anew with each answer. Within one answer the
                        // first structure counts; a structure in a further answer for the same UID
                        // replaces the earlier one.
                        if (s->att_data.att_bodystructure && !structure_seen) {
                            structure_seen = true;
                            BodyNode tree = body_from_etpan(*s->att_data.att_bodystructure);
                            o.plan = select_text_parts(tree);
                            o.has_attachments = structure_has_attachments(tree);
                            o.attachments = walk_body_structure(tree);
                            o.has_data = true;
                        }
                        break;
                    case MAILIMAP_MSG_ATT_BODY_SECTION:
                        if (s->att_data.att_body_section &&
                            section_kind(*s->att_data.att_body_section, nullptr) == SectionKind::HeaderFields) {
                            std::string_view h = section_bytes(*s->att_data.att_body_section);
                            stats.bytes_header += h.size();
                            o.header.assign(h);
                            o.has_data = true;
                        }
                        break;
                    // The header may also come as an RFC822.HEADER item. It fills the same field,
                    // and if both forms arrive the later one stands.
                    case MAILIMAP_MSG_ATT_RFC822_HEADER:
                        if (s->att_data.att_rfc822_header.att_content) {
                            stats.bytes_header += s->att_data.att_rfc822_header.att_length;
                            o.header.assign(s->att_data.att_rfc822_header.att_content,
                                            s->att_data.att_rfc822_header.att_length);
                            o.has_data = true;
                        }
                        break;
                    default: break;
                }
            });
        }
        // A flag answer alone (a pushed change, or \Deleted with nothing else) is no message.
        std::erase_if(outlines, [](const MessageOutline& o) { return !o.has_data; });
    }

    // Stage 2: the text leaves, one fetch per group of messages whose leaves share their paths.
    // A server may answer one UID in several responses (a pushed flag change, or the sections
    // split over two answers): each answer adds the sections it carries, one without any adds
    // nothing, so a flag change can never wipe text already received.
    std::unordered_map<uint32_t, DecodedText> texts;
    std::set<uint32_t> unanswered;  // text wanted, but no answer carried any of it
    {
        std::map<std::string, std::vector<const MessageOutline*>> groups;
        // The groups hold pointers into `outlines`, so nothing may be added to or erased from it
        // until stage 2 is over.
        for (const auto& o : outlines) groups[group_key(o.plan)].push_back(&o);
        Clock::time_point t0 = Clock::now();
        for (const auto& [key, members] : groups) {
            // These messages want no text. They are skipped before `unanswered` is filled, so
            // their empty body never triggers the folder search below.
            if (key == "none") continue;
            std::vector<uint32_t> group_uids;
            std::unordered_map<uint32_t, const MessageOutline*> by_uid;
            for (const auto* o : members) {
                group_uids.push_back(o->uid);
                by_uid.emplace(o->uid, o);
            }
            const bool whole = key == "whole";
            std::vector<PartPath> paths;
            // Equal keys mean equal paths, so the first member's plan can speak for the whole
            // group here.
            if (!whole)
                for (const TextPart& p : std::get<std::vector<TextPart>>(members.front()->plan)) paths.push_back(p.path);
            const char* failure = whole ? "kunne ikke hente brødtekst" : "kunne ikke hente tekstdele";
            // A text may be as long as its message: the literal cap follows the largest size.
            uint64_t largest = 0;
            for (const auto* o : members) largest = std::max<uint64_t>(largest, o->size);
            session.set_literal_cap(largest);
            auto ft = LUNARO_TRY_CTX(text_fetch_type(whole ? nullptr : &paths), failure);
            // Held until its group is decoded, then freed: one group's bodies at a time.
            FetchBatch batch = LUNARO_TRY_CTX(session.uid_fetch(uid_ranges(group_uids), ft.get()), failure);
            session.set_literal_cap(0);
            stats.fetches_body += 1;
            if (removal_reported(session)) removal_noticed = true;
            // The sections each UID's answers carried, the first of each path kept.
            std::unordered_map<uint32_t, ReceivedSections> received;
            for (const mailimap_msg_att* att : batch.items()) {
                const uint32_t uid = FetchBatch::uid_of(att);
                // The server may push answers about messages nobody asked for in this command;
                // only members of the group are taken.
                if (!by_uid.count(uid)) continue;
                // The entry is made even when the answer carries no section, because its \Deleted
                // flag decides below whether the message is gone or merely unanswered.
                ReceivedSections& got = received[uid];
                for_each_item(att, [&](const mailimap_msg_att_item& item) {
                    if (has_flag(item, MAILIMAP_FLAG_DELETED)) got.deleted = true;
                    const mailimap_msg_att_static* s = static_item(item);
                    if (!s) return;
                    PartPath p;
                    if (s->att_type == MAILIMAP_MSG_ATT_BODY_SECTION && s->att_data.att_body_section) {
                        const SectionKind kind = section_kind(*s->att_data.att_body_section, &p);
                        if (kind == SectionKind::Text && whole && !got.whole)
                            got.whole = section_bytes(*s->att_data.att_body_section);
                        else if (kind == SectionKind::Part && !whole && !got.parts.count(p))
                            got.parts.emplace(std::move(p), section_bytes(*s->att_data.att_body_section));
                    } else if (s->att_type == MAILIMAP_MSG_ATT_RFC822_TEXT && whole && !got.whole &&
                               s->att_data.att_rfc822_text.att_content) {
                        got.whole = std::string_view(s->att_data.att_rfc822_text.att_content,
                                                     s->att_data.att_rfc822_text.att_length);
                    }
                });
            }
            for (const MessageOutline* o : members) {
                auto r = received.find(o->uid);
                // One part out of several is enough to count as answered, and the missing ones add
                // no text. An empty whole text counts too, since the optional is set.
                const bool any = r != received.end() && (r->second.whole || !r->second.parts.empty());
                if (!any) {
                    // Flagged \Deleted and no text: on its way out of the folder, not stored.
                    if (r != received.end() && r->second.deleted) gone.insert(o->uid);
                    else unanswered.insert(o->uid);
                    continue;
                }
                const ReceivedSections& got = r->second;
                if (whole) {
                    stats.bytes_body += got.whole->size();
                    // A whole text has no MIME header of its own, so the message's header supplies
                    // the content type and transfer encoding.
                    texts[o->uid] = decode_text_part(text_part_entity(o->header, *got.whole));
                    continue;
                }
                DecodedText result;
                // Follows the plan's order, not the order in which the server sent the sections.
                // Each part is decoded with this message's own MIME header, which the group key
                // does not cover.
                for (const TextPart& part : std::get<std::vector<TextPart>>(o->plan)) {
                    auto sec = got.parts.find(part.path);
                    if (sec == got.parts.end()) continue;
                    stats.bytes_body += sec->second.size();
                    DecodedText d = decode_text_part(text_part_entity(part.mime_header, sec->second));
                    if (part.subtype == "html") append_line(result.html, d.html);
                    else append_line(result.text, d.text);
                }
                // A message with only HTML still gets plain text, which the obligation test in
                // stage 3 reads.
                if (result.text.empty() && !result.html.empty()) result.text = html_to_text(result.html);
                texts[o->uid] = std::move(result);
            }
        }
        stats.ms_body += elapsed_ms(t0);
    }

    // A removal reported during the fetch, or text asked for and not answered: the folder's own
    // answer says which of the chunk's messages it still holds, and the others are not stored.
    if (removal_noticed || !unanswered.empty()) {
        // Every remaining message is asked about, not just the unanswered ones, because a reported
        // removal cannot be matched to a UID here.
        std::vector<uint32_t> asked;
        for (const auto& o : outlines)
            if (!gone.count(o.uid)) asked.push_back(o.uid);
        if (!asked.empty()) {
            std::vector<uint32_t> held = LUNARO_TRY_CTX(search_uid_set(session, uid_ranges(asked)), "kunne ikke se, hvilke beskeder mappen stadig har");
            std::set<uint32_t> still(held.begin(), held.end());
            // Only messages the folder no longer holds are dropped. One that is still there but
            // got no text stays, and is stored with an empty body.
            for (uint32_t u : asked)
                if (!still.count(u)) gone.insert(u);
        }
    }
    std::erase_if(outlines, [&](const MessageOutline& o) { return gone.count(o.uid) != 0; });

    // Stage 3: assembly, in structure-answer order.
    out.reserve(outlines.size());
    for (MessageOutline& o : outlines) {
        FetchedMessage m;
        // If the header cannot be parsed, the message is kept all the same, with its UID, size,
        // flags and text but no header values.
        if (auto h = parse_message_header(o.header)) {
            m.subject = std::move(h->subject);
            m.sender_name = std::move(h->sender_name);
            m.sender_addr = std::move(h->sender_addr);
            m.date = h->date;
            m.to_addrs = std::move(h->to_addrs);
            m.cc_addrs = std::move(h->cc_addrs);
            m.message_id = std::move(h->message_id);
            m.refs = std::move(h->refs);
            m.in_reply_to = std::move(h->in_reply_to);
            m.bulk = looks_like_bulk(h->fields);
        }
        if (auto t = texts.find(o.uid); t != texts.end()) {
            m.body = std::move(t->second.text);
            m.body_html = std::move(t->second.html);
            texts.erase(t);
        }
        m.uid = o.uid;
        m.size = o.size;
        m.seen = o.seen;
        m.has_attachments = o.has_attachments;
        m.server_deleted = o.deleted;
        m.attachments = std::move(o.attachments);
        // Must come after subject and body are filled in, as it reads both.
        m.obligation = looks_like_obligation(m.subject, m.body);
        out.push_back(std::move(m));
    }
    return out;
}

// Stores a chunk in one transaction. The sink's count and lists change only after the commit, so a
// chunk that fails adds nothing to them. The caller holds the locks of both `db` and `sink`.
Status store_fetched_chunk(Db& db, FetchSink& sink, const std::vector<FetchedMessage>& messages) {
    auto tx = LUNARO_TRY(Transaction::begin(db));
    auto attachments = LUNARO_TRY(Stmt::prepare(
        db, "INSERT INTO attachments (message_id, path, filename, mime, size, mime_header) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
    // Each new row is written once, with its subject key and thread number: a later UPDATE would
    // rewrite the whole row, body and its overflow pages included. Its id is chosen here, as
    // SQLite would (one above the largest), so that a new thread can be numbered by it.
    auto insert = LUNARO_TRY(Stmt::prepare(
        db,
        "INSERT OR IGNORE INTO messages (id, account_id, mailbox_id, uid, subject, sender_name, sender_addr, date, seen, "
        "has_attachments, size, body, body_html, html_fetched, to_addrs, cc_addrs, message_id, refs, in_reply_to, "
        "bulk, obligation, server_deleted, thread_id, subject_key, subject_is_reply) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
        "?7, ?8, ?9, ?10, ?11, ?12, ?13, 1, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24)"));
    bool arrivals_expected = false;
    // Asked once per chunk and only when arrivals are announced; a folder that expects none is
    // then spared a lookup for each message.
    if (sink.announce) {
        auto st = LUNARO_TRY(Stmt::prepare(db, "SELECT EXISTS (SELECT 1 FROM expected_arrivals WHERE mailbox_id = ?1)"));
        LUNARO_TRY(st.bind(1, sink.mailbox_id));
        LUNARO_TRY(st.step());
        arrivals_expected = LUNARO_TRY(st.get_i64(0)) != 0;
    }
    // Advances only when a row is really inserted. Starting at 501 with three messages, the second
    // already present, the rows get 501 and 502 and `next_id` ends at 503.
    int64_t next_id = LUNARO_TRY(next_message_row_id(db));
    uint32_t stored = 0;
    std::vector<NewMessage> fresh;
    std::optional<ThreadingStatements> threading;
    threading.emplace(db);
    for (const FetchedMessage& m : messages) {
        // Uses the verdict made at fetch time, and works it out here for a message that carries
        // none.
        const bool obligation = m.obligation ? *m.obligation : looks_like_obligation(m.subject, m.body);
        // Planned before the insert, because the thread number is part of the new row. Earlier
        // messages of the chunk are already in the table by then, so a reply can find its parent
        // among them.
        const ThreadPlan plan = LUNARO_TRY(
            plan_new_thread(*threading, sink.account.id, next_id, m.subject, m.message_id, m.in_reply_to, m.refs));
        const int64_t thread = plan.target(next_id);
        LUNARO_TRY(insert.reset());
        LUNARO_TRY(insert.bind_all(next_id, sink.account.id, sink.mailbox_id, m.uid, m.subject, m.sender_name,
                                   m.sender_addr, m.date, m.seen, m.has_attachments, m.size, m.body, m.body_html,
                                   m.to_addrs, m.cc_addrs, m.message_id, m.refs, m.in_reply_to, m.bulk, obligation,
                                   m.server_deleted, thread, plan.key.key,
                                   static_cast<int64_t>(plan.key.is_reply ? 1 : 0)));
        LUNARO_TRY(insert.run());
        // OR IGNORE turns a duplicate into zero changes rather than an error. The count must be
        // read before another statement runs on this connection, and a duplicate must reach
        // neither the thread linking nor the attachments.
        if (db.changes() == 0) continue;  // the folder holds this UID already
        ++stored;
        const int64_t id = next_id++;
        // Waits until the row is known to be stored, so that a skipped duplicate links nothing.
        LUNARO_TRY(link_new_thread(*threading, sink.account.id, plan, thread));
        // The limit itself is not announced: with `announce_above` at 900, UID 900 stays silent
        // and 901 is new.
        if (sink.announce && m.uid > sink.announce_above) {
            const bool own_copy =
                arrivals_expected &&
                LUNARO_TRY(take_expected_arrival(db, sink.mailbox_id, m.uid, m.message_id,
                                                 arrival_fingerprint(m.sender_addr, m.date, m.size, m.subject)));
            // A message recognised as an expected arrival is stored and counted like the others,
            // but not announced.
            if (!own_copy) fresh.push_back({m.subject, id});
        }
        for (const AttachmentPart& a : m.attachments) {
            LUNARO_TRY(attachments.reset());
            LUNARO_TRY(attachments.bind_all(id, path_text(a.path), a.filename, a.mime, a.size, a.mime_header));
            LUNARO_TRY(attachments.run());
        }
    }
    // The prepared statements are let go before the commit, so none of them is still open when the
    // transaction ends.
    insert = Stmt();
    attachments = Stmt();
    threading.reset();
    // Runs inside the transaction, so that it takes effect together with the rows. By now
    // `next_id` is one above the last id used.
    if (stored > 0) LUNARO_TRY(keep_message_row_ids_below(db, next_id));
    LUNARO_TRY(tx.commit());
    sink.stored += stored;
    for (auto& n : fresh) {
        // The subject is copied before the next line moves `n` away; the two lines cannot change
        // places.
        sink.new_subjects.push_back(n.subject);
        sink.new_messages.push_back(std::move(n));
    }
    return {};
}

namespace {

// Never lowers the value. A failed exchange reloads `cur`: if it held 40, `uid` is 55 and another
// worker stores 60 first, `cur` becomes 60 and the loop ends.
void raise_highest(std::atomic<uint32_t>& highest, uint32_t uid) {
    uint32_t cur = highest.load();
    while (uid > cur && !highest.compare_exchange_weak(cur, uid)) {
    }
}

Result<ImapSession> open_selected(const FetchWorkerContext& ctx) {
    return open_selected_session(ctx.sessions, ctx.account, ctx.credential, ctx.name);
}

// A chunk whose answer the input guard refused, fetched again one message at a time, so that
// only the message whose answer is refused is left out (and counted as handled, so later runs
// do not ask for it again). A refusal leaves the session unusable: the next one is opened.
Result<std::vector<FetchedMessage>> fetch_chunk_singly(const FetchWorkerContext& ctx, ImapSession& session,
                                                       const std::vector<uint32_t>& chunk, FetchStats& stats) {
    std::vector<FetchedMessage> out;
    for (uint32_t uid : chunk) {
        // Checked before each message, so the session that refused the whole chunk is replaced
        // first. `session` is the caller's own, so the replacement stays in use after the return.
        if (!session || session->input_refused()) session = LUNARO_TRY(open_selected(ctx));
        auto one = fetch_uid_chunk(*session, {uid}, stats);
        // An ok result may be empty: a message that has left the folder adds nothing and is no
        // error.
        if (one.ok()) {
            for (auto& m : *one) out.push_back(std::move(m));
            continue;
        }
        // Only a refused answer is skipped. Another error, such as a lost connection, ends the
        // chunk, and the messages gathered so far are not returned.
        if (!session->input_refused()) return std::move(one).error();
        std::fprintf(stderr, "UID %u i %s er sprunget over: %s\n", uid, ctx.name.c_str(),
                     error_chain_text(one.error()).c_str());
        raise_highest(ctx.highest_fetched_uid, uid);
    }
    return out;
}

}  // namespace

namespace {

uint64_t micros_since(Clock::time_point t0) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    return us > 0 ? static_cast<uint64_t>(us) : 0;
}

}  // namespace

SyncTimings& SyncTimings::operator+=(const SyncTimings& o) {
    prepare_us += o.prepare_us;
    open_us += o.open_us;
    start_wait_us += o.start_wait_us;
    fetch_us += o.fetch_us;
    store_lane_wait_us += o.store_lane_wait_us;
    lock_wait_us += o.lock_wait_us;
    store_us += o.store_us;
    return *this;
}

// Lets the workers with an index below `needed` go on and sends the others home. The decision
// stays set, so a worker that arrives late passes without blocking.
void WorkerStart::open(uint32_t needed) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        decided_ = true;
        needed_ = needed;
    }
    cv_.notify_all();
}

// With zero needed no index is below the limit, so every waiting worker gives its session back and
// ends normally.
void WorkerStart::cancel() { open(0); }

// Blocks until open or cancel is called; one of them must happen on every path of the run, or the
// workers hang. With `needed_` at 2, indexes 0 and 1 go on and 2 does not.
bool WorkerStart::wait(uint32_t index) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return decided_; });
    return index < needed_;
}

namespace {

// One chunk's store, its log checkpoint and its progress event, on a thread of its own, so that
// the worker fetches its next chunk meanwhile. The database lock is taken there, after the
// sink's, as every store takes them.
class StoreLane {
public:
    explicit StoreLane(const FetchWorkerContext& ctx) : ctx_(ctx) {}
    // A chunk already handed over is still stored: serve sees `busy_` before it heeds `closing_`.
    // An early return in the worker therefore waits here for the store to finish, but that store's
    // status is dropped.
    ~StoreLane() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            closing_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    StoreLane(const StoreLane&) = delete;
    StoreLane& operator=(const StoreLane&) = delete;

    // Stores `messages` (the caller has waited for the previous store). One thread serves the
    // worker's every chunk: a thread per chunk would hand its stack back to the system each time.
    void start(std::vector<FetchedMessage> messages) {
        // The thread is made with the first chunk, so a worker that gets none never starts one.
        if (!thread_.joinable() && !inline_) {
            try {
                thread_ = std::thread([this] { serve(); });
            } catch (...) {
                inline_ = true;  // no thread to be had: each chunk is stored before the next fetch
            }
        }
        if (inline_) {
            // No second thread exists in this mode, so the mutex is not needed. `busy_` stays
            // false, and the next wait returns this store's status at once.
            chunk_ = std::move(messages);
            run();
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Chunk and flag change under one lock, so the lane's thread never sees `busy_` set
            // without the chunk that belongs to it.
            chunk_ = std::move(messages);
            busy_ = true;
        }
        cv_.notify_all();
    }
    // The previous store's outcome, once it is done.
    Status wait() {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !busy_; });
        // Takes the status out and resets it, so an error is reported once. Before the first start
        // this returns success without blocking.
        Status st = std::move(status_);
        status_ = Status();
        return st;
    }
    // Call it only after wait has returned: the store updates `times_` without holding the mutex,
    // relying on `busy_` alone.
    SyncTimings timings() {
        std::lock_guard<std::mutex> lock(mu_);
        return times_;
    }

private:
    void serve() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            cv_.wait(lock, [this] { return busy_ || closing_; });
            // Reached with `busy_` false only when the lane is closing. Testing `busy_` rather
            // than `closing_` is what lets a last chunk through.
            if (!busy_) return;
            // The mutex is released during the store, and `busy_` keeps the worker away from the
            // chunk meanwhile.
            lock.unlock();
            run();
            lock.lock();
            busy_ = false;
            cv_.notify_all();
        }
    }

    // The chunk, status and timings belong to the lane's thread while busy_ is set.
    void run() {
        // An exception that left the thread's function would end the whole program, so it is
        // turned into a status for wait to return.
        try {
            status_ = store();
        } catch (...) {
            status_ = fetch_thread_failed_error();
        }
        // Covers the paths where store returned early and had not emptied the chunk. clear alone
        // would keep the allocated memory.
        chunk_.clear();
        chunk_.shrink_to_fit();
    }

    Status store() {
        // Read now, because the chunk is emptied before the progress event needs its size.
        const uint32_t n = static_cast<uint32_t>(chunk_.size());
        {
            const auto t_wait = Clock::now();
            auto sink = ctx_.sink.lock();
            auto db = sink->state->db.lock();
            const auto held = Clock::now();
            times_.lock_wait_us +=
                static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(held - t_wait).count());
            // The status is held back until the timings are booked, so a failed store counts in
            // them too.
            Status st = store_fetched_chunk(*db, *sink, chunk_);
            const uint64_t us = micros_since(held);
            times_.store_us += us;
            if (us > sink->longest_store_us) sink->longest_store_us = us;
            LUNARO_TRY(std::move(st));
        }
        // Runs after the block above has released the sink and the database, so other workers can
        // store in the meantime.
        if (ctx_.checkpointer) (void)ctx_.checkpointer->checkpoint_if_due();  // a failed one is retried later
        chunk_.clear();
        chunk_.shrink_to_fit();
        // Counted and sent under the emitter's lock: a folder's events never go backwards
        // however the workers' chunks interleave.
        auto emitter = ctx_.emitter.lock();
        // Counts the messages fetched in this chunk, including those the table already held.
        // Messages that had left the folder or whose answer was refused are not among them.
        emitter->sent += n;
        emit_sync_progress(*emitter, emitter->sent, ctx_.total);
        return {};
    }

    // Held by reference, so the context must outlive the lane.
    const FetchWorkerContext& ctx_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool busy_ = false;
    bool closing_ = false;
    bool inline_ = false;
    std::vector<FetchedMessage> chunk_;
    Status status_;
    SyncTimings times_;
    std::thread thread_;
};

}  // namespace

// Runs one worker from sign-in to the return of its session. The session is opened before the
// gate, so that connecting overlaps with the preparation of the run. Statistics and timings are
// gathered locally and merged under a lock at the end; a worker that returns an error merges
// neither and does not pass its session to finish_session.
Status fetch_worker(const FetchWorkerContext& ctx, uint32_t index) {
    SyncTimings own_times;
    auto t_open = Clock::now();
    ImapSelectInfo info;
    ImapSession session = LUNARO_TRY(open_selected_session(ctx.sessions, ctx.account, ctx.credential, ctx.name, &info));
    own_times.open_us += micros_since(t_open);
    if (ctx.start) {
        const auto t_wait = Clock::now();
        const bool needed = ctx.start->wait(index);
        own_times.start_wait_us += micros_since(t_wait);
        if (!needed) {
            finish_session(ctx.sessions, ctx.account, ctx.credential, std::move(session));
            ctx.sink.lock()->timings += own_times;
            return {};
        }
        // Selected before the run's searches: mail that arrived since is in the session's view
        // only after a new SELECT.
        if (!info.uidnext || *info.uidnext <= ctx.newest_uid) {
            t_open = Clock::now();
            auto again = session->select(ctx.name);
            // If the session cannot select again, it is replaced by a fresh one that has the
            // folder selected.
            if (!again.ok()) session = LUNARO_TRY(open_selected(ctx));
            own_times.open_us += micros_since(t_open);
        }
    }
    FetchStats own;
    // Lives inside this function, so that every return below, errors included, joins the store
    // thread while `ctx` still exists.
    StoreLane lane(ctx);
    while (auto chunk = ctx.queue.pop()) {
        const auto t_fetch = Clock::now();
        auto got = fetch_uid_chunk(*session, *chunk, own);
        own_times.fetch_us += micros_since(t_fetch);
        // A refused answer goes on to the one-by-one fetch below; any other error ends the worker.
        if (!got.ok() && !session->input_refused()) return std::move(got).error();
        std::vector<FetchedMessage> messages =
            got.ok() ? std::move(got).value() : LUNARO_TRY(fetch_chunk_singly(ctx, session, *chunk, own));
        // Raised once the chunk is fetched, before it is stored: the value speaks of fetched UIDs,
        // not of rows in the table.
        for (const auto& m : messages) raise_highest(ctx.highest_fetched_uid, m.uid);
        ctx.fetched_count.fetch_add(static_cast<uint32_t>(messages.size()));
        const auto t_lane = Clock::now();
        // Waits for the previous chunk, so a worker holds at most one chunk being stored and one
        // just fetched. If that store failed, the worker ends here and the chunk just fetched is
        // not stored.
        LUNARO_TRY(lane.wait());
        own_times.store_lane_wait_us += micros_since(t_lane);
        lane.start(std::move(messages));
    }
    const auto t_lane = Clock::now();
    // Collects the outcome of the last chunk. Without this wait its error would vanish in the
    // lane's destructor.
    LUNARO_TRY(lane.wait());
    own_times.store_lane_wait_us += micros_since(t_lane);
    finish_session(ctx.sessions, ctx.account, ctx.credential, std::move(session));
    *ctx.stats.lock() += own;
    // The lane is idle after the wait above, so these timings are complete and no thread is
    // writing to them.
    const SyncTimings lane_times = lane.timings();
    own_times.lock_wait_us += lane_times.lock_wait_us;
    own_times.store_us += lane_times.store_us;
    ctx.sink.lock()->timings += own_times;
    return {};
}

}  // namespace lunaro
