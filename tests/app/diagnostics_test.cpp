// The diagnostics report: a golden report under a Danish locale, its privacy promise, the masks,
// and save_diagnostics.
#include "app/diagnostics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <locale>

#include "support/command_fixture.h"

using namespace lunaro;
using lunaro::testing::AppFixture;
using lunaro::testing::read_file;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "unknown";
#endif

// A Danish locale as GTK sets it, restored afterwards.
class DanishLocale {
public:
    DanishLocale() {
        ok_ = std::setlocale(LC_ALL, "da_DK.UTF-8") != nullptr;
        if (ok_) std::locale::global(std::locale("da_DK.UTF-8"));
    }
    ~DanishLocale() {
        std::setlocale(LC_ALL, "C");
        std::locale::global(std::locale::classic());
    }
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

class DiagnosticsReport : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("HOME");
        old_home_ = old ? old : "";
        home_ = f.dir() / "karoline";
        fs::create_directories(home_ / ".local/share/dk.lunaro.app");
        setenv("HOME", home_.c_str(), 1);
        report_db_ = home_ / ".local/share/dk.lunaro.app/lunaro.db";
        {
            FILE* fp = std::fopen(report_db_.c_str(), "wb");
            ASSERT_NE(fp, nullptr);
            std::fclose(fp);
        }
        fs::resize_file(report_db_, 2621440);  // 2.5 MiB
    }
    void TearDown() override { setenv("HOME", old_home_.c_str(), 1); }

    void fill() {
        f.exec(
            "INSERT INTO accounts (id, email, host, port, smtp_host, smtp_port, sent_mailbox, signature) VALUES "
            "(1, 'anna.karoline@example.dk', 'imap.example.dk', 993, 'smtp.example.dk', 465, 'Sent', '   '),"
            "(2, 'karoline@example.org', 'imap.example.org', 143, 'smtp.example.org', 587, NULL, '');"
            "INSERT INTO mailboxes (id, account_id, name, role, uidvalidity, history_done, remote_total, present) VALUES "
            "(10, 1, 'INBOX', 'inbox', 1, 1, 130, 1),"
            "(11, 1, 'Sent', 'sent', 1, 0, 1, 1),"
            "(12, 1, 'Kunder/Anna Jensen', 'other', 1, 1, 4, 1),"
            "(13, 1, 'Arkiv', 'other', 1, 1, 3, 1),"
            "(14, 1, 'Nyt', 'other', NULL, 0, 0, 1),"
            "(15, 1, 'Borte', 'trash', 1, 1, 9, 0);"
            "INSERT INTO messages (id, account_id, mailbox_id, uid, subject, sender_name, sender_addr) VALUES "
            "(1, 1, 10, 1, 'Hemmeligt møde om fusionen', 'Bo Hansen', 'bo.hansen@firma.example'),"
            "(2, 1, 10, 2, 'Løn', 'Bo Hansen', 'bo.hansen@firma.example'),"
            "(3, 1, 10, 3, 'x', '', 'c@firma.example'), (4, 1, 10, 4, 'x', '', 'c@firma.example'),"
            "(5, 1, 10, 5, 'x', '', 'c@firma.example'), (6, 1, 11, 1, 'Svar: fusionen', 'Anna', 'anna.karoline@example.dk'),"
            "(7, 1, 12, 1, 'Tilbud', 'Anna Jensen', 'anna@kunde.example'), (8, 1, 12, 2, 'y', '', 'y@kunde.example'),"
            "(9, 1, 12, 3, 'z', '', 'z@kunde.example');"
            "INSERT INTO message_ops (message_id, op, target_mailbox_id, attempts, last_error) VALUES "
            "(3, 'move', 12, 5, 'kunne ikke flytte til Kunder/Anna Jensen: NO [TRYCREATE] Mailbox Kunder/Anna Jensen does not exist'),"
            "(4, 'move', 12, 6, 'kunne ikke flytte til Kunder/Anna Jensen: NO [TRYCREATE] Mailbox Kunder/Anna Jensen does not exist'),"
            "(5, 'move', 12, 5, 'kunne ikke flytte til Kunder/Anna Jensen: NO [TRYCREATE] Mailbox Kunder/Anna Jensen does not exist'),"
            "(8, 'archive', 13, 7, 'kunne ikke kopiere til Arkiv: permission denied for bo.hansen@firma.example.'),"
            "(9, 'move', 13, 4, 'kunne ikke flytte til Arkiv: NO still trying');"
            "INSERT INTO given_up_ops (account_id, subject, last_error) VALUES "
            "(1, 'Hemmeligt', 'mappen Kunder/Ølsted findes ikke længere på serveren'),"
            "(1, 'Hemmeligt', 'mappen Kunder/Ølsted findes ikke længere på serveren'),"
            "(2, 'Andet', 'mappen Kunder/Ølsted findes ikke længere på serveren');"
            "INSERT INTO focus_items (account_id, thread_id, version, state, priority, confidence, reason, next_action, model, analyzed_at, override_state) VALUES "
            "(1, 1, 'v1', 'fyi', 1, 'high', 'r', 'none', 'm', 1, NULL),"
            "(1, 2, 'v1', 'answer', 1, 'low', 'r', 'reply', 'm', 1, 'fyi'),"
            "(1, 3, 'v1', 'answer', 1, 'low', 'r', 'reply', 'm', 1, NULL);"
            "INSERT INTO focus_feedback_outbox (predicted_state, corrected_state, confidence, model, created_at) VALUES "
            "('answer', 'fyi', 'low', 'm', 1);");
    }

    AppFixture f;
    fs::path home_, report_db_;
    std::string old_home_;
};

TEST_F(DiagnosticsReport, GoldenReportUnderADanishLocale) {
    fill();
    DanishLocale da;
    ASSERT_TRUE(da.ok()) << "da_DK.UTF-8 is missing: run scripts/install-deps.sh";
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 2.5);
    ASSERT_STREQ(probe, "2,5");  // the locale is really in force

    const std::string expected = std::string() +
        "Lunaro-diagnose\n"
        "==============\n"
        "\n"
        "Version:   0.1.1\n"
        "System:    linux " + kArch + "\n"
        "Database:  /home/<bruger>/.local/share/dk.lunaro.app/lunaro.db\n"
        "Størrelse: 2,5 MB\n"
        "\n"
        "Konti: 2\n"
        "\n"
        "  Konto 1 (example.dk)\n"
        "    IMAP: imap.example.dk:993\n"
        "    SMTP: smtp.example.dk:465\n"
        "    Sendt-mappe fundet: ja\n"
        "    Signatur sat: ja\n"
        "    Mapper: 5 i alt, 4 hentet\n"
        "      inbox: 2 lokalt af 130 på serveren\n"
        "      sent: 1 lokalt af 1 på serveren — henter stadig historik\n"
        "      2 egne mapper: 1 lokalt af 7 på serveren\n"
        "    Handlinger, der gav op: 3\n"
        "      3× kunne ikke flytte til <mappe>: NO [TRYCREATE] Mailbox <mappe> does not exist\n"
        "      2× mappen <mappe> findes ikke længere på serveren\n"
        "      1× kunne ikke kopiere til <mappe>: permission denied for <adresse>.\n"
        "\n"
        "  Konto 2 (example.org)\n"
        "    IMAP: imap.example.org:143\n"
        "    SMTP: smtp.example.org:587\n"
        "    Sendt-mappe fundet: nej\n"
        "    Signatur sat: nej\n"
        "    Mapper: 0 i alt, 0 hentet\n"
        "    Handlinger, der gav op: 1\n"
        "      1× mappen <mappe> findes ikke længere på serveren\n"
        "\n"
        "Fokus:\n"
        "  answer: 1\n"
        "  fyi: 2\n"
        "  rettede kort: 1\n"
        "  feedback i kø: 1\n"
        "\n"
        "Rapporten indeholder ingen mailadresser, emner, afsendere eller adgangskoder.\n";
    const std::string report = build_diagnostics_report(f.db(), report_db_, "0.1.1");
    EXPECT_EQ(report, expected);

    // Nothing that identifies the user or the mail: addresses, subjects, senders, the login name.
    for (const char* secret : {"@", "anna", "Anna", "karoline", "Hansen", "Hemmeligt", "fusionen", "Løn", "Tilbud",
                               "Jensen", "firma", "kunde", "Ølsted"}) {
        EXPECT_EQ(report.find(secret), std::string::npos) << secret;
    }
}

TEST_F(DiagnosticsReport, EmptyStoreAndUnmeasurableFile) {
    const std::string report = build_diagnostics_report(f.db(), home_ / "mangler.db", "0.1.1");
    const std::string expected = std::string() +
        "Lunaro-diagnose\n==============\n\nVersion:   0.1.1\nSystem:    linux " + kArch + "\n"
        "Database:  /home/<bruger>/mangler.db\nStørrelse: 0,0 MB\n\nKonti: 0\n\n"
        "Rapporten indeholder ingen mailadresser, emner, afsendere eller adgangskoder.\n";
    EXPECT_EQ(report, expected);
}

TEST_F(DiagnosticsReport, SizesInMebibytesWithOneDecimal) {
    for (auto [bytes, text] : {std::pair<uintmax_t, const char*>{1048576, "Størrelse: 1,0 MB\n"},
                               {1048575, "Størrelse: 1,0 MB\n"}, {52428, "Størrelse: 0,0 MB\n"},
                               {2411725, "Størrelse: 2,3 MB\n"}, {115343360, "Størrelse: 110,0 MB\n"}}) {
        fs::resize_file(report_db_, bytes);
        auto report = build_diagnostics_report(f.db(), report_db_, "0.1.1");
        EXPECT_NE(report.find(text), std::string::npos) << bytes << "\n" << report;
    }
}

TEST_F(DiagnosticsReport, AFailedAccountReadEndsTheReport) {
    f.exec("PRAGMA foreign_keys = OFF; DROP TABLE accounts;");
    auto report = build_diagnostics_report(f.db(), report_db_, "0.1.1");
    const std::string tail = "\nKonti kunne ikke læses: no such table: accounts\n";
    ASSERT_GE(report.size(), tail.size());
    EXPECT_EQ(report.substr(report.size() - tail.size()), tail) << report;
}

TEST_F(DiagnosticsReport, FolderAndOutboxFailuresBecomeLines) {
    fill();
    f.exec("UPDATE mailboxes SET remote_total = 'x' WHERE id = 13;"
           "PRAGMA foreign_keys = OFF; ALTER TABLE message_ops RENAME TO message_ops_old;");
    auto report = build_diagnostics_report(f.db(), report_db_, "0.1.1");
    EXPECT_NE(report.find("\n    Mapper kunne ikke læses: "), std::string::npos) << report;
    EXPECT_NE(report.find("\n    Outboxen kunne ikke læses: no such table: message_ops\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("egne mapper"), std::string::npos);
}

TEST_F(DiagnosticsReport, SaveDiagnosticsWritesTheReport) {
    fill();
    f.state().db_path = report_db_;
    const auto target = f.dir() / "lunaro-diagnose-2026-12-15.txt";
    lunaro::testing::write_file(target, std::string(100000, 'x'));  // longer than the report
    f.state().picked_paths.remember(PickKind::Write, target.string());  // as the save dialog answered
    EXPECT_EQ(f.value("save_diagnostics", json{{"path", target.string()}}), nullptr);
    EXPECT_EQ(read_file(target), build_diagnostics_report(f.db(), report_db_, "0.1.1"));

    const std::string bad = (f.dir() / "findes-ikke" / "r.txt").string();
    f.state().picked_paths.remember(PickKind::Write, bad);
    auto e = f.error("save_diagnostics", json{{"path", bad}});
    ASSERT_TRUE(e.is_object());
    EXPECT_EQ(e["class"], "local");
    EXPECT_EQ(e["detail"].get<std::string>().rfind("kunne ikke skrive " + bad + ": ", 0), 0u) << e.dump();
    EXPECT_EQ(f.value("app_version", json::object()), "0.1.1");
}

// A save that fails for want of room leaves the report it was to replace whole, and nothing
// beside it; once there is room, the new report replaces it with the old one's permissions.
TEST_F(DiagnosticsReport, ASaveOntoAFullDiskLeavesTheOldReportWhole) {
    fill();
    // Accounts enough for a report of more than one page.
    f.exec("WITH RECURSIVE n(i) AS (SELECT 3 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
           "INSERT INTO accounts (id, email, host, port, smtp_host, smtp_port) "
           "SELECT i, 'konto' || i || '@example.dk', 'imap.example.dk', 993, 'smtp.example.dk', 465 FROM n");
    f.state().db_path = report_db_;
    const std::string report = build_diagnostics_report(f.db(), report_db_, "0.1.1");
    const fs::path disk = f.dir() / "lille-disk";
    fs::create_directory(disk);
    if (::mount("lunaro-test", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
        GTEST_SKIP() << "no small file system can be mounted here: " << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    // The old report takes one page, fewer than the new one needs: emptying it first would not
    // make room for the new.
    const fs::path target = disk / "lunaro-diagnose.txt";
    const std::string old(100, 'g');
    lunaro::testing::write_file(target, old);
    ::chmod(target.c_str(), 0640);
    ASSERT_GT(report.size(), 4096u);
    {
        const int fd = ::open((disk / "fyld").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        while (::write(fd, "x", 1) > 0) {
        }
        ::close(fd);
    }
    f.state().picked_paths.remember(PickKind::Write, target.string());
    auto e = f.error("save_diagnostics", json{{"path", target.string()}});
    ASSERT_TRUE(e.is_object());
    EXPECT_EQ(e["class"], "local");
    EXPECT_EQ(e["detail"].get<std::string>().rfind("kunne ikke skrive " + target.string() + ": ", 0), 0u) << e.dump();
    EXPECT_EQ(read_file(target), old);
    EXPECT_EQ(std::distance(fs::directory_iterator(disk), fs::directory_iterator()), 2) << "a temporary file was left";

    fs::remove(disk / "fyld");
    EXPECT_EQ(f.value("save_diagnostics", json{{"path", target.string()}}), nullptr);
    EXPECT_EQ(read_file(target), report);
    struct stat sb;
    ASSERT_EQ(::stat(target.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0640u);
}

TEST(DiagnosticsMasks, UserNameInPaths) {
    const struct {
        const char* path;
        const char* home;
        const char* masked;
    } cases[] = {
        {R"(C:\Users\anna\AppData\Roaming\x\lunaro.db)", "", R"(C:\Users\<bruger>\AppData\Roaming\x\lunaro.db)"},
        {R"(C:\Users\anna)", "", R"(C:\Users\<bruger>)"},
        {R"(D:\data\lunaro.db)", "", R"(D:\data\lunaro.db)"},
        {R"(C:\Users\a\Users\b\x)", "", R"(C:\Users\<bruger>\Users\b\x)"},
        {"/home/anna/.local/share/dk.lunaro.app/lunaro.db", "/home/anna", "/home/<bruger>/.local/share/dk.lunaro.app/lunaro.db"},
        {"/home/anna/.local/share/dk.lunaro.app/lunaro.db", "", "/home/<bruger>/.local/share/dk.lunaro.app/lunaro.db"},
        {"/home/anna", "/home/anna/", "/home/<bruger>"},
        {"/srv/users/karoline/lunaro.db", "/srv/users/karoline/", "/home/<bruger>/lunaro.db"},
        {"/home/annabelle/x.db", "/home/anna", "/home/<bruger>/x.db"},
        {"/var/lib/lunaro/lunaro.db", "/root", "/var/lib/lunaro/lunaro.db"},
        {"/var/lib/lunaro/lunaro.db", "/", "/var/lib/lunaro/lunaro.db"},
        {"/tmp/\xff.db", "", "/tmp/\xEF\xBF\xBD.db"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_user_name(c.path, c.home), c.masked) << c.path;
}

TEST(DiagnosticsMasks, LoginNameAnywhereInThePath) {
    const struct {
        const char* path;
        const char* masked;
    } cases[] = {
        {"/srv/anna/data/dk.lunaro.app/lunaro.db", "/srv/<bruger>/data/dk.lunaro.app/lunaro.db"},
        {"/data/users/anna/anna/lunaro.db", "/data/users/<bruger>/<bruger>/lunaro.db"},
        {"/home/anna/.local/share/dk.lunaro.app/lunaro.db", "/home/<bruger>/.local/share/dk.lunaro.app/lunaro.db"},
        {"/srv/annabelle/lunaro.db", "/srv/annabelle/lunaro.db"},
        {"/srv/x-anna/anna.db", "/srv/x-anna/anna.db"},
        {"/srv/anna", "/srv/<bruger>"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_user_name(c.path, "/home/anna", "anna"), c.masked) << c.path;
    EXPECT_EQ(mask_user_name("/srv/anna/lunaro.db", "/home/anna", ""), "/srv/anna/lunaro.db");
}

TEST(DiagnosticsMasks, TheReportMasksTheLoginNameOfThisProcess) {
    passwd* pw = getpwuid(getuid());
    ASSERT_TRUE(pw && pw->pw_name && *pw->pw_name);
    const std::string login = pw->pw_name;
    EXPECT_EQ(mask_user_name("/srv/" + login + "/lunaro.db"), "/srv/<bruger>/lunaro.db");
}

TEST(DiagnosticsMasks, GivenUpTexts) {
    const std::vector<std::string> names = {"INBOX", "Projekt: Ny", "Projekt", "Arkiv"};
    const std::pair<const char*, const char*> cases[] = {
        {"kunne ikke flytte til Projekt: Ny: NO nope", "kunne ikke flytte til <mappe>: NO nope"},
        {"kunne ikke flytte til Projekt: NO Projekt is full", "kunne ikke flytte til <mappe>: NO <mappe> is full"},
        {"kunne ikke kopiere til Ukendt: NO x", "kunne ikke kopiere til <mappe>: NO x"},
        {"kunne ikke flytte til Projekt: Ny: mappen findes ikke længere på serveren",
         "kunne ikke flytte til <mappe>: mappen findes ikke længere på serveren"},
        {"mappen Projekt: Ny findes ikke længere på serveren", "mappen <mappe> findes ikke længere på serveren"},
        {"mappen  findes ikke længere på serveren", "mappen  findes ikke længere på serveren"},
        {"flytningen har ingen målmappe", "flytningen har ingen målmappe"},
        {"kunne ikke fjerne beskeden: a.b+c@d-e.example.com rejected", "kunne ikke fjerne beskeden: <adresse> rejected"},
        {"kunne ikke markere som slettet: <x@y.dk>, z@w.dk.", "kunne ikke markere som slettet: <<adresse>>, <adresse>."},
        {"forbindelsen blev afbrudt @ 12:00", "forbindelsen blev afbrudt @ 12:00"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(mask_given_up_text(in, names), out) << in;
    EXPECT_EQ(read_given_up_row("tekst", 3), "3× tekst");
}

}  // namespace
