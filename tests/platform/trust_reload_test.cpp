// The system trust store is read once and shared by connections, and read again when its file
// changes: a CA put into the store, or taken out of it, while the program runs counts for the
// next connection.
#include <gtest/gtest.h>

#include <string>

#include "core/error_model.h"
#include "platform/tls_stream.h"
#include "support/imap_servers.h"

namespace lunaro {
namespace {

// A handshake with a fresh scripted server that shows the certificate at `cert`.
Result<std::unique_ptr<TlsStream>> handshake(const std::string& cert) {
    testsrv::FakeImap server("ok", cert);
    auto s = TlsStream::connect("127.0.0.1", server.port());
    if (s.ok()) (*s)->close();
    return s;
}

TEST(TrustReload, ACaPutIntoAndTakenOutOfTheStoreCountsForTheNextConnection) {
    // The store as it is before the spare CA exists, loaded by a connection.
    auto first = handshake("server");
    ASSERT_TRUE(first.ok()) << error_chain_text(first.error());

    testsrv::SpareCa ca;  // now in the store
    const std::string spare = (ca.dir() / "server").string();
    auto trusted = handshake(spare);
    EXPECT_TRUE(trusted.ok()) << error_chain_text(trusted.error());
    auto again = handshake(spare);
    EXPECT_TRUE(again.ok()) << error_chain_text(again.error());

    ca.trust(false);
    auto after = handshake(spare);
    ASSERT_FALSE(after.ok());
    EXPECT_NE(error_chain_text(after.error()).find("certificate"), std::string::npos)
        << error_chain_text(after.error());
    // The rest of the store still holds.
    auto others = handshake("server");
    EXPECT_TRUE(others.ok()) << error_chain_text(others.error());
}

}  // namespace
}  // namespace lunaro
