// The GIO opener on a desktop where no program is set up for a kind of file: the user reads a
// Danish text of the local class, not GIO's English one.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/error_model.h"
#include "host/services.h"
#include "support/scratch_dir.h"

namespace lunaro {
namespace {

TEST(GioOpener, NoProgramForTheKindOfFileIsADanishLocalError) {
    lunaro::testing::ScratchDir dir;
    // A desktop without any program registered: GIO reads its handlers from these folders.
    for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}) ::setenv(v, (dir.path() / v).c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (dir.path() / "share").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (dir.path() / "etc").c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    const auto file = dir.path() / "regnskab.lunaro-ukendt";
    lunaro::testing::write_file(file, std::string("\x00\x01\x02 ingen kender mig", 20));

    Status st = host::make_gio_opener()->open_path(file);
    ASSERT_FALSE(st.ok());
    const std::string text = error_chain_text(st.error());
    EXPECT_EQ(text.find("No application"), std::string::npos) << text;
    EXPECT_NE(text.find("der er intet program sat op til at åbne den slags fil"), std::string::npos) << text;
    EXPECT_EQ(classify_error(st.error()), ErrorClass::Local) << text;
}

}  // namespace
}  // namespace lunaro
