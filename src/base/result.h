// Failures as values: an error chain with Danish context texts, and Result<T>.
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace lunaro {

enum class ErrorClass { Auth = 0, Network = 1, RateLimit = 2, MailboxGone = 3, Protocol = 4, Local = 5, Busy = 6, Unknown = 7 };

// What produced one link of an error chain; classification looks at this.
enum class ErrorKind {
    Classified,    // our own error with a known class
    Context,       // a context text wrapping a cause
    Message,       // a plain message without a cause
    Imap,          // the IMAP client, with an ImapErrorKind
    Tls,           // a TLS error after the handshake
    TlsHandshake,  // a TLS handshake (including certificate verification) error
    Sqlite,        // an SQLite error; `code` holds the extended result code
    Keyring,       // a credential-store error; `not_found` marks "no entry"
    Io,            // an OS error; `code` holds the errno value
    Other,         // any other library error
};

enum class ImapErrorKind {
    Io, TlsHandshake, Tls, Bad, No, Bye, ConnectionLost, Parse, Validate, Append, Other,
};

struct Error {
    ErrorKind kind = ErrorKind::Message;
    std::string text;
    ErrorClass cls = ErrorClass::Unknown;     // Classified only
    ImapErrorKind imap = ImapErrorKind::Other;  // Imap only
    int code = 0;                             // Sqlite: extended result code; Io: errno
    bool not_found = false;                   // Keyring: the entry does not exist
    std::string action;                       // Classified only: its own advice in place of the class's
    std::string repair;                       // Classified only: the place of the page its advice leads to
    // A service's answer that refused the request, kept as values so that no decision reads a text
    // that carries the service's own words: its HTTP status (0: no such answer), and the Unix time
    // before which the request must not be repeated (0: none named).
    int http_status = 0;
    int64_t retry_not_before = 0;
    std::shared_ptr<const Error> cause;

    static Error classified(ErrorClass c, std::string message) {
        Error e; e.kind = ErrorKind::Classified; e.cls = c; e.text = std::move(message); return e;
    }
    static Error message(std::string text) { Error e; e.kind = ErrorKind::Message; e.text = std::move(text); return e; }
    static Error imap_error(ImapErrorKind k, std::string text) {
        Error e; e.kind = ErrorKind::Imap; e.imap = k; e.text = std::move(text); return e;
    }
    static Error tls(std::string text) { Error e; e.kind = ErrorKind::Tls; e.text = std::move(text); return e; }
    static Error tls_handshake(std::string text) { Error e; e.kind = ErrorKind::TlsHandshake; e.text = std::move(text); return e; }
    static Error sqlite(int extended_code, std::string text) {
        Error e; e.kind = ErrorKind::Sqlite; e.code = extended_code; e.text = std::move(text); return e;
    }
    static Error keyring(std::string text, bool not_found = false) {
        Error e; e.kind = ErrorKind::Keyring; e.not_found = not_found; e.text = std::move(text); return e;
    }
    // An OS error; the text defaults to strerror-like wording chosen by the caller.
    static Error io(int err, std::string text) { Error e; e.kind = ErrorKind::Io; e.code = err; e.text = std::move(text); return e; }
    static Error other(std::string text) { Error e; e.kind = ErrorKind::Other; e.text = std::move(text); return e; }

    // Wraps this error as the cause of a new context link.
    Error context(std::string ctx) && {
        Error e; e.kind = ErrorKind::Context; e.text = std::move(ctx);
        e.cause = std::make_shared<const Error>(std::move(*this));
        return e;
    }
    Error context(std::string ctx) const& { return Error(*this).context(std::move(ctx)); }

    // Sets the cause of a fresh link (for library errors that carry one).
    Error with_cause(Error c) && { cause = std::make_shared<const Error>(std::move(c)); return std::move(*this); }

    bool is_keyring_not_found() const { return kind == ErrorKind::Keyring && not_found; }
};

// An OS error from errno, with the system's text.
Error io_error_from_errno(int err, const std::string& what = {});

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
    Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

    Result context(std::string ctx) && {
        if (ok()) return std::move(*this);
        return std::move(std::get<1>(v_)).context(std::move(ctx));
    }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : e_(std::move(error)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    void value() const { assert(ok()); }

    const Error& error() const& { assert(!ok()); return *e_; }
    Error&& error() && { assert(!ok()); return std::move(*e_); }

    Result context(std::string ctx) && {
        if (ok()) return std::move(*this);
        return std::move(*e_).context(std::move(ctx));
    }

private:
    std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace lunaro

// Propagates the error of a Result; yields the value otherwise (GCC/Clang statement expression).
#define LUNARO_TRY(expr)                                          \
    ({                                                            \
        auto lunaro_try_r_ = (expr);                              \
        if (!lunaro_try_r_.ok()) return std::move(lunaro_try_r_).error(); \
        std::move(lunaro_try_r_).value();                         \
    })

// Same, adding a context text to the error on the way up.
#define LUNARO_TRY_CTX(expr, ctx)                                 \
    ({                                                            \
        auto lunaro_try_r_ = (expr);                              \
        if (!lunaro_try_r_.ok()) return std::move(lunaro_try_r_).error().context(ctx); \
        std::move(lunaro_try_r_).value();                         \
    })
