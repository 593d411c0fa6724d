// Saving to a picked destination goes through the folder picked, held open from its check to
// the last write: a folder swapped for a link while the save runs does not redirect it, and a
// save through a link the user picked writes the file the link led to then, and nothing else.
#include "core/picked_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/scratch_dir.h"

using namespace lunaro;
namespace fs = std::filesystem;

namespace {

TEST(PickedSave, AFolderSwappedDuringTheSaveIsNotFollowed) {
    for (const auto& [way, what] : {std::pair{SaveWay::KeepMode, "keeping the mode"}, std::pair{SaveWay::NewMode, "with a new mode"}}) {
        SCOPED_TRACE(what);
        lunaro::testing::ScratchDir dir;
        const fs::path folder = dir.path() / "Dokumenter", moved = dir.path() / "flyttet", other = dir.path() / "andet";
        fs::create_directories(folder);
        fs::create_directories(other);
        lunaro::testing::write_file(folder / "rapport.txt", "gammel");
        lunaro::testing::write_file(other / "rapport.txt", "en andens fil");
        PickedPaths picked;
        const std::string path = (folder / "rapport.txt").string();
        picked.remember(PickKind::Write, path);

        const SaveOutcome out = picked.save(path, way, [&](int fd) -> Status {
            fs::rename(folder, moved);
            fs::create_directory_symlink(other, folder);
            if (::write(fd, "ny", 2) != 2) return io_error_from_errno(errno);
            return {};
        });
        EXPECT_FALSE(out.not_picked);
        EXPECT_FALSE(out.not_regular);
        EXPECT_TRUE(out.written.ok()) << out.written.error().text;
        EXPECT_EQ(lunaro::testing::read_file(moved / "rapport.txt"), "ny");
        EXPECT_EQ(lunaro::testing::read_file(other / "rapport.txt"), "en andens fil");
        EXPECT_EQ(std::distance(fs::directory_iterator(other), fs::directory_iterator()), 1);
        EXPECT_EQ(std::distance(fs::directory_iterator(moved), fs::directory_iterator()), 1) << "no temporary file left";

        // Once swapped, the next save to the same pick is refused before anything is written.
        const SaveOutcome again = picked.save(path, way, [](int) -> Status { ADD_FAILURE() << "written"; return {}; });
        EXPECT_TRUE(again.not_picked);
        EXPECT_FALSE(picked.picked(PickKind::Write, path));
    }
}

// The user picked a link on purpose (a report kept elsewhere, say): the file it leads to is
// replaced, keeping its permissions for the report, and the link stays. A link put since at the
// file it led to, or a folder on its way swapped for a link, is not followed.
TEST(PickedSave, ThroughAPickedLinkOnlyTheFileItLedToIsWritten) {
    enum class Change { None, FileSwappedForLink, FolderSwappedForLink };
    const struct {
        const char* what;
        SaveWay way;
        Change change;
    } cases[] = {
        {"as picked, for a report", SaveWay::KeepMode, Change::None},
        {"as picked, for an attachment", SaveWay::NewMode, Change::None},
        {"the file it led to swapped for a link", SaveWay::KeepMode, Change::FileSwappedForLink},
        {"a folder on its way swapped for a link", SaveWay::KeepMode, Change::FolderSwappedForLink},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lunaro::testing::ScratchDir dir;
        const fs::path kept = dir.path() / "arkiv", other = dir.path() / "andet", picked_folder = dir.path() / "skrivebord";
        for (const fs::path& p : {kept, other, picked_folder}) fs::create_directories(p);
        lunaro::testing::write_file(kept / "rapport.txt", "gammel");
        ::chmod((kept / "rapport.txt").c_str(), 0604);
        lunaro::testing::write_file(other / "rapport.txt", "en andens fil");
        const fs::path link = picked_folder / "rapport.txt";
        fs::create_symlink("../arkiv/rapport.txt", link);
        PickedPaths picked;
        picked.remember(PickKind::Write, link.string());
        if (c.change == Change::FileSwappedForLink) {
            fs::remove(kept / "rapport.txt");
            fs::create_symlink(other / "rapport.txt", kept / "rapport.txt");
        } else if (c.change == Change::FolderSwappedForLink) {
            fs::rename(kept, dir.path() / "flyttet");
            fs::create_directory_symlink(other, kept);
        }

        const SaveOutcome out = picked.save(link.string(), c.way, [](int fd) -> Status {
            if (::write(fd, "ny", 2) != 2) return io_error_from_errno(errno);
            return {};
        });
        EXPECT_EQ(lunaro::testing::read_file(other / "rapport.txt"), "en andens fil");
        EXPECT_EQ(std::distance(fs::directory_iterator(other), fs::directory_iterator()), 1);
        EXPECT_TRUE(fs::is_symlink(link));
        if (c.change != Change::None) {
            EXPECT_TRUE(out.not_picked);
            continue;
        }
        ASSERT_TRUE(out.written.ok()) << out.written.error().text;
        EXPECT_FALSE(out.not_picked || out.not_regular);
        EXPECT_EQ(lunaro::testing::read_file(kept / "rapport.txt"), "ny");
        EXPECT_EQ(std::distance(fs::directory_iterator(kept), fs::directory_iterator()), 1) << "no temporary file left";
        struct stat sb;
        ASSERT_EQ(::stat((kept / "rapport.txt").c_str(), &sb), 0);
        const mode_t mask = ::umask(0);
        ::umask(mask);
        EXPECT_EQ(sb.st_mode & 0777, c.way == SaveWay::KeepMode ? 0604u : (0666u & ~mask));
    }
}

}  // namespace
