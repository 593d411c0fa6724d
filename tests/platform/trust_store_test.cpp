// The run's throw-away CA is trusted inside the run only: scripts/test.sh gives the run a trust
// store of its own, so the machine's store (kept visible by scripts/private-trust-store.sh at
// LUNARO_MACHINE_TRUST_STORE) never holds it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/imap_servers.h"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The CA certificate's second line: a piece of its base64 body that no other certificate shares.
std::string ca_line() {
    std::ifstream in(lunaro::testsrv::test_ca_dir() / "ca.crt");
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    return line;
}

TEST(TrustStore, TheRunsCaIsTrustedHereAndNeverInTheMachinesStore) {
    const char* machine_store = std::getenv("LUNARO_MACHINE_TRUST_STORE");
    if (!std::getenv("LUNARO_PRIVATE_TRUST_STORE") || !machine_store)
        GTEST_SKIP() << "not run through scripts/private-trust-store.sh: the run shares the system trust store";
    const std::string line = ca_line();
    ASSERT_GT(line.size(), 20u);
    const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
    EXPECT_NE(slurp(bundle).find(line), std::string::npos) << "the run does not trust its own CA";
    const std::string machine = slurp(std::string(machine_store) + "/ca-certificates.crt");
    ASSERT_FALSE(machine.empty()) << "the machine's bundle cannot be read";
    EXPECT_EQ(machine.find(line), std::string::npos) << "the run's CA reached the machine's trust store";
}

}  // namespace
