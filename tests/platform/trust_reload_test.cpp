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
    testsrv::SpareCa ca;
    const std::string spare = (ca.dir() / "server").string();
    // The store as it is before the spare CA is in it, loaded by this connection.
    auto unknown = handshake(spare);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(error_chain_text(unknown.error()), "serverens certifikat er udstedt af en ukendt myndighed");

    ca.trust(true);
    auto trusted = handshake(spare);
    EXPECT_TRUE(trusted.ok()) << error_chain_text(trusted.error());
    auto again = handshake(spare);
    EXPECT_TRUE(again.ok()) << error_chain_text(again.error());

    ca.trust(false);
    auto after = handshake(spare);
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(error_chain_text(after.error()), "serverens certifikat er udstedt af en ukendt myndighed");
}

}  // namespace
}  // namespace lunaro
