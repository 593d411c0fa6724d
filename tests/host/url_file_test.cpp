// The launch line file of `--no-window --url-file`: mode 0600 whatever stood there, never
// written through a planted link.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "host/url_file.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using lunaro::host::write_url_file;
using lunaro::testing::read_file;
using lunaro::testing::ScratchDir;
using lunaro::testing::write_file;

namespace {

unsigned mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(UrlFile, PlantedLinksAndFilesNeverReceiveTheLine) {
    ScratchDir d;
    const fs::path url = d.path() / "url";
    const fs::path victim = d.path() / "victim";
    write_file(victim, "keep");
    ::chmod(victim.c_str(), 0644);
    // Links where the file and where a predictable temporary name would be.
    fs::create_symlink(victim, url);
    fs::create_symlink(victim, d.path() / "url.tmp");
    const mode_t old_mask = ::umask(0);
    ASSERT_TRUE(write_url_file(url, "Lunaro: http://127.0.0.1:1/launch?token=t\n").ok());
    ::umask(old_mask);
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_EQ(mode_of(victim), 0644u);
    EXPECT_FALSE(fs::is_symlink(url));
    EXPECT_EQ(read_file(url), "Lunaro: http://127.0.0.1:1/launch?token=t\n");
    EXPECT_EQ(mode_of(url), 0600u);

    // An existing readable file is replaced by a private one; no temporary file is left.
    write_file(url, "old");
    ::chmod(url.c_str(), 0644);
    ASSERT_TRUE(write_url_file(url, "new\n").ok());
    EXPECT_EQ(read_file(url), "new\n");
    EXPECT_EQ(mode_of(url), 0600u);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"url", "url.tmp", "victim"}));
}

TEST(UrlFile, AMissingFolderIsAnErrorNamingTheFile) {
    ScratchDir d;
    const fs::path url = d.path() / "missing" / "url";
    auto st = write_url_file(url, "x\n");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, "kunne ikke skrive " + url.string());
}

}  // namespace
