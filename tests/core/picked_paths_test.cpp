// Saving to a picked destination goes through the folder picked, held open from its check to
// the last write: a folder swapped for a link while the save runs does not redirect it.
#include "core/picked_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/scratch_dir.h"

using namespace lunaro;
namespace fs = std::filesystem;

namespace {

TEST(PickedSave, AFolderSwappedDuringTheSaveIsNotFollowed) {
    for (const auto& [way, what] : {std::pair{SaveWay::InPlace, "in place"}, std::pair{SaveWay::Replace, "replaced"}}) {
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

}  // namespace
