/*
 * Translates failure codes of the two network libraries into Error values, so that callers handle
 * one error type. The two converters share no state: each settles on a text first, then lets the
 * code or the handshake flag pick the Error factory.
 */
#include "platform/lib_errors.h"

#include <cerrno>

#include <curl/curl.h>
#include <gnutls/gnutls.h>

namespace lunaro {

Error gnutls_to_error(int gnutls_code, bool handshake) {
    const char* msg = gnutls_strerror(gnutls_code);
    // Building a std::string from a null pointer is undefined, hence the fixed text as a fallback.
    std::string text = msg ? msg : "TLS error";
    return handshake ? Error::tls_handshake(std::move(text)) : Error::tls(std::move(text));
}

namespace {

// curl's "Could not resolve host: NAME" in Danish, with the name it could not look up.
std::string unresolved_text(const std::string& message, const char* prefix, const char* what) {
    std::string name;
    // With the host prefix, "Could not resolve host: mail.example.test" gives "serveren
    // mail.example.test kunne ikke findes ...". Any other wording leaves the name empty, and the
    // sentence then speaks of the server or proxy alone.
    if (message.rfind(prefix, 0) == 0) name = message.substr(std::string(prefix).size());
    std::string text = what;
    if (!name.empty()) text += " " + name;
    return text + " kunne ikke findes (navnet kunne ikke slås op)";
}

}  // namespace

Error curl_to_error(int curl_code, const std::string& message) {
    const auto code = static_cast<CURLcode>(curl_code);
    std::string text = message.empty() ? std::string(curl_easy_strerror(code)) : message;
    switch (code) {
        // A CURLcode is no errno, so each network case supplies a fixed one for the Io error.
        case CURLE_COULDNT_RESOLVE_HOST:
            return Error::io(EHOSTUNREACH, unresolved_text(text, "Could not resolve host: ", "serveren"));
        case CURLE_COULDNT_RESOLVE_PROXY:
            return Error::io(EHOSTUNREACH, unresolved_text(text, "Could not resolve proxy: ", "proxyserveren"));
        case CURLE_COULDNT_CONNECT:
            return Error::io(ECONNREFUSED, std::move(text));
        case CURLE_OPERATION_TIMEDOUT:
            return Error::io(ETIMEDOUT, std::move(text));
        case CURLE_SEND_ERROR:
            return Error::io(EPIPE, std::move(text));
        case CURLE_RECV_ERROR:
        // A server that closes without answering is treated like a connection lost while
        // receiving.
        case CURLE_GOT_NOTHING:
            return Error::io(ECONNRESET, std::move(text));
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
            return Error::tls_handshake(std::move(text));
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
            return Error::tls(std::move(text));
        default:
            return Error::other(std::move(text));
    }
}

}  // namespace lunaro
