// A plain HTTP/1.1 server of the test's own on a loopback address (or one of a test network), each connection on a thread
// of its own: it counts every connection it accepts, records every request, and answers each with
// what the test's handler gives, or holds it open until the server is stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lunaro::testing {

class LoopbackHttp {
public:
    struct Request {
        std::string method, path;
        std::map<std::string, std::string> headers;  // names in lower case
        std::string from;                            // the client's address, "6.6.6.6" or "2001:4860::6"
    };
    // The whole answer, head and body; none holds the connection open.
    using Handler = std::function<std::optional<std::string>(const Request&)>;

    // Listens on `address` ("127.0.0.1", "::1", ...) at `port` (0: any free one).
    explicit LoopbackHttp(Handler handler, const std::string& address = "127.0.0.1", uint16_t port = 0);
    ~LoopbackHttp();
    LoopbackHttp(const LoopbackHttp&) = delete;
    LoopbackHttp& operator=(const LoopbackHttp&) = delete;

    bool listening() const;
    uint16_t port() const;
    size_t connections() const;
    // Held connections that their client closed.
    size_t given_up() const;
    std::vector<Request> requests() const;

    // An answer with Content-Length and Connection: close.
    static std::string answer(int status, const std::string& type, const std::string& body,
                              const std::vector<std::string>& headers = {});

    struct State;

private:
    std::shared_ptr<State> state_;
};

// A small image of the given kind's leading bytes: PNG or GIF.
std::string tiny_png();
std::string tiny_gif();

}  // namespace lunaro::testing
