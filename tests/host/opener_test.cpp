// The GIO opener on a desktop where no program is set up for a kind of file: the user reads a
// Danish text of the local class, not GIO's English one. The folder a save dialog opens in.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/error_model.h"
#include "host/services.h"
#include "support/scratch_dir.h"

namespace lunaro {
namespace {

// First in this file: GLib reads the configuration folder once, at its first use.
TEST(SaveDialog, OpensInTheDownloadFolderWhenItExistsElseHome) {
    lunaro::testing::ScratchDir dir;
    const auto home = dir.path() / "hjem";
    const auto config = dir.path() / "config";
    std::filesystem::create_directories(config);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ASSERT_EQ(std::filesystem::path(g_get_user_config_dir()), config);
    std::filesystem::create_directories(home / "Hentet");
    struct Case {
        const char* dirs;  // user-dirs.dirs, as xdg-user-dirs writes it; null for none
        std::filesystem::path expected;
    };
    const std::filesystem::path elsewhere = dir.path() / "andet sted";
    std::filesystem::create_directories(elsewhere);
    const std::string absolute = "XDG_DOWNLOAD_DIR=\"" + elsewhere.string() + "\"\n";
    for (const Case& c : {Case{"XDG_DOWNLOAD_DIR=\"$HOME/Hentet\"\n", home / "Hentet"},
                          Case{absolute.c_str(), elsewhere},
                          Case{"XDG_DOWNLOAD_DIR=\"$HOME/Findes ikke\"\n", home},
                          Case{"XDG_DESKTOP_DIR=\"$HOME/Skrivebord\"\n", home},
                          Case{nullptr, home}}) {
        std::filesystem::remove(config / "user-dirs.dirs");
        if (c.dirs) lunaro::testing::write_file(config / "user-dirs.dirs", c.dirs);
        g_reload_user_special_dirs_cache();
        EXPECT_EQ(host::save_dialog_start_folder(), c.expected) << (c.dirs ? c.dirs : "no user-dirs.dirs");
    }
}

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

    // An address is no file: what the user reads names what was opened.
    Status url = host::make_gio_opener()->open_url("mailto:bo@firma.test");
    ASSERT_FALSE(url.ok());
    const std::string url_text = error_chain_text(url.error());
    EXPECT_NE(url_text.find("der er intet program sat op til at åbne den slags adresse"), std::string::npos) << url_text;
    const std::string action = describe_error(url.error()).action;
    EXPECT_EQ(action.rfind("Der er intet program sat op til at åbne adressen.", 0), 0u) << action;
}

}  // namespace
}  // namespace lunaro
