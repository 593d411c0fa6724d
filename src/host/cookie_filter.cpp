/*
 * Feeds a connection's incoming bytes through a state machine that drops Cookie lines from the
 * request head. The stream wrapper gives its reader a converter input stream over the connection's
 * own input, while writes go straight to the connection. Reads reach the convert function, which
 * hands head bytes one at a time to `step` and copies body bytes in bulk. Progress is kept in the
 * filter object, so a line may be split across reads at any byte.
 */
#include "host/cookie_filter.h"

#include <algorithm>
#include <cstring>

namespace lunaro::host {

namespace {

constexpr char kCookie[] = "cookie:";
constexpr size_t kCookieLen = sizeof kCookie - 1;
// What one input byte can make: a held back line start and the byte itself.
constexpr size_t kMostPerByte = kCookieLen;

// RequestLine runs to the first newline, after which lines begin at LineStart. Name compares with
// "cookie:", Pass and Drop run to the line's end, BlankLine has seen a CR at a line start, and
// Body follows the empty line.
enum class State : int { RequestLine, LineStart, Name, Pass, Drop, BlankLine, Body };

struct CookieFilter {
    // GObject casts between the instance and its parent, so the parent struct must come first.
    GObject parent;
    State state;
    bool dropped_last;     // the line before was a Cookie line: its folded continuation goes too
    size_t held;           // bytes of the line start that match "cookie:" so far, not yet passed on
    char hold[kCookieLen];
};

struct CookieFilterClass {
    GObjectClass parent_class;
};

void cookie_filter_iface_init(GConverterIface* iface);

G_DEFINE_TYPE_WITH_CODE(CookieFilter, cookie_filter, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_CONVERTER, cookie_filter_iface_init))

void cookie_filter_init(CookieFilter* f) {
    f->state = State::RequestLine;
    f->dropped_last = false;
    f->held = 0;
}

void cookie_filter_class_init(CookieFilterClass*) {}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// One byte of the head; what passes is written at `out`. Returns the bytes written.
size_t step(CookieFilter* f, char c, char* out) {
    size_t n = 0;
    // At most six bytes are held when a byte fails to match, so `out` needs room for seven: at the
    // "2" of "Cookie2:" the six letters and the digit go out together.
    auto pass_held = [&] {
        std::memcpy(out, f->hold, f->held);
        n += f->held;
        f->held = 0;
    };
    switch (f->state) {
        case State::RequestLine:
        case State::Pass:
            out[n++] = c;
            if (c == '\n') f->state = State::LineStart;
            return n;
        case State::Drop:
            // The newline goes with the line; left alone it would read as the empty line that ends
            // the head.
            if (c == '\n') f->state = State::LineStart;
            return n;
        case State::BlankLine:
            out[n++] = c;
            f->state = c == '\n' ? State::Body : State::Pass;
            return n;
        case State::LineStart:
            if (c == '\r' || c == '\n') {
                out[n++] = c;
                f->state = c == '\n' ? State::Body : State::BlankLine;
                return n;
            }
            if (c == ' ' || c == '\t') {
                // dropped_last stays set here, so a second and third continuation line go as well.
                if (f->dropped_last) {
                    f->state = State::Drop;
                    return n;
                }
                out[n++] = c;
                f->state = State::Pass;
                return n;
            }
            // A new field begins; falling through tests this same byte against the first letter of
            // the name.
            f->dropped_last = false;
            f->state = State::Name;
            [[fallthrough]];
        case State::Name:
            if (lower(c) == kCookie[f->held]) {
                f->hold[f->held++] = c;
                if (f->held == kCookieLen) {
                    f->held = 0;
                    f->dropped_last = true;
                    f->state = State::Drop;
                }
                return n;
            }
            // It is no Cookie line after all: the held bytes go out first, in their original
            // letter case.
            pass_held();
            out[n++] = c;
            f->state = c == '\n' ? State::LineStart : State::Pass;
            return n;
        case State::Body:
            out[n++] = c;
            return n;
    }
    return n;
}

GConverterResult cookie_filter_convert(GConverter* converter, const void* inbuf, gsize inbuf_size, void* outbuf,
                                       gsize outbuf_size, GConverterFlags flags, gsize* bytes_read,
                                       gsize* bytes_written, GError** error) {
    auto* f = reinterpret_cast<CookieFilter*>(converter);
    const char* in = static_cast<const char*>(inbuf);
    char* out = static_cast<char*>(outbuf);
    gsize read = 0, written = 0;
    while (read < inbuf_size) {
        // The body is not examined, so it is copied as far as both buffers allow.
        if (f->state == State::Body) {
            const gsize n = std::min(inbuf_size - read, outbuf_size - written);
            if (n == 0) break;
            std::memcpy(out + written, in + read, n);
            read += n;
            written += n;
            continue;
        }
        // A byte cannot be handed back once `step` has taken it, so room for the largest output is
        // checked beforehand.
        if (outbuf_size - written < kMostPerByte) break;
        written += step(f, in[read++], out + written);
    }
    const bool at_end = (flags & G_CONVERTER_INPUT_AT_END) && read == inbuf_size;
    if (at_end && f->held > 0) {
        // The head ended inside a line that began like a Cookie line: it was not one.
        if (outbuf_size - written >= f->held) {
            std::memcpy(out + written, f->hold, f->held);
            written += f->held;
            f->held = 0;
        }
    }
    *bytes_read = read;
    *bytes_written = written;
    // Finished is reported only when no held byte remains; otherwise a later call with more room
    // writes them.
    if (at_end && f->held == 0) return G_CONVERTER_FINISHED;
    // A converter must make progress or report an error. Partial input asks for more bytes, no
    // space for a larger output buffer. Consuming bytes of a dropped line counts as progress even
    // with nothing written.
    if (read == 0 && written == 0) {
        if (inbuf_size == 0 && !(flags & G_CONVERTER_INPUT_AT_END)) {
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT, "mere input behøves");
        } else {
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NO_SPACE, "ikke plads til output");
        }
        return G_CONVERTER_ERROR;
    }
    if ((flags & G_CONVERTER_FLUSH) && read == inbuf_size) return G_CONVERTER_FLUSHED;
    return G_CONVERTER_CONVERTED;
}

void cookie_filter_reset(GConverter* converter) {
    cookie_filter_init(reinterpret_cast<CookieFilter*>(converter));
}

void cookie_filter_iface_init(GConverterIface* iface) {
    iface->convert = cookie_filter_convert;
    iface->reset = cookie_filter_reset;
}

struct FilteredConnection {
    GIOStream parent;
    GSocketConnection* conn;
    GInputStream* in;
};

struct FilteredConnectionClass {
    GIOStreamClass parent_class;
};

G_DEFINE_TYPE(FilteredConnection, filtered_connection, G_TYPE_IO_STREAM)

void filtered_connection_init(FilteredConnection* f) {
    f->conn = nullptr;
    f->in = nullptr;
}

GInputStream* filtered_connection_input(GIOStream* stream) {
    return reinterpret_cast<FilteredConnection*>(stream)->in;
}

GOutputStream* filtered_connection_output(GIOStream* stream) {
    return g_io_stream_get_output_stream(G_IO_STREAM(reinterpret_cast<FilteredConnection*>(stream)->conn));
}

gboolean filtered_connection_close(GIOStream* stream, GCancellable* cancellable, GError** error) {
    auto* f = reinterpret_cast<FilteredConnection*>(stream);
    // An error here is ignored; the connection's own close gives the result.
    g_input_stream_close(f->in, cancellable, nullptr);
    return g_io_stream_close(G_IO_STREAM(f->conn), cancellable, error);
}

void filtered_connection_dispose(GObject* object) {
    auto* f = reinterpret_cast<FilteredConnection*>(object);
    // Closes, as any stream left open does when it goes, before its parts are let go.
    G_OBJECT_CLASS(filtered_connection_parent_class)->dispose(object);
    // Clearing the pointers as well lets dispose run again without a second unref.
    g_clear_object(&f->in);
    g_clear_object(&f->conn);
}

void filtered_connection_class_init(FilteredConnectionClass* klass) {
    G_OBJECT_CLASS(klass)->dispose = filtered_connection_dispose;
    auto* io = G_IO_STREAM_CLASS(klass);
    io->get_input_stream = filtered_connection_input;
    io->get_output_stream = filtered_connection_output;
    io->close_fn = filtered_connection_close;
}

}  // namespace

GConverter* new_cookie_filter() {
    return G_CONVERTER(g_object_new(cookie_filter_get_type(), nullptr));
}

// The stream takes its own reference to `conn` and leaves the caller's untouched; the returned
// stream is the caller's to release.
GIOStream* filtered_connection(GSocketConnection* conn) {
    auto* f = static_cast<FilteredConnection*>(g_object_new(filtered_connection_get_type(), nullptr));
    f->conn = G_SOCKET_CONNECTION(g_object_ref(conn));
    GConverter* filter = new_cookie_filter();
    f->in = g_converter_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(conn)), filter);
    // The converter stream holds its own reference to the filter.
    g_object_unref(filter);
    return G_IO_STREAM(f);
}

}  // namespace lunaro::host
