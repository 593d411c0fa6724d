// The reading benchmark (bash bench/run.sh reading [--large]): a generated store of 100,000
// messages (1,000,000 with --large) written through the synchronisation's own insert path; the
// list, message and search commands timed through the dispatcher warm and cold; the same corpus
// as a Maildir indexed by notmuch with the same query mix; and the real program's start-up against
// the store, up to the page served and the first list of conversations answered.
//
//   bench_reading [--large | --count N] the whole benchmark (run inside tests/servers/dbus-session.sh),
//                                       at 100,000 messages, 1,000,000 or N (the cost curve: 10000)
//   bench_reading cold-call DB CMD ARGS one call in a fresh process, prints its milliseconds
//   bench_reading warm DB [lists]       the warm figures alone, for any store (a scratch copy with
//                                       an index tried on it, say); `lists` leaves out the searches
//   bench_reading startup DIR           the start-up figures alone, for a corpus folder holding data/
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "app/command_table.h"
#include "app/migrations.h"
#include "compose/message_builder.h"
#include "core/read_pool.h"
#include "core/store/migrations.h"
#include "core/store/schema.h"
#include "reading/search.h"
#include "sync/fetch_workers.h"

namespace fs = std::filesystem;
using namespace lunaro;
using Clock = std::chrono::steady_clock;

namespace {

// Raise when the generated corpus changes: the cached copy in the build folder is keyed by it.
constexpr int kGeneratorVersion = 3;

// Ends the whole run with exit status 1, so no figure is printed after a step that failed. Forked
// children leave through _exit() instead and do not come here.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "reading benchmark: %s\n", what.c_str());
    std::exit(1);
}

// Unwraps a Result or ends the run with `what` in front of the error's text. The value is moved
// out, so the result may be a type that can be moved but not copied.
template <typename T>
T must(Result<T> r, const std::string& what) {
    if (!r.ok()) die(what + ": " + r.error().text);
    return std::move(r).value();
}
// The overload for calls that return a Status and carry no value; the same rule holds, a failure
// ends the run.
void must(Status s, const std::string& what) {
    if (!s.ok()) die(what + ": " + s.error().text);
}

// Reads the steady clock, so a change to the system time during a run cannot bend a figure.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// splitmix64: the same corpus on every machine.
struct Rng {
    // The whole state of the generator. The initial value is the seed, and equal seeds give equal
    // sequences, which is what makes the corpus repeatable. Adding, removing or reordering draws
    // shifts all that follow from the same Rng, and so changes the corpus.
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // A number from 0 to n - 1. n must not be 0, and the slight bias of the remainder does not
    // matter for ranges this far below 2^64.
    uint64_t below(uint64_t n) { return next() % n; }
    // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53, so the result
    // is at least 0 and strictly below 1.
    double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
};

// Planted in a handful of bodies only: the rare word of the query mix.
constexpr const char* kRareWord = "xylofonstemmer";
// generate() plants the word where the message number leaves 7,000 after division by this:
// messages 7000, 21000, 35000 and so on, which makes 7 bodies out of 100,000 and 71 out of
// 1,000,000.
constexpr int64_t kRareEvery = 14'000;

// Words drawn with Zipf-like use (word i with weight 1/(i+1)): a few everyday words, then
// generated Danish-looking words, some with å, æ, ø and é.
struct Vocabulary {
    // A word's position is its rank: the lower the index, the more often draw() returns it.
    // query_mix() picks its search words by these positions, so the order matters beyond this
    // type.
    std::vector<std::string> words;
    // Runs parallel to `words`: entry i is the sum of the weights 1/1 to 1/(i+1), and the last
    // entry is the total that draw() scales to.
    std::vector<double> cumulative;

    // Fills the list up to n distinct words and then builds the running sums. Two to four of 32
    // syllables give about a million combinations, so the 40,000 asked for are reached long before
    // the supply runs out; an n near that limit would make the loop crawl or never end.
    explicit Vocabulary(size_t n) {
        static const char* syllables[] = {"ka", "mo", "ti", "ber", "sol", "mar", "en", "de", "ri", "fa", "lo",
                                          "an", "ste", "vin", "ter", "kor", "ul", "sa", "ne", "bro", "hav", "is",
                                          "gå", "rø", "bæ", "ké", "pe", "tor", "ly", "dan", "ek", "mi"};
        const size_t ns = std::size(syllables);
        static const char* common[] = {"og", "det", "at", "the", "and", "møde", "faktura", "projekt", "rapport",
                                       "kunde", "tilbud", "aftale", "invoice", "meeting", "report", "budget",
                                       "kontrakt", "levering", "ordre", "besked", "svar", "tak", "venlig", "hilsen"};
        // A seed of its own keeps the vocabulary independent of the draws that shape people and
        // messages.
        Rng r{42};
        std::set<std::string> seen;
        // The 24 everyday words take ranks 0 to 23, so generated words begin at index 24.
        for (const char* c : common) {
            words.push_back(c);
            seen.insert(c);
        }
        while (words.size() < n) {
            std::string w;
            const size_t parts = 2 + r.below(3);
            for (size_t i = 0; i < parts; ++i) w += syllables[r.below(ns)];
            // A word already present is dropped and another one drawn, since a second copy would
            // take up a second rank. The rare word is kept out so that the planted bodies remain
            // its one source.
            if (w != kRareWord && seen.insert(w).second) words.push_back(w);
        }
        double acc = 0;
        for (size_t i = 0; i < words.size(); ++i) {
            acc += 1.0 / static_cast<double>(i + 1);
            cumulative.push_back(acc);
        }
    }
    // Inverts the running sums by binary search. With sums 1, 1.5, 1.83 and x = 1.2, the first sum
    // not below x is at index 1, so the second word is returned. Over 40,000 words the total is
    // about 11.2, which gives the first word roughly 9 % of the draws.
    const std::string& draw(Rng& r) const {
        const double x = r.unit() * cumulative.back();
        const size_t i = static_cast<size_t>(std::lower_bound(cumulative.begin(), cumulative.end(), x) - cumulative.begin());
        // Keeps the index inside the list should the search run past the last sum.
        return words[std::min(i, words.size() - 1)];
    }
};

// Built on the first call and shared by the generator and query_mix(). The searches therefore use
// the words the corpus was written with, even when the corpus itself comes from an earlier run's
// cache. A change to the vocabulary changes both, and calls for a new generator version.
const Vocabulary& vocabulary() {
    static const Vocabulary v(40000);
    return v;
}

// Adds whole sentences until min_bytes is reached, so the text usually ends a little above it; the
// rare sentence comes on top of that.
std::string body_text(Rng& r, size_t min_bytes, bool rare) {
    const auto& v = vocabulary();
    std::string out;
    // The extra 200 bytes leave room for the sentence that crosses the limit, which spares most
    // bodies a late reallocation.
    out.reserve(min_bytes + 200);
    while (out.size() < min_bytes) {
        // Sentences run from 6 to 17 words.
        const size_t n = 6 + r.below(12);
        for (size_t i = 0; i < n; ++i) {
            std::string w = v.draw(r);
            // Capitalises by ASCII arithmetic ('m' 109 becomes 'M' 77). The range test leaves the
            // lead byte of a multi-byte UTF-8 character alone, where subtracting 32 would break
            // the encoding.
            if (i == 0 && !w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 32);
            out += w;
            out += i + 1 == n ? ". " : " ";
        }
        // About one sentence in five closes a paragraph, so the blank lines fall at irregular
        // places.
        if (r.below(5) == 0) out += "\n\n";
    }
    if (rare) out += fmt::format("\n\nHusk {} til fredag.\n", kRareWord);
    return out;
}

struct Person {
    std::string name, addr;
};

// Makes n correspondents from a seed of its own, the same ones on each run.
std::vector<Person> people(size_t n) {
    static const char* first[] = {"Anna", "Bo",     "Camilla", "Dorte", "Erik", "Frederik", "Gitte", "Hans", "Ida",
                                  "Jens", "Karen",  "Lars",    "Mette", "Niels", "Ole",     "Pia",   "Rasmus", "Sofie",
                                  "Søren", "Tove",  "Ulla",    "Viggo", "Åse",  "Émile",    "Zoë"};
    static const char* last[] = {"Jensen",   "Nielsen", "Hansen",    "Pedersen", "Andersen",  "Christensen", "Larsen",
                                 "Sørensen", "Rasmussen", "Jørgensen", "Petersen", "Madsen", "Kristensen",  "Olsen"};
    static const char* domains[] = {"example.dk", "firma.dk", "kunde.com", "leverandor.dk", "post.example.org"};
    // Runs parallel to `first`, entry by entry: index f picks the display name from one table and
    // its ASCII spelling for the address from the other. A name added to one needs its partner at
    // the same place in the other.
    static const char* ascii_first[] = {"anna", "bo",   "camilla", "dorte", "erik",  "frederik", "gitte",
                                        "hans", "ida",  "jens",    "karen", "lars",  "mette",    "niels",
                                        "ole",  "pia",  "rasmus",  "sofie", "soren", "tove",     "ulla",
                                        "viggo", "aase", "emile",  "zoe"};
    Rng r{7};
    std::vector<Person> out;
    for (size_t i = 0; i < n; ++i) {
        const size_t f = r.below(std::size(first));
        const char* l = last[r.below(std::size(last))];
        // The running number i makes the address unique even where two people share a name, as
        // many of 3,000 must.
        out.push_back({fmt::format("{} {}", first[f], l), fmt::format("{}{}@{}", ascii_first[f], i, domains[r.below(5)])});
    }
    return out;
}

// One mail folder, present both as a row in the store and as a Maildir directory. The ids must run
// 1, 2, 3 in table order, because generate() finds a folder again as kFolders[id - 1].
struct Folder {
    int64_t id;
    int64_t account;
    const char* name;
    const char* role;
};
// Two accounts, five folders.
const Folder kFolders[] = {{1, 1, "INBOX", "inbox"}, {2, 1, "Sent", "sent"}, {3, 1, "Arkiv", "archive"},
                           {4, 2, "INBOX", "inbox"}, {5, 2, "Sent", "sent"}};
// Indexed by account id, which starts at 1, so entry 0 is filler. The addresses repeat those
// inserted into `accounts` by generate().
const char* kOwner[] = {"", "anna@example.dk", "anna@firma.dk"};


// Conversation sizes as mail has them: most mail stands alone (notices, newsletters), some
// conversations run long.
size_t conversation_size(Rng& r) {
    // One draw from 0 to 99 decides: 0-69 gives one message, 70-81 two, 82-88 three, and the
    // remaining 11 % between 4 and 12. The mean is about 2, so 100,000 messages make somewhat
    // under 50,000 conversations. operations() depends on the long tail, as it looks for
    // conversations of 6 to 10 messages.
    const uint64_t x = r.below(100);
    if (x < 70) return 1;
    if (x < 82) return 2;
    if (x < 89) return 3;
    return 4 + r.below(9);
}

// The folder layout of one corpus, all derived from `dir`. `data` doubles as the XDG_DATA_HOME
// that measure_startup() hands to the program, which is why the store sits one level deeper under
// the application id.
struct Corpus {
    fs::path dir;
    fs::path db() const { return dir / "data" / LUNARO_APP_ID / "lunaro.db"; }
    fs::path maildir() const { return dir / "maildir"; }
    fs::path notmuch_config() const { return dir / "notmuch-config"; }
};

// Writes each message twice from the same fields, once through store_fetched_chunk() into the
// store and once as a Maildir file, so that both search engines index equal text. Conversations
// are made one after another, while the messages wait in one buffer per folder until a chunk is
// full.
void generate(const Corpus& c, int64_t count) {
    fs::create_directories(c.db().parent_path());
    Db db = must(open_database(c.db()), "open");
    must(apply_pragmas(db), "pragmas");
    must(create_schema(db), "schema");
    must(run_database_migrations(db), "migrations");
    must(db.exec("INSERT INTO accounts (id, email, host, port) VALUES (1, 'anna@example.dk', '127.0.0.1', 1),"
                 " (2, 'anna@firma.dk', '127.0.0.1', 1);"),
         "accounts");
    // The names and roles come from the constant table and hold no quote character, so they are
    // formatted straight into the SQL.
    for (const auto& f : kFolders) {
        must(db.exec(fmt::format("INSERT INTO mailboxes (id, account_id, name, role, uidvalidity, history_done, sync_wanted) "
                                 "VALUES ({}, {}, '{}', '{}', 1, 1, 1);",
                                 f.id, f.account, f.name, f.role)),
             "folders");
        // A Maildir needs all three subfolders to be recognised as one, although messages are
        // written to `cur` alone.
        for (const char* sub : {"cur", "new", "tmp"})
            fs::create_directories(c.maildir() / fmt::format("a{}", f.account) / f.name / sub);
    }

    const auto persons = people(3000);
    // The main sequence: each property of a conversation or message below is drawn from it in
    // turn, so the order of the draws is part of the corpus.
    Rng r{2026};
    // Kept apart by folder because one call of store_fetched_chunk() stores into a single mailbox.
    std::map<int64_t, std::vector<FetchedMessage>> chunks;  // by folder
    // UIDs count up separately in each folder. A new map entry starts at 0 and is raised before
    // use, so the first message gets UID 1.
    std::map<int64_t, uint32_t> next_uid;
    // `written` is more than a counter: it also goes into the Message-ID and the Maildir file
    // name, and keeps both unique across the corpus.
    int64_t written = 0, conversation = 0;
    // A fixed moment in Unix time rather than the clock, so the message dates do not depend on the
    // day the corpus is made.
    const int64_t now = 1'765'000'000;
    // Stores a folder's buffer once it holds kFetchChunkSize messages, or whatever is left when
    // forced. An empty buffer is skipped in both cases.
    auto flush = [&](int64_t folder, bool force) {
        auto& chunk = chunks[folder];
        if (chunk.empty() || (!force && chunk.size() < kFetchChunkSize)) return;
        // A fresh sink for each chunk lets its count of stored messages be compared with the size
        // of this chunk alone.
        FetchSink sink;
        sink.account.id = kFolders[folder - 1].account;
        sink.mailbox_id = folder;
        must(store_fetched_chunk(db, sink, chunk), "store");
        // A message passed over without an error would leave the store smaller than the Maildir
        // and make the comparison unequal, so that also ends the run.
        if (sink.stored != chunk.size()) die("a generated message was not stored");
        chunk.clear();
    };
    const auto t0 = Clock::now();
    while (written < count) {
        ++conversation;
        // Four conversations in five belong to the first account.
        const int64_t account = r.below(100) < 80 ? 1 : 2;
        const std::string self = kOwner[account];
        // Cuts the last conversation short, so exactly `count` messages are written: with 2 left
        // and a size of 7 drawn, it gets 2.
        const size_t size = std::min<size_t>(static_cast<size_t>(count - written), conversation_size(r));
        // Pointers into `persons`, which is const and outlives the loop, so they stay valid. The
        // same person may be picked twice.
        std::vector<const Person*> others;
        for (size_t i = 0, n = 1 + r.below(3); i < n; ++i) {
            // A few frequent correspondents, a long tail of rare ones.
            const size_t k = static_cast<size_t>(std::pow(r.unit(), 2.5) * static_cast<double>(persons.size()));
            // Raising a uniform draw to the power 2.5 pulls it towards 0: half the draws land
            // below 0.5^2.5 = 0.177, which is among the first 530 of the 3,000 people. The minimum
            // keeps the index in range.
            others.push_back(&persons[std::min(k, persons.size() - 1)]);
        }
        std::string subject;
        // Two to six words; n is drawn once, before the words.
        for (size_t i = 0, n = 2 + r.below(5); i < n; ++i) subject += (i ? " " : "") + vocabulary().draw(r);
        if (!subject.empty()) subject[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(subject[0])));
        // Half the subjects end in a number from 10000 to 99999, which adds terms that few
        // messages share.
        if (r.below(2) == 0) subject += fmt::format(" nr. {}", 10000 + r.below(90000));
        // The conversation starts at some second within the three years before `now`; its later
        // messages move on from there.
        int64_t t = now - static_cast<int64_t>(r.below(3 * 365 * 86400ULL));
        // Received mail rests in the inbox or (first account) the archive; own mail in Sent.
        const int64_t inbox = account == 1 ? 1 : 4, sent = account == 1 ? 2 : 5;
        // Decided once for a conversation, so all its received messages lie in the same folder: 85
        // % of the first account's go to the inbox and the rest to the archive. The second account
        // has no archive.
        const int64_t resting = account == 1 && r.below(100) >= 85 ? 3 : inbox;
        std::string refs, parent;
        for (size_t i = 0; i < size; ++i) {
            // The account's owner can write the messages at odd positions and does so two times in
            // three. Position 0 is therefore always a received message.
            const bool mine = i % 2 == 1 && r.below(3) != 0;
            // Drawn for own messages too, where this person is the recipient instead of the
            // sender.
            const Person* from = others[r.below(others.size())];
            const int64_t folder = mine ? sent : resting;
            FetchedMessage m;
            m.uid = ++next_uid[folder];
            m.date = t;
            m.subject = i ? "Re: " + subject : subject;
            m.sender_name = mine ? "Anna Holm" : from->name;
            m.sender_addr = mine ? self : from->addr;
            m.to_addrs = mine ? from->addr : self;
            m.message_id = fmt::format("c{}.m{}@bench.example", conversation, written);
            // The Message-ID is kept without angle brackets, while In-Reply-To and References
            // carry them, as in the mail headers. The first message of a conversation has neither.
            m.in_reply_to = parent.empty() ? "" : "<" + parent + ">";
            m.refs = refs;
            // Asks for 1,024 to 8,191 bytes of text. The last argument is true for one message in
            // 14,000, the one that gets the rare word.
            m.body = body_text(r, 1024 + r.below(7 * 1024), written % kRareEvery == kRareEvery / 2);
            // One message in ten stays unread.
            m.seen = r.below(10) != 0;
            m.size = static_cast<uint32_t>(m.body.size() + 600);
            // The Maildir copy for the peer: the same header fields and text.
            std::string file = fmt::format("From: {} <{}>\nTo: {}\nSubject: {}\nDate: {}\nMessage-ID: <{}>\n",
                                           m.sender_name, m.sender_addr, m.to_addrs, m.subject, rfc5322_date(t),
                                           m.message_id);
            // Replies alone get the threading headers, so notmuch can join the same conversations
            // from the Maildir.
            if (!parent.empty()) file += fmt::format("In-Reply-To: {}\nReferences: {}\n", m.in_reply_to, refs);
            file += "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n";
            file += m.body;
            // The name follows the Maildir convention, in which flags come after ":2,": message 12
            // becomes `12.bench:2,S` when read and `12.bench:2,` when not. The temporary stream
            // closes at the end of the statement, so the file is complete before the next message
            // begins.
            std::ofstream(c.maildir() / fmt::format("a{}", account) / kFolders[folder - 1].name / "cur" /
                              fmt::format("{}.bench:2,{}", written, m.seen ? "S" : ""),
                          std::ios::binary)
                << file;
            // Extended after the message has been written, so a message refers to those before it
            // and not to itself. The third message carries the ids of the first two, oldest first.
            refs += (refs.empty() ? "" : " ") + fmt::format("<{}>", m.message_id);
            parent = m.message_id;
            // The next message follows ten minutes to about three days later, so dates rise within
            // a conversation.
            t += 600 + static_cast<int64_t>(r.below(3 * 86400));
            // From here on `m` is moved from; all that the next message needs from it has been
            // copied into `refs` and `parent` above.
            chunks[folder].push_back(std::move(m));
            flush(folder, false);
            ++written;
            if (written % 100000 == 0)
                fmt::print(stderr, "  {} messages written ({:.0f} s)\n", written, ms_since(t0) / 1000.0);
        }
    }
    // Stores the partly filled buffers that never reached a full chunk. Without this the last
    // messages of each folder would be missing from the store but present in the Maildir.
    for (const auto& f : kFolders) flush(f.id, true);
    // The statistics the product itself leaves (after a run that stored many messages, and at
    // close), not a full ANALYZE the product never runs.
    must(refresh_statistics(db), "statistics");
    // Moves the write-ahead log into the database file and cuts the log to zero length. The file
    // size then tells the whole store, and the pages can be dropped from the page cache as clean
    // ones.
    must(db.exec("PRAGMA wal_checkpoint(TRUNCATE);"), "checkpoint");
    fmt::print("corpus: {} messages in {} conversations written through the store's insert path in {:.1f} s\n", written,
               conversation, ms_since(t0) / 1000.0);
}

// ---- processes ----

struct RunResult {
    // Holds the exit code; it is -1 when the program was ended by a signal, and 127 when it could
    // not be started.
    int status = -1;
    std::string out;
};

// Runs a program, its standard output captured (or thrown away), its standard error kept.
RunResult run(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env = {},
              bool capture = true) {
    int fds[2];
    // The pipe is made even when nothing is captured. The child then closes its write end without
    // using it, so the reading loop meets the end at once and waitpid() does the waiting.
    if (pipe(fds) != 0) die("pipe");
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        // Set after the fork, so the variables reach the started program and leave the benchmark's
        // own environment alone.
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        close(fds[0]);
        if (capture) {
            dup2(fds[1], 1);
        } else {
            const int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 1);
        }
        // After dup2() this descriptor is a spare copy. Were it left open, the started program
        // would hold the pipe twice without knowing.
        close(fds[1]);
        std::vector<char*> a;
        // execvp() takes pointers to non-const characters but does not write to them; the strings
        // in `argv` live until the new program replaces this one.
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        // Reached when execvp() failed. _exit() skips the exit handlers and stdio buffers
        // inherited from the parent, which would otherwise print buffered output a second time.
        _exit(127);
    }
    // The parent has to give up its write end, or read() below would never report the end of the
    // stream.
    close(fds[1]);
    RunResult r;
    char buf[65536];
    // Reads to the end before waiting. The other way round, a program that writes more than the
    // pipe holds would block while the parent waits for it.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// ---- page cache ----

// Drops a file's clean pages from the page cache (the store is checkpointed, so all are clean).
void drop_file(const fs::path& p) {
    // A file that cannot be opened is passed over, which is normal for a -wal or -shm file that
    // does not exist. The sync comes before the advice because the kernel discards clean pages and
    // keeps those still to be written; offset 0 with length 0 means the whole file.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}
void drop_database(const fs::path& db) {
    // In WAL mode SQLite keeps its state in three files, the database and two beside it, and pages
    // of each could warm the next call.
    for (const char* suffix : {"", "-wal", "-shm"}) drop_file(db.string() + suffix);
}
void drop_tree(const fs::path& dir) {
    // With an error code the walk does not throw: a folder that is missing or cannot be read just
    // ends it.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file()) drop_file(it->path());
}

// The share of a file's pages that are in the page cache.
double resident_share(const fs::path& p) {
    // The result is -1 whenever the share cannot be told: the file does not open, is empty, or
    // cannot be mapped or queried.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat sb {};
    fstat(fd, &sb);
    double share = -1;
    if (sb.st_size > 0) {
        // Mapping the file reads none of it, so asking the question does not bring pages into the
        // cache.
        void* map = mmap(nullptr, static_cast<size_t>(sb.st_size), PROT_READ, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) {
            const long page = sysconf(_SC_PAGESIZE);
            // Rounds up, since a last partial page counts too: 10,000 bytes in pages of 4,096 make
            // 3 pages, and mincore() writes one byte for each.
            const size_t pages = (static_cast<size_t>(sb.st_size) + static_cast<size_t>(page) - 1) / static_cast<size_t>(page);
            std::vector<unsigned char> vec(pages);
            if (mincore(map, static_cast<size_t>(sb.st_size), vec.data()) == 0) {
                size_t in = 0;
                // Bit 0 of each byte says whether the page is resident; the other bits carry no
                // defined meaning and are masked away.
                for (unsigned char v : vec) in += v & 1;
                share = static_cast<double>(in) / static_cast<double>(pages);
            }
            munmap(map, static_cast<size_t>(sb.st_size));
        }
    }
    ::close(fd);
    return share;
}

// ---- figures ----

struct Spread {
    double p50 = 0, p95 = 0;
    size_t n = 0;
};

// Takes the samples by value because it sorts them; the callers keep theirs in the order measured.
// No samples give zeros with n = 0.
Spread spread(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    auto at = [&](double p) {
        // The nearest-rank percentile, which is always a value that was measured. With 20 samples
        // p95 has rank 19 and is the second largest; with 5 samples ceil(4.75) = 5 makes it the
        // largest, and p50 is the third.
        const size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
        return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
    };
    return {at(0.50), at(0.95), v.size()};
}

// ---- the commands ----

struct Query {
    // `label` names the kind of query and repeats within the mix; the other two hold the same
    // search in each engine's own syntax.
    std::string label, lunaro, notmuch;
};

// Search as the user types it: 2- and 3-letter prefixes, a common word, a rare word, two
// terms, and a word no message holds. Lunaro makes the last term a prefix; notmuch is asked the
// same with `term*`, and two terms with AND.
std::vector<Query> query_mix() {
    // Words are taken by rank, so a low index means a word found in many messages and index 20,000
    // one found in far fewer. The vocabulary must hold more words than the highest index used
    // here.
    const auto& w = vocabulary().words;
    auto prefix = [](const std::string& s, size_t n) {
        // Whole UTF-8 characters only.
        size_t cut = 0;
        // One round takes a lead byte together with its continuation bytes, recognised by their
        // top bits 10. For "gåmo" and n = 2 the cut falls after 3 bytes, as "å" takes two. A
        // shorter string comes back whole.
        for (size_t chars = 0; cut < s.size() && chars < n; ++chars) {
            ++cut;
            while (cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) ++cut;
        }
        return s.substr(0, cut);
    };
    std::vector<Query> q;
    for (size_t i : {40, 300}) {
        const std::string p = prefix(w[i], 2);
        q.push_back({"2-letter prefix", p, p + "*"});
    }
    for (size_t i : {120, 900}) {
        const std::string p = prefix(w[i], 3);
        q.push_back({"3-letter prefix", p, p + "*"});
    }
    q.push_back({"common word", "faktura", "faktura*"});
    q.push_back({"common word", w[60], w[60] + "*"});
    q.push_back({"rare word", kRareWord, std::string(kRareWord) + "*"});
    q.push_back({"less common word", w[20000], w[20000] + "*"});
    q.push_back({"two terms", "kontrakt " + w[500], "kontrakt AND " + w[500] + "*"});
    q.push_back({"two terms", w[80] + " " + prefix(w[3000], 3), w[80] + " AND " + prefix(w[3000], 3) + "*"});
    // No word in the vocabulary contains a q, so this prefix cannot match a generated subject or
    // body.
    q.push_back({"no hit", "qzxjvq", "qzxjvq*"});
    return q;
}

struct Op {
    // `name` is the printed line and the key for a single operation's figures; `group` is the key
    // under which several operations are pooled. whole() looks up both by their text.
    std::string name, group;
    std::string cmd;
    nlohmann::json args;
};

// Holds the handle to which open_bench() gives the store's state; the calls go through it for as
// long as the Bench lives.
struct Bench {
    AppHandle app;
};

// A store made by an older build takes this build's start-up steps first, as the program's
// first start would (a rebuilt search index, say); their time is a figure of its own.
void migrate_store(const fs::path& db_path) {
    Db db = must(open_database(db_path), "open");
    must(apply_pragmas(db), "pragmas");
    // Starts after the store is open, so the figure covers the steps and not the opening.
    const auto t0 = Clock::now();
    must(run_database_migrations(db), "migrations");
    // Assigning an empty Db lets go of the connection before the file's size is read.
    db = Db();
    fmt::print("start-up steps of this build on the store: {:.1f} s; store now {:.0f} MB\n", ms_since(t0) / 1000.0,
               static_cast<double>(fs::file_size(db_path)) / 1e6);
}

// Sets up the state the commands need without starting the program: the path, one main connection
// and the pool of read connections. All of this lies outside the timed part of a call.
Bench open_bench(const fs::path& db_path) {
    Bench b;
    auto state = std::make_shared<AppState>();
    state->db_path = db_path;
    Db db = must(open_database(db_path), "open");
    must(apply_pragmas(db), "pragmas");
    *state->db.lock() = std::move(db);
    state->read_pool = must(ReadPool::open(db_path, kReadConnections), "read connections");  // as start-up opens them
    b.app.manage(std::move(state));
    return b;
}

// One call through the dispatcher, as the bridge makes it; the answer is serialised as the
// bridge would before writing it to the event stream.
double call_ms(const AppHandle& app, const std::string& name, const nlohmann::json& args, std::string* shape = nullptr) {
    const auto t0 = Clock::now();
    bool ok = false;
    std::string text, what;
    // The callback writes into locals of this function, and they are judged as soon as
    // dispatch_command() returns, so the answer must have arrived by then.
    const bool handled = dispatch_command(app, name, args, [&](CommandReply r) {
        // A null answer counts as a failure. A command that found nothing would otherwise
        // contribute a very fast and meaningless figure.
        ok = r.ok && !r.value.is_null();
        what = r.value.is_array() ? fmt::format("{} items", r.value.size()) : r.value.is_object() ? "one record" : "";
        // Turning the answer into text is part of the time measured. Invalid UTF-8 is replaced
        // instead of raising an exception, which could otherwise come from a store with real mail.
        text = (ok ? r.value : r.error).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    });
    // Taken before the checks, so they cost the figure nothing.
    const double ms = ms_since(t0);
    if (!handled || !ok) die("call failed: " + name + " " + args.dump() + ": " + text);
    if (shape) *shape = what;
    return ms;
}

// Lists what is measured, with arguments that fit the store at hand. The picks are ordered queries
// with fixed offsets, so the warm and cold runs over one store get the same conversation and
// message.
std::vector<Op> operations(const AppHandle& app) {
    // A conversation of several messages and a message from the middle of the first inbox.
    int64_t thread = 0, message = 0;
    {
        // The lock lasts to the end of this block and is released before any command is timed.
        auto db = app.state().db.lock();
        auto st = must(Stmt::prepare(*db,
                                     "SELECT thread_id FROM messages WHERE account_id = 1 GROUP BY thread_id "
                                     "HAVING count(*) BETWEEN 6 AND 10 ORDER BY thread_id LIMIT 1 OFFSET 50"),
                       "pick");
        // The offset passes over 50 matches, so the store needs at least 51 conversations of 6 to
        // 10 messages in account 1.
        if (!must(st.step(), "pick")) die("no long conversation in the store");
        thread = must(st.get_i64(0), "pick");
        // Passes over the 5,000 newest messages, so mailbox 1 must hold more than that. The
        // message chosen is not one the first list pages have just read.
        auto st2 = must(Stmt::prepare(*db, "SELECT id FROM messages WHERE mailbox_id = 1 ORDER BY date DESC LIMIT 1 OFFSET 5000"),
                        "pick");
        if (!must(st2.step(), "pick")) die("empty store");
        message = must(st2.get_i64(0), "pick");
    }
    // The ids of all five folders in kFolders, across both accounts.
    const nlohmann::json all = {1, 2, 3, 4, 5};
    auto page = [](const nlohmann::json& ids, int64_t offset) {
        // One page of 300 rows, newest first; the operations differ in the folders and in how many
        // rows they skip.
        return nlohmann::json{{"mailboxIds", ids}, {"limit", 300}, {"offset", offset}, {"newestFirst", true}};
    };
    // The names of the list_threads operations are repeated in whole(), which collects first and
    // deep pages by them. Rename one here and it must be renamed there.
    std::vector<Op> ops = {
        {"list_mailboxes (account 1)", "list_mailboxes", "list_mailboxes", {{"accountId", 1}}},
        {"list_threads inbox, offset 0", "list_threads", "list_threads", page({1}, 0)},
        {"list_threads inbox, offset 30000", "list_threads", "list_threads", page({1}, 30000)},
        {"list_threads all folders, offset 0", "list_threads", "list_threads", page(all, 0)},
        {"list_threads all folders, offset 30000", "list_threads", "list_threads", page(all, 30000)},
        {"list_mailbox_messages inbox, offset 0", "list_mailbox_messages", "list_mailbox_messages", page({1}, 0)},
        {"list_mailbox_messages inbox, offset 30000", "list_mailbox_messages", "list_mailbox_messages", page({1}, 30000)},
        {"thread_messages", "thread_messages", "thread_messages", {{"threadId", thread}}},
        {"get_message", "get_message", "get_message", {{"id", message}}},
    };
    // whole() builds the same text from label and query to find these figures again, so the format
    // must match on both sides.
    for (const auto& q : query_mix())
        ops.push_back({fmt::format("search \"{}\" ({})", q.lunaro, q.label), "search", "search_messages",
                       {{"accountIds", {1, 2}}, {"query", q.lunaro}, {"limit", 200}}});
    return ops;
}

void print_spread_line(const std::string& name, const Spread& s, const std::string& extra = "") {
    fmt::print("  {:<58} p50 {:8.2f} ms  p95 {:8.2f} ms  (n={}){}\n", name, s.p50, s.p95, s.n, extra);
}

// The results of one pass, kept three ways: pooled for the goals that cover a kind of command,
// summarised for the line of a single operation, and as raw samples that can be pooled anew.
struct Groups {
    std::map<std::string, std::vector<double>> samples;  // pooled by group
    std::map<std::string, Spread> by_name;
    std::map<std::string, std::vector<double>> raw;  // by name
};

// All operations share one Bench, so connections and caches stay warm from call to call. A group's
// percentiles are taken over the samples of all its operations: 11 searches at 20 calls each give
// 220 samples, not an average of 11 percentiles.
Groups measure_warm(const fs::path& db, int reps, bool lists_only = false) {
    Bench b = open_bench(db);
    auto ops = operations(b.app);
    if (lists_only) std::erase_if(ops, [](const Op& op) { return op.group == "search"; });
    fmt::print("\nwarm (one process, page cache and SQLite cache warm; {} calls each after one warm-up call):\n", reps);
    Groups g;
    for (const auto& op : ops) {
        std::string shape;
        // The warm-up call is not timed into the samples. It also supplies the description of the
        // answer, which the timed calls leave out.
        call_ms(b.app, op.cmd, op.args, &shape);
        std::vector<double> v;
        for (int i = 0; i < reps; ++i) v.push_back(call_ms(b.app, op.cmd, op.args));
        g.samples[op.group].insert(g.samples[op.group].end(), v.begin(), v.end());
        g.by_name[op.name] = spread(v);
        g.raw[op.name] = v;
        print_spread_line(op.name, spread(v), "  " + shape);
    }
    return g;
}

// Has each call made by a new process of this same program, so neither SQLite's cache nor an open
// connection carries over. The child times itself and prints the result.
Groups measure_cold(const fs::path& self, const fs::path& db, int reps) {
    std::vector<Op> ops;
    {
        // The store is opened here just to pick the arguments, and the block closes it before the
        // files are dropped.
        Bench b = open_bench(db);
        ops = operations(b.app);
    }
    drop_database(db);
    // Measured after one trial drop and printed with the heading, because the kernel treats the
    // request as advice and may keep pages.
    const double share = resident_share(db);
    fmt::print("\ncold (a fresh process per call, the store's files dropped from the page cache before each with "
               "posix_fadvise(POSIX_FADV_DONTNEED), not /proc/sys/vm/drop_caches; {:.1f}% of the store resident "
               "after a drop; {} calls each):\n",
               share * 100.0, reps);
    Groups g;
    for (const auto& op : ops) {
        std::vector<double> v;
        for (int i = 0; i < reps; ++i) {
            drop_database(db);
            // The arguments travel as one JSON text, which cold_call() parses back. No shell is
            // involved, so they need no quoting.
            auto r = run({self.string(), "cold-call", db.string(), op.cmd, op.args.dump()});
            if (r.status != 0) die("cold call failed: " + op.name);
            // The child's own figure leaves out the process start and the opening of the store,
            // which the wall time seen from here would include.
            v.push_back(std::strtod(r.out.c_str(), nullptr));
        }
        g.samples[op.group].insert(g.samples[op.group].end(), v.begin(), v.end());
        g.by_name[op.name] = spread(v);
        g.raw[op.name] = v;
        print_spread_line(op.name, spread(v));
    }
    return g;
}

// The other half of measure_cold(). Opening the store comes before the clock starts, so pages read
// while opening are already cached when the command runs.
int cold_call(const fs::path& db, const std::string& cmd, const std::string& args) {
    Bench b = open_bench(db);
    const double ms = call_ms(b.app, cmd, nlohmann::json::parse(args));
    // Nothing else may go to standard output in this mode, since the parent reads the text as a
    // number.
    std::printf("%.4f\n", ms);
    return 0;
}

// ---- notmuch ----

void write_notmuch_config(const Corpus& c) {
    // Written in a single statement, so the temporary stream has closed the file before notmuch is
    // started. The empty exclude_tags keeps matches from being hidden, and with synchronize_flags
    // off the Maildir flags and the tags are left independent of each other.
    std::ofstream(c.notmuch_config()) << "[database]\npath=" << c.maildir().string()
                                      << "\n\n[user]\nname=Anna Holm\nprimary_email=anna@example.dk\n"
                                         "other_email=anna@firma.dk\n\n[new]\ntags=\nignore=\n\n[search]\n"
                                         "exclude_tags=\n\n[maildir]\nsynchronize_flags=false\n";
}

// Points notmuch at the benchmark's configuration, so the user's own mail and settings stay out of
// it.
std::vector<std::pair<std::string, std::string>> notmuch_env(const Corpus& c) {
    return {{"NOTMUCH_CONFIG", c.notmuch_config().string()}};
}

// Gives the seconds `notmuch new` takes. The configuration has to exist first, and the store's own
// start-up steps run before the clock starts, so they are not charged to notmuch.
double notmuch_index(const Corpus& c) {
    write_notmuch_config(c);
    migrate_store(c.db());
    const auto t0 = Clock::now();
    auto r = run({"notmuch", "new", "--quiet"}, notmuch_env(c), false);
    if (r.status != 0) die("notmuch new failed");
    return ms_since(t0) / 1000.0;
}

// Wall time of one notmuch process from before the fork until it has been waited for. Its output
// goes to /dev/null, so the figure includes no reading on this side.
double time_notmuch(const Corpus& c, const std::vector<std::string>& argv) {
    const auto t0 = Clock::now();
    auto r = run(argv, notmuch_env(c), false);
    const double ms = ms_since(t0);
    if (r.status != 0) die("notmuch failed: " + argv.back());
    return ms;
}

// The output is a number and a line break; the conversion stops at the break.
int64_t notmuch_count(const Corpus& c, const std::string& q) {
    auto r = run({"notmuch", "count", q}, notmuch_env(c));
    if (r.status != 0) die("notmuch count failed: " + q);
    return std::strtoll(r.out.c_str(), nullptr, 10);
}

// Counts all matches in the full-text index, without the limit of 200 the search command gets, to
// set beside notmuch's count. Text from which no query can be built counts as 0 matches.
int64_t lunaro_match_count(const fs::path& db_path, const std::string& q) {
    Db db = must(open_database(db_path), "open");
    auto match = build_fts_query(q);
    if (!match) return 0;
    auto st = must(Stmt::prepare(db, "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH ?1"), "count");
    must(st.bind(1, *match), "count");
    must(st.step(), "count");
    return must(st.get_i64(0), "count");
}

// ---- start-up of the real program ----

int connect_to(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect to the program");
    // A program that stops answering makes recv() fail after 30 seconds, so the benchmark does not
    // hang.
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// send() may take just part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a connection closed at the other end into an error, where SIGPIPE would end the benchmark
// without a message.
void send_all(int fd, const std::string& s) {
    for (size_t off = 0; off < s.size();) {
        const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) die("send to the program");
        off += static_cast<size_t>(n);
    }
}

// One request on its own connection (Connection: close); the whole response.
std::string http_once(uint16_t port, const std::string& request) {
    // Reads until the server closes the connection and does not look at Content-Length, so the
    // request must ask for `Connection: close`.
    const int fd = connect_to(port);
    send_all(fd, request);
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

// In "HTTP/1.1 200 OK" the code begins at position 9. Anything too short or not HTTP/1.x gives 0,
// which no caller accepts as success.
int status_of(const std::string& response) {
    return response.size() > 12 && response.rfind("HTTP/1.", 0) == 0 ? std::atoi(response.c_str() + 9) : 0;
}

// The server-sent event stream, decoded from its chunked framing.
class EventStream {
public:
    // Sends the request and returns; the status and headers are checked later, by the first fill()
    // that has them complete.
    EventStream(uint16_t port, const std::string& path, const std::string& headers) : fd_(connect_to(port)) {
        send_all(fd_, "GET " + path + " HTTP/1.1\r\n" + headers + "Accept: text/event-stream\r\n\r\n");
    }
    ~EventStream() { ::close(fd_); }
    // The data of the next event of `type`.
    std::string next(const std::string& type) {
        for (;;) {
            // Works through the complete events, each ended by an empty line. Events of another
            // type are thrown away, so callers must ask for events in the order they arrive.
            for (size_t end; (end = text_.find("\n\n")) != std::string::npos;) {
                // Keeps the first of the two line breaks, so that a frame's last line ends in one
                // like the rest and the searches below work on it.
                std::string frame = text_.substr(0, end + 1);
                text_.erase(0, end + 2);
                if (frame.find("event: " + type + "\n") == std::string::npos) continue;
                const size_t d = frame.find("data: ");
                if (d == std::string::npos) continue;
                // Steps over the 6 characters of "data: " and takes the rest of that line: from
                // "data: {}\n" it returns "{}". Further data lines in the same event are not read.
                return frame.substr(d + 6, frame.find('\n', d) - d - 6);
            }
            // No complete event is left, so wait for more bytes. A stream that ends or times out
            // ends the run there.
            fill();
        }
    }

private:
    // Receives once and moves each complete chunk from raw_ to text_. What is incomplete stays in
    // raw_ for the next call, as neither chunks nor events need to line up with what recv()
    // delivers.
    void fill() {
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) die("the event stream ended");
        raw_.append(buf, static_cast<size_t>(n));
        // The response headers come before the first chunk and must be removed whole, or their
        // lines would be read as chunk sizes.
        if (!headers_done_) {
            const size_t h = raw_.find("\r\n\r\n");
            if (h == std::string::npos) return;
            if (status_of(raw_) != 200) die("event stream refused: " + raw_.substr(0, raw_.find("\r\n")));
            raw_.erase(0, h + 4);
            headers_done_ = true;
        }
        for (;;) {
            const size_t line = raw_.find("\r\n");
            if (line == std::string::npos) return;
            const size_t size = std::strtoul(raw_.substr(0, line).c_str(), nullptr, 16);
            // A chunk is a size in hexadecimal, a line break, the data and another line break. For
            // "5\r\nhello\r\n" `line` is 1 and the chunk needs 1 + 2 + 5 + 2 = 10 bytes; with
            // fewer it waits.
            if (raw_.size() < line + 2 + size + 2) return;
            text_.append(raw_, line + 2, size);
            raw_.erase(0, line + 2 + size + 2);
        }
    }
    int fd_;
    bool headers_done_ = false;
    // raw_ holds bytes as received, still in their chunks; text_ holds the event text taken out of
    // them and not yet returned.
    std::string raw_, text_;
};

struct Startup {
    // Both count from the same moment before the fork, so the second includes the first.
    double page_ms = 0, first_list_ms = 0;
    size_t threads = 0;
};

// Starts the program, plays the part of the page up to its first list, and stops it again. `root`
// receives the launch file, the log and the cache; `data_home` decides which store is opened.
Startup start_once(const fs::path& exe, const fs::path& data_home, const fs::path& root) {
    const fs::path url_file = root / "url";
    // A launch file left from the last start would be taken for the new one and lead to a port
    // where nothing listens.
    fs::remove(url_file);
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        setenv("XDG_DATA_HOME", data_home.c_str(), 1);
        setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        // With both display variables gone the program cannot reach the desktop of whoever runs
        // the benchmark.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        // Opened for appending, so one log collects all starts and the message below can point to
        // it.
        const int null = ::open((root / "lunaro.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(null, 1);
        dup2(null, 2);
        execl(exe.c_str(), exe.c_str(), "--no-window", "--url-file", url_file.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The launch file is renamed into place whole: its presence means the server listens.
    while (!fs::exists(url_file)) {
        int status = 0;
        // Looks without waiting whether the program has already ended, since the launch file would
        // then not appear.
        if (waitpid(pid, &status, WNOHANG) == pid) die("lunaro ended during start-up; see " + (root / "lunaro.log").string());
        if (ms_since(t0) > 60000) die("lunaro did not start within a minute");
        // The pause is short because it goes into the figure: the launch file is noticed about 0.2
        // ms late at worst, apart from scheduling.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::string line;
    std::getline(std::ifstream(url_file), line);
    const std::string prefix = "Lunaro: http://127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) die("unexpected launch line");
    // The conversion stops at the first character after the digits of the port.
    const uint16_t port = static_cast<uint16_t>(std::atoi(line.c_str() + prefix.size()));
    // The keys ride in the launch address's fragment, as the page takes them: the secret for
    // every call's header, the event stream's capability for its path.
    auto key = [&](const std::string& name) {
        // The search starts at the '#', so a matching name earlier in the address is not mistaken
        // for the key. In "#secret=A&events=B", `events` yields B; the last key has no '&' after
        // it and runs to the end of the line.
        const size_t at = line.find(name + "=", line.find('#'));
        if (at == std::string::npos) die("no " + name + " in the launch line");
        const size_t from = at + name.size() + 1;
        return line.substr(from, line.find('&', from) - from);
    };
    const std::string secret = key("secret"), events_cap = key("events");
    const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port);
    const std::string origin = fmt::format("Origin: http://127.0.0.1:{}\r\n", port);
    const std::string page = http_once(port, "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    if (status_of(page) != 200 || page.find("<script") == std::string::npos) die("the page was not served");
    Startup s;
    // Taken once the whole response has been read and checked.
    s.page_ms = ms_since(t0);

    // The stream must be open before the command is posted, because the answer comes through it
    // and not in the response to the POST. The first event, `hello`, gives the client id that the
    // request has to name.
    EventStream events(port, "/events/" + events_cap, host);
    const auto hello = nlohmann::json::parse(events.next("hello"));
    const std::string body = nlohmann::json{{"client", hello.at("client")},
                                            {"id", 1},
                                            {"cmd", "list_threads"},
                                            {"args", {{"mailboxIds", {1}}, {"limit", 300}, {"offset", 0}, {"newestFirst", true}}}}
                                 .dump();
    const std::string posted = http_once(port, "POST /invoke HTTP/1.1\r\n" + host + origin + "X-Lunaro-Secret: " + secret + "\r\n" +
                                                   "Content-Type: application/json\r\n" +
                                                   fmt::format("Content-Length: {}\r\n", body.size()) +
                                                   "Connection: close\r\n\r\n" + body);
    // 202 says that the command was accepted; its result is still to come as a `reply` event.
    if (status_of(posted) != 202) die(fmt::format("invoke answered {}", status_of(posted)));
    const auto reply = nlohmann::json::parse(events.next("reply"));
    // Stopped on arrival of the answer, its parsing included, and before its content is checked.
    s.first_list_ms = ms_since(t0);
    if (!reply.value("ok", false)) die("the first list_threads failed: " + reply.dump());
    s.threads = reply.at("value").size();
    kill(pid, SIGTERM);
    int status = 0;
    // Waits until the program is gone, so the next start or the next dropping of files does not
    // meet a process that still has the store open.
    waitpid(pid, &status, 0);
    return s;
}

struct StartupFigures {
    // The order matters: measure_startup() fills these by position, not by name.
    Spread warm_page, warm_list, cold_page, cold_list, empty_page, empty_list;
};

// The program starts on the corpus's own data folder (no copy: at 1,000,000 messages the store
// is several GB). Nothing it does at start-up changes what the measured commands read.
StartupFigures measure_startup(const fs::path& exe, const Corpus& c, const fs::path& work, int runs) {
    // Creates `work` along with the cache folder. The log and the launch file go directly into
    // `work`, so it has to exist before the first start.
    fs::create_directories(work / "cache");
    const fs::path db = c.db();
    std::vector<double> wp, wl, cp, cl;
    size_t threads = 0;
    for (int i = 0; i < runs + 1; ++i) {  // the first start settles the WAL and shared-memory files
        Startup s = start_once(exe, c.dir / "data", work);
        if (i == 0) continue;
        wp.push_back(s.page_ms);
        wl.push_back(s.first_list_ms);
        threads = s.threads;
    }
    for (int i = 0; i < runs; ++i) {
        // Drops the store's files and nothing else; the program file and its libraries stay in the
        // page cache.
        drop_database(db);
        Startup s = start_once(exe, c.dir / "data", work);
        cp.push_back(s.page_ms);
        cl.push_back(s.first_list_ms);
    }
    // The reference: the same program on an empty data folder (the first start creates the store).
    std::vector<double> ep, el;
    fs::create_directories(work / "empty-data");
    for (int i = 0; i < runs + 1; ++i) {
        Startup s = start_once(exe, work / "empty-data", work);
        // The start that creates the store is left out, so the reference shows the program opening
        // an existing store with no mail in it.
        if (i == 0) continue;
        ep.push_back(s.page_ms);
        el.push_back(s.first_list_ms);
    }
    fmt::print("\nstart-up of {} --no-window against the store ({} runs each; the first list holds {} conversations):\n",
               exe.filename().string(), runs, threads);
    StartupFigures f{spread(wp), spread(wl), spread(cp), spread(cl), spread(ep), spread(el)};
    print_spread_line("reference, empty store: exec to the page served", f.empty_page);
    print_spread_line("reference, empty store: exec to list_threads answered", f.empty_list);
    print_spread_line("exec to the page served (warm)", f.warm_page);
    print_spread_line("exec to the first list_threads answered (warm)", f.warm_list);
    print_spread_line("exec to the page served (store dropped)", f.cold_page);
    print_spread_line("exec to the first list_threads answered (store dropped)", f.cold_list);
    return f;
}

// ---- the whole benchmark ----

std::string verdict(double value, double target) { return value <= target ? "met" : "NOT met"; }

// Runs all parts in order: corpus from the cache or new, warm and cold calls, notmuch with the
// same queries, start-up, and then the figures against their goals. The start-up comes after the
// other measurements because it runs the real program on the same store.
int whole(const fs::path& self, int64_t count) {
    const bool large = count >= 1'000'000;
    const char* build = std::getenv("LUNARO_BENCH_BUILD");
    const fs::path base = build ? fs::path(build) : fs::temp_directory_path();
    // Keyed by generator version and size, for example g3-n100000, so corpora of different sizes
    // lie side by side and a new version does not pick up an old corpus.
    Corpus c{base / "reading-corpus" / fmt::format("g{}-n{}", kGeneratorVersion, count)};
    // Written as the very last step, so a corpus whose generation was broken off has no stamp; it
    // is removed and made again.
    const fs::path stamp = c.dir / "complete";
    if (fs::exists(stamp)) {
        std::string line;
        std::getline(std::ifstream(stamp), line);
        fmt::print("corpus: {} messages, cached in {} ({})\n", count, c.dir.string(), line);
    } else {
        // Measured at 100,000 messages: about 8.5 KB of store and 33 KB of Maildir with notmuch's
        // index per message. Refused up front rather than filling the disk.
        struct statvfs vfs {};
        // Allows 48 KB per message, some margin over the measured sum of 41.5 KB; for 100,000
        // messages that makes 4.8 GB.
        const double need = static_cast<double>(count) * 48e3;
        // When the free space cannot be read, the check is skipped and the generation goes ahead.
        if (statvfs(base.c_str(), &vfs) == 0) {
            const double free = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize);
            if (free < need)
                die(fmt::format("{} messages need about {:.0f} GB free in {}; {:.1f} GB are free", count, need / 1e9,
                                base.string(), free / 1e9));
        }
        std::error_code ec;
        fs::remove_all(c.dir, ec);
        fs::create_directories(c.dir);
        const auto t0 = Clock::now();
        generate(c, count);
        const double gen_s = ms_since(t0) / 1000.0;
        const double nm_s = notmuch_index(c);
        fmt::print("notmuch new indexed the Maildir copy in {:.1f} s\n", nm_s);
        std::ofstream(stamp) << fmt::format("generated in {:.1f} s with the Maildir; notmuch new took {:.1f} s\n", gen_s,
                                            nm_s);
    }
    // Written anew for a cached corpus too, since it holds the absolute path of the Maildir, which
    // changes if the folder has been moved.
    write_notmuch_config(c);
    migrate_store(c.db());  // a cached corpus takes the newer steps too
    fmt::print("store: {:.0f} MB; Maildir: {} messages\n", static_cast<double>(fs::file_size(c.db())) / 1e6, count);

    const int warm_reps = large ? 10 : 20;
    // With 3 or 5 calls the p95 of a single operation is simply its slowest call; the pooled
    // groups have more samples to go on.
    const int cold_reps = large ? 3 : 5;
    Groups warm = measure_warm(c.db(), warm_reps);
    Groups cold = measure_cold(self, c.db(), cold_reps);

    // The peer: the same query mix, each as its own `notmuch search` process.
    const auto mix = query_mix();
    fmt::print("\nnotmuch {} (each call a process: `notmuch search --output=messages --limit=200 QUERY`, wall time from "
               "fork to exit, output to /dev/null; {} calls each after one warm-up call; page cache warm):\n",
               [] {
                   auto v = run({"notmuch", "--version"}).out;
                   while (!v.empty() && v.back() == '\n') v.pop_back();
                   // Keeps what follows the first space, the version without the program's name.
                   return v.substr(v.find(' ') + 1);
               }(),
               warm_reps);
    std::vector<double> nm_all;
    std::vector<Spread> nm_each;
    for (const auto& q : mix) {
        const std::vector<std::string> argv = {"notmuch", "search", "--output=messages", "--limit=200", q.notmuch};
        // The untimed warm-up call, which brings the parts of the index this query needs into the
        // page cache.
        time_notmuch(c, argv);
        std::vector<double> v;
        for (int i = 0; i < warm_reps; ++i) v.push_back(time_notmuch(c, argv));
        nm_all.insert(nm_all.end(), v.begin(), v.end());
        // Filled in the order of `mix`, so the table further down can use one index for both
        // engines.
        nm_each.push_back(spread(v));
        print_spread_line(fmt::format("notmuch \"{}\"", q.notmuch), spread(v),
                          fmt::format("  {} matches (Lunaro's index: {})", notmuch_count(c, q.notmuch),
                                      lunaro_match_count(c.db(), q.lunaro)));
    }
    // notmuch cold: its index dropped from the page cache before each call, as Lunaro's store is.
    const fs::path xapian = c.maildir() / ".notmuch";
    std::vector<double> nm_cold;
    for (const auto& q : mix) {
        const std::vector<std::string> argv = {"notmuch", "search", "--output=messages", "--limit=200", q.notmuch};
        for (int i = 0; i < cold_reps; ++i) {
            drop_tree(xapian);
            nm_cold.push_back(time_notmuch(c, argv));
        }
    }
    const Spread nm_cold_s = spread(nm_cold);
    print_spread_line("notmuch whole mix, index dropped before each call", nm_cold_s,
                      fmt::format("  ({} calls each, posix_fadvise as for Lunaro)", cold_reps));
    // A count for an id that no generated message has, so nearly all the time goes into starting
    // the process and opening the database. It shows how much of each notmuch figure is not
    // search.
    std::vector<double> floor;
    const std::vector<std::string> floor_argv = {"notmuch", "count", "id:none@bench.example"};
    time_notmuch(c, floor_argv);
    for (int i = 0; i < warm_reps; ++i) floor.push_back(time_notmuch(c, floor_argv));
    const Spread nm_floor = spread(floor);
    print_spread_line("floor: notmuch count id:none@bench.example", nm_floor,
                      "  (process start and database open, no search)");

    // Unless LUNARO_EXE says otherwise, the program is looked for one folder above this binary's
    // own: for build/bench/bench_reading that is build/lunaro.
    const fs::path exe = std::getenv("LUNARO_EXE") ? fs::path(std::getenv("LUNARO_EXE")) : self.parent_path().parent_path() / "lunaro";
    const fs::path work = c.dir / "startup";
    std::error_code ec;
    // Cleared before and after the runs, so the reference begins with a data folder that really is
    // empty.
    fs::remove_all(work, ec);
    StartupFigures st = measure_startup(exe, c, work, 5);
    fs::remove_all(work, ec);

    const Spread search = spread(warm.samples["search"]);
    const Spread search_cold = spread(cold.samples["search"]);
    const Spread threads = spread(warm.samples["list_threads"]);
    const Spread threads_cold = spread(cold.samples["list_threads"]);
    const Spread mailboxes = spread(warm.samples["list_mailboxes"]);
    const Spread mailboxes_cold = spread(cold.samples["list_mailboxes"]);
    const Spread nm = spread(nm_all);
    const double vs = search.p95 / nm.p95;
    // The first pages (one folder and all folders) and the deep pages, each against its own goal.
    auto pooled = [](const Groups& g, std::initializer_list<const char*> names) {
        std::vector<double> v;
        for (const char* n : names) {
            // A name that is not found adds no samples, so the names passed in must be spelled
            // exactly as in operations().
            const auto it = g.raw.find(n);
            if (it != g.raw.end()) v.insert(v.end(), it->second.begin(), it->second.end());
        }
        return spread(v);
    };
    const Spread first_page = pooled(warm, {"list_threads inbox, offset 0", "list_threads all folders, offset 0"});
    const Spread deep_page = pooled(warm, {"list_threads inbox, offset 30000", "list_threads all folders, offset 30000"});
    const Spread first_page_cold = pooled(cold, {"list_threads inbox, offset 0", "list_threads all folders, offset 0"});
    const Spread flat = spread(warm.samples["list_mailbox_messages"]);

    fmt::print("\nsearch, query by query (p95 warm, ms): Lunaro in process / notmuch per process\n");
    for (size_t i = 0; i < mix.size(); ++i) {
        // Uses the same text as operations() for the key, because the map would answer an unknown
        // name with an empty Spread.
        const Spread& l = warm.by_name[fmt::format("search \"{}\" ({})", mix[i].lunaro, mix[i].label)];
        fmt::print("  {:<40} {:8.2f} / {:8.2f}  ratio {:.2f}\n", fmt::format("\"{}\" ({})", mix[i].lunaro, mix[i].label),
                   l.p95, nm_each[i].p95, l.p95 / nm_each[i].p95);
    }

    fmt::print("\nagainst the goals ({} messages; p95 unless said):\n", count);
    fmt::print("  search (whole mix, warm): {:.2f} ms; goal at most 100 ms: {}\n", search.p95, verdict(search.p95, 100));
    fmt::print("  Lunaro / notmuch search: {:.2f}; goal at most 1: {}\n", vs, verdict(vs, 1));
    fmt::print("  notmuch search (whole mix, one process per call): {:.2f} ms; its floor (process start, database "
               "open) p95 {:.2f} ms, p50 {:.2f} ms\n",
               nm.p95, nm_floor.p95, nm_floor.p50);
    // The lower bound of 0.01 ms keeps the divisor positive when the floor's p95 reaches or
    // exceeds that of the searches.
    fmt::print("  Lunaro / (notmuch minus its floor) search: {:.2f}\n", search.p95 / std::max(0.01, nm.p95 - nm_floor.p95));
    fmt::print("  cold search, both indexes dropped: Lunaro {:.2f} ms, notmuch {:.2f} ms, ratio {:.2f}\n", search_cold.p95,
               nm_cold_s.p95, search_cold.p95 / nm_cold_s.p95);
    fmt::print("  list_mailboxes (warm): {:.2f} ms; goal at most 10 ms: {}\n", mailboxes.p95, verdict(mailboxes.p95, 10));
    fmt::print("  list_mailboxes (cold): {:.2f} ms; goal at most 100 ms: {}\n", mailboxes_cold.p95,
               verdict(mailboxes_cold.p95, 100));
    fmt::print("  list_threads first page (one folder and all, warm): {:.2f} ms; goal at most 10 ms: {}\n", first_page.p95,
               verdict(first_page.p95, 10));
    fmt::print("  list_threads offset 30000 (one folder and all, warm): {:.2f} ms; goal at most 50 ms: {}\n", deep_page.p95,
               verdict(deep_page.p95, 50));
    fmt::print("  list_threads first page (cold): {:.2f} ms; goal at most 300 ms: {}\n", first_page_cold.p95,
               verdict(first_page_cold.p95, 300));
    fmt::print("  list_threads, every page (warm / cold): {:.2f} / {:.2f} ms\n", threads.p95, threads_cold.p95);
    fmt::print("  list_mailbox_messages, any page (warm): {:.2f} ms; goal at most 20 ms: {}\n", flat.p95, verdict(flat.p95, 20));
    // Start-up is judged by the median: with 5 runs the p95 would be the single slowest one.
    fmt::print("  start-up to the first list_threads p50 (warm): {:.0f} ms; goal at most 300 ms: {}\n", st.warm_list.p50,
               verdict(st.warm_list.p50, 300));
    fmt::print("  start-up with the store dropped p50: {:.0f} ms; goal at most 1000 ms: {}; empty store: {:.0f} ms\n",
               st.cold_list.p50, verdict(st.cold_list.p50, 1000), st.empty_list.p50);
    // Repeats the main figures on one line as name=value pairs.
    fmt::print("reading: search_p95_ms={:.2f} vs_notmuch={:.2f} list_threads_first_p95_ms={:.2f} "
               "list_threads_30000_p95_ms={:.2f} list_threads_first_cold_p95_ms={:.2f} list_mailboxes_p95_ms={:.2f} "
               "list_mailboxes_cold_p95_ms={:.2f} list_mailbox_messages_p95_ms={:.2f} startup_ms={:.0f} "
               "startup_cold_ms={:.0f}\n",
               search.p95, vs, first_page.p95, deep_page.p95, first_page_cold.p95, mailboxes.p95, mailboxes_cold.p95,
               flat.p95, st.warm_list.p50, st.cold_list.p50);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they are measured
    // The absolute path of the running binary, whatever way it was called. measure_cold() starts
    // it again and the default place of the program is derived from it.
    const fs::path self = fs::canonical("/proc/self/exe");
    const std::string cmd = argc > 1 ? argv[1] : "";
    // The mode measure_cold() uses for its child processes; it skips the start-up steps, which
    // have been run on the store by then.
    if (cmd == "cold-call" && argc == 5) return cold_call(argv[2], argv[3], argv[4]);
    if (cmd == "warm" && (argc == 3 || (argc == 4 && std::string(argv[3]) == "lists"))) {
        // Brings the given store up to this build and so writes to it.
        migrate_store(argv[2]);
        measure_warm(argv[2], 20, argc == 4);
        return 0;
    }
    if (cmd == "startup" && argc == 3) {  // a corpus folder (holding data/): the start-up figures alone
        const fs::path exe = std::getenv("LUNARO_EXE") ? fs::path(std::getenv("LUNARO_EXE")) : self.parent_path().parent_path() / "lunaro";
        const Corpus c{fs::path(argv[2])};
        std::error_code ec;
        // The folder lies inside the corpus given, beside data/, and goes again after the
        // measurement.
        fs::remove_all(c.dir / "startup", ec);
        measure_startup(exe, c, c.dir / "startup", 5);
        fs::remove_all(c.dir / "startup", ec);
        return 0;
    }
    if (argc == 1) return whole(self, 100'000);
    if (cmd == "--large" && argc == 2) return whole(self, 1'000'000);
    if (cmd == "--count" && argc == 3) {
        const long long n = std::atoll(argv[2]);
        // Text that is not a number converts to 0 and so falls through to the usage line, like any
        // count below 1,000.
        if (n >= 1000) return whole(self, n);
    }
    std::fprintf(stderr, "usage: bench_reading [--large | --count N (at least 1000)]\n");
    // Distinguishes wrong arguments from a measurement that failed, for which die() exits with 1.
    return 2;
}
