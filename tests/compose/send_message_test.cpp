// Reading the attached files for a send: names, the size limit, and what is not a regular file.
#include "compose/send_message.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "core/error_model.h"
#include "support/scratch_dir.h"

using namespace lunaro;

namespace {

void sparse_file(const std::filesystem::path& p, off_t size) {
    int fd = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

TEST(SendMessage, AttachmentNameIsTheLastComponent) {
    const std::pair<std::string, std::string> cases[] = {
        {"/home/anna/rapport.pdf", "rapport.pdf"},
        {"rapport.pdf", "rapport.pdf"},
        {"/home/anna/mappe/", "mappe"},
        {"/home/anna/fil.txt/.", "fil.txt"},
        {"/", "vedhaeftning"},
        {"/home/anna/..", "vedhaeftning"},
        {"", "vedhaeftning"},
        {"/tmp/\xff\xfe.bin", "\xef\xbf\xbd\xef\xbf\xbd.bin"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(attachment_file_name(path), name) << path;
}

TEST(SendMessage, ReadsFilesWholeInOrder) {
    lunaro::testing::ScratchDir dir;
    std::ofstream(dir.path() / "a.txt", std::ios::binary) << "første\n";
    std::ofstream(dir.path() / "b.bin", std::ios::binary) << std::string("\0\x01\x02", 3);
    auto r = read_attachments({(dir.path() / "a.txt").string(), (dir.path() / "b.bin").string()});
    ASSERT_TRUE(r.ok()) << error_chain_text(r.error());
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].name, "a.txt");
    EXPECT_EQ((*r)[0].data, "første\n");
    EXPECT_EQ((*r)[1].name, "b.bin");
    EXPECT_EQ((*r)[1].data, std::string("\0\x01\x02", 3));
}

TEST(SendMessage, LimitIsTheSumOfAllFiles) {
    lunaro::testing::ScratchDir dir;
    const auto big = dir.path() / "stor.bin", one = dir.path() / "en.bin", two = dir.path() / "to.bin";
    sparse_file(big, kMaxAttachmentTotal - 1);
    sparse_file(one, 1);
    sparse_file(two, 2);
    const std::string missing = (dir.path() / "findes-ikke").string();

    auto exact = read_attachments({big.string(), one.string()});
    ASSERT_TRUE(exact.ok()) << error_chain_text(exact.error());
    EXPECT_EQ((*exact)[0].data.size() + (*exact)[1].data.size(), static_cast<size_t>(kMaxAttachmentTotal));

    // One byte more fails with the limit's text, and the file listed after it is never opened.
    auto over = read_attachments({big.string(), two.string(), missing});
    ASSERT_FALSE(over.ok());
    CommandError e = describe_error(over.error());
    EXPECT_EQ(e.detail, "vedhæftningerne fylder for meget — grænsen er 18 MB i alt");
    EXPECT_EQ(e.cls, ErrorClass::Unknown);
}

TEST(SendMessage, OnlyRegularFilesAreRead) {
    lunaro::testing::ScratchDir dir;
    const std::string fifo = (dir.path() / "kø").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir.path().string();
    const std::string missing = (dir.path() / "væk.pdf").string();
    struct Case {
        std::string path, cause;
    };
    const Case cases[] = {
        {missing, "No such file or directory"},
        {folder, "Is a directory"},
        {fifo, "ikke en almindelig fil"},
        {"/dev/zero", "ikke en almindelig fil"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto t0 = std::chrono::steady_clock::now();
        auto r = read_attachments({c.path});
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
        ASSERT_FALSE(r.ok());
        CommandError e = describe_error(r.error());
        EXPECT_EQ(e.detail, "kunne ikke læse " + c.path + " — " + c.cause);
        EXPECT_EQ(e.cls, ErrorClass::Local);
    }
}

}  // namespace
