/*
 * Checks how error codes from GnuTLS and libcurl are turned into the program's own Error, and
 * which class that error then falls into. A library code goes through gnutls_to_error or
 * curl_to_error, the kind and text of the result are compared, and classify_error then decides
 * whether it counts as a network problem. Unless a text is spelled out here, the expected one is
 * asked from the library itself, so the tests follow its wording instead of repeating it.
 */
#include "platform/lib_errors.h"

#include <curl/curl.h>
#include <gnutls/gnutls.h>

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "core/error_model.h"

using namespace lunaro;

TEST(LibErrors, GnutlsHandshakeAndRecordErrors) {
    // The second argument selects the kind: true gives TlsHandshake, false, as further down, gives
    // Tls.
    Error h = gnutls_to_error(GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR, true);
    EXPECT_EQ(h.kind, ErrorKind::TlsHandshake);
    EXPECT_EQ(h.text, gnutls_strerror(GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR));
    // Added context must not change the class.
    EXPECT_EQ(classify_error(h.context("kunne ikke forbinde")), ErrorClass::Network);

    Error r = gnutls_to_error(GNUTLS_E_PREMATURE_TERMINATION, false);
    EXPECT_EQ(r.kind, ErrorKind::Tls);
    EXPECT_EQ(r.text, gnutls_strerror(GNUTLS_E_PREMATURE_TERMINATION));
    EXPECT_EQ(classify_error(r), ErrorClass::Network);
}

TEST(LibErrors, CurlCodes) {
    // err is compared for Io rows only, so the 0 in the others checks nothing; a null text stands
    // for curl's own.
    struct Row { CURLcode code; ErrorKind kind; int err; ErrorClass cls; const char* text = nullptr; };
    const std::vector<Row> rows = {
        {CURLE_COULDNT_RESOLVE_HOST, ErrorKind::Io, EHOSTUNREACH, ErrorClass::Network,
         "serveren kunne ikke findes (navnet kunne ikke slås op)"},
        {CURLE_COULDNT_RESOLVE_PROXY, ErrorKind::Io, EHOSTUNREACH, ErrorClass::Network,
         "proxyserveren kunne ikke findes (navnet kunne ikke slås op)"},
        {CURLE_COULDNT_CONNECT, ErrorKind::Io, ECONNREFUSED, ErrorClass::Network},
        {CURLE_OPERATION_TIMEDOUT, ErrorKind::Io, ETIMEDOUT, ErrorClass::Network},
        {CURLE_SEND_ERROR, ErrorKind::Io, EPIPE, ErrorClass::Network},
        {CURLE_RECV_ERROR, ErrorKind::Io, ECONNRESET, ErrorClass::Network},
        {CURLE_GOT_NOTHING, ErrorKind::Io, ECONNRESET, ErrorClass::Network},
        {CURLE_SSL_CONNECT_ERROR, ErrorKind::TlsHandshake, 0, ErrorClass::Network},
        {CURLE_PEER_FAILED_VERIFICATION, ErrorKind::TlsHandshake, 0, ErrorClass::Network},
        {CURLE_SSL_CACERT_BADFILE, ErrorKind::Tls, 0, ErrorClass::Network},
        {CURLE_USE_SSL_FAILED, ErrorKind::Tls, 0, ErrorClass::Network},
        {CURLE_URL_MALFORMAT, ErrorKind::Other, 0, ErrorClass::Unknown},
        {CURLE_LOGIN_DENIED, ErrorKind::Other, 0, ErrorClass::Unknown},
    };
    for (const auto& r : rows) {
        // No text from a transfer is passed, so the fallback for the code is what comes out.
        Error e = curl_to_error(r.code, "");
        EXPECT_EQ(e.kind, r.kind) << r.code;
        if (r.kind == ErrorKind::Io) {
            EXPECT_EQ(e.code, r.err) << r.code;
        }
        // Names that cannot be looked up get a Danish text; the rest keep curl's own.
        EXPECT_EQ(e.text, r.text ? r.text : curl_easy_strerror(r.code)) << r.code;
        EXPECT_EQ(classify_error(e), r.cls) << r.code;
    }
    // The transfer's own error text is kept when there is one.
    EXPECT_EQ(curl_to_error(CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port 1").text,
              "Failed to connect to 127.0.0.1 port 1");
}
