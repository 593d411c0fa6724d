// Errors of GnuTLS and libcurl as links of an error chain, of the kinds classification reads.
#pragma once

#include <string>

#include "base/result.h"

namespace lunaro {

// A GnuTLS failure. During the handshake (certificate verification included) the kind is
// TlsHandshake, afterwards Tls; the text is gnutls_strerror's. Both classify as network.
Error gnutls_to_error(int gnutls_code, bool handshake);

// A libcurl failure (a CURLcode), with the transfer's error buffer as `message` (may be empty;
// curl_easy_strerror's text is used then). Failures to resolve, connect, send or receive and
// time-outs become Io errors with the matching errno (network); TLS failures become Tls
// (network); everything else is Other.
Error curl_to_error(int curl_code, const std::string& message);

}  // namespace lunaro
