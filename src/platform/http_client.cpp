/*
 * Turns one HttpRequest into one blocking libcurl transfer, and the way it ends into an
 * HttpResponse or an Error. While curl_easy_perform runs, watch_head and collect write to a Sink
 * local to the call: the first marks the final head as complete, the second gathers the body up to
 * the cap. Those marks then decide whether a failed transfer still counts as an answer. libcurl
 * keeps plain pointers to the Sink, the lists and the request, so they must outlive the transfer.
 * Connect-to rules are shared between threads under a mutex.
 */
#include "platform/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "platform/lib_errors.h"

namespace lunaro {

namespace {

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

std::mutex g_connect_to_mutex;
std::vector<std::string> g_connect_to;

struct Sink {
    std::string body;
    size_t cap = 0;
    bool over = false;
    CURL* curl = nullptr;
    bool head_done = false;  // the final answer's head, not an informational 1xx one
};

// The blank line that ends a head; only a final status's head lets a body failure keep the status.
size_t watch_head(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t len = size * n;
    if ((len == 2 && data[0] == '\r' && data[1] == '\n') || (len == 1 && data[0] == '\n')) {
        // A "100 Continue" head leaves head_done false, and the 200 head after it sets it.
        long status = 0;
        curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
        sink->head_done = status >= 200;
    }
    return len;
}

size_t collect(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t len = size * n;
    // With a cap of 10 and 8 bytes held, a chunk of 2 fits and one of 3 is refused whole. libcurl
    // itself reports just a write error, so `over` records the reason.
    if (sink->body.size() + len > sink->cap) {
        sink->over = true;
        return 0;  // ends the transfer: nothing more is read into memory
    }
    sink->body.append(data, len);
    return len;
}

curl_socket_t open_judged_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    const auto* request = static_cast<const HttpRequest*>(user);
    // CURL_SOCKET_BAD gives up this address alone. The close-on-exec flag below keeps the socket
    // out of programs started meanwhile.
    if (purpose != CURLSOCKTYPE_IPCXN ||
        !request->accept_address(&address->addr, static_cast<socklen_t>(address->addrlen)))
        return CURL_SOCKET_BAD;
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// A non-zero answer makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, the code http_request keeps
// apart so that a cancel is not taken for a body failure.
int transfer_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const HttpRequest*>(user)->cancelled() ? 1 : 0;
}

Slist make_list(const std::vector<std::string>& lines) {
    curl_slist* list = nullptr;
    for (const auto& l : lines) {
        // The result is held apart from `list`, since a null here would otherwise lose the nodes
        // already built. The text is copied, so `lines` need not outlive the list.
        curl_slist* next = curl_slist_append(list, l.c_str());
        if (!next) {
            curl_slist_free_all(list);
            return Slist(nullptr);
        }
        list = next;
    }
    return Slist(list);
}

}  // namespace

void set_http_connect_to(std::vector<std::string> rules) {
    std::lock_guard<std::mutex> lock(g_connect_to_mutex);
    g_connect_to = std::move(rules);
}

Result<HttpResponse> http_request(const HttpRequest& request) {
    bool replied = false;
    return http_request(request, replied);
}

Result<HttpResponse> http_request(const HttpRequest& request, bool& replied) {
    replied = false;
    static std::once_flag curl_ready;
    // Threads racing to their first request wait here until the one global set-up is done.
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return Error::other("could not start the HTTP client");
    CURL* c = curl.get();

    std::vector<std::string> header_lines = request.headers;
    // libcurl would otherwise hold a POST body back for a "100 Continue" that many servers never send.
    if (request.method == "POST") header_lines.push_back("Expect:");
    Slist headers = make_list(header_lines);
    Slist connect_to;
    {
        std::lock_guard<std::mutex> lock(g_connect_to_mutex);
        // Copied under the lock, so a later change of rules leaves a running transfer alone.
        connect_to = make_list(g_connect_to);
    }

    Sink sink;
    sink.cap = request.max_body_bytes;
    sink.curl = c;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.allow_http ? "https,http" : "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);  // its trace would print credentials
    // Keeps libcurl from using signals for time-outs; they are process-wide and unfit for threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");  // a proxy never sees loopback traffic
    // Zero would mean no time limit to libcurl.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
    if (request.accept_address) {
        curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_judged_socket);
        curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &request);
        curl_easy_setopt(c, CURLOPT_PROXY, "");  // not even one named by the environment
    }
    if (request.cancelled) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, transfer_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &request);
        // libcurl calls the progress function only with this switched off.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }
    if (request.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // libcurl does not copy the body. The size is set too, so a NUL inside it does not cut it
        // short.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, watch_head);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

    CURLcode rc = curl_easy_perform(c);
    long seen = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &seen);
    replied = seen != 0;
    // A 200 answer past the cap has rc set and head_done true, so it goes on as a response; a
    // refused connection has no head and returns an error.
    const bool body_failed = rc != CURLE_OK && sink.head_done && rc != CURLE_ABORTED_BY_CALLBACK;
    if (rc != CURLE_OK && !body_failed) return curl_to_error(rc, errbuf);
    HttpResponse out;
    out.status = seen;
    if (body_failed)
        out.body_failure = sink.over ? Error::classified(ErrorClass::Local, "svaret var større end " +
                                                                                std::to_string(request.max_body_bytes) + " byte")
                                     : curl_to_error(rc, errbuf);
    // The string belongs to the curl handle, so it is copied before the handle is cleaned up.
    if (char* location = nullptr; curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
        out.redirect_url = location;
    if (curl_header* h = nullptr; curl_easy_header(c, "Retry-After", 0, CURLH_HEADER, -1, &h) == CURLHE_OK && h)
        out.retry_after = h->value;
    if (!body_failed) out.body = std::move(sink.body);
    return out;
}

}  // namespace lunaro
