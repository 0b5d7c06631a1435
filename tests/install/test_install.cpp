// scripts/install as an operator runs it, into a root folder of the test's own: the installed
// export, started by root's zelk-sc, runs as the unprivileged account, makes a package, mails it
// and keeps it in Back; root's tools are not led by what that account may change; and
// `scripts/install --remove` leaves no program, link or registration, but the settings and data.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../support/pgtest.h"
#include "../support/process.h"
#include "../support/servers.h"
#include "../support/smtp.h"
#include "../support/tempdir.h"
#include "platform/registry/registry.h"
#include "platform/service/database.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kAccount = "zelkinstalltest";
constexpr const char* kOperators = "zelkinstalltestop";
const std::string kDBServer = "SOFTWARE\\Zelk\\DBServer";

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string JournalOf(const fs::path& folder) {
  std::string text;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    text += Slurp(it->path());
  }
  return text;
}

std::size_t FilesIn(const fs::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    n += it->is_regular_file();
  }
  return n;
}

uid_t OwnerOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

class Install : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    if (!::getpwnam(kAccount)) {
      RunProgram({"/usr/sbin/useradd", "--system", "--user-group", "--no-create-home", "--shell",
                  "/usr/sbin/nologin", kAccount});
    }
    if (!::getgrnam(kOperators)) RunProgram({"/usr/sbin/groupadd", "--system", kOperators});
  }
  static void TearDownTestSuite() {
    if (::geteuid() != 0) return;
    RunProgram({"/usr/sbin/userdel", kAccount});
    RunProgram({"/usr/sbin/groupdel", kOperators});
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installing needs root";
    const passwd* pw = ::getpwnam(kAccount);
    ASSERT_NE(pw, nullptr) << "useradd failed";
    uid_ = pw->pw_uid;
    // The account reaches the installed folders through the root folder, as through "/".
    fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
  }

  void TearDown() override {
    if (::geteuid() != 0) return;
    // Only this test's own service: its lock is in the test's root folder.
    const std::string lock = svc::PathsOf(Services().string(), "DravexService").lock;
    if (const int pid = svc::LockHolder(lock); pid > 0) {
      Sc("stop");
    }
  }

  ProgramResult Script(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(ZELK_SOURCE_DIR) + "/scripts/install");
    return RunProgram(args);
  }
  ProgramResult Sc(const std::string& command) {
    return RunProgram({(Prefix() / "zelk-sc").string(), "--wait", "60", command, "DravexService"},
                      {{"ZELK_SCM_DIR", Services().string()}});
  }
  fs::path Prefix() const { return root_.path() / "opt/zelk"; }
  fs::path Services() const { return root_.path() / "var/lib/zelk/services"; }
  fs::path Hive() const { return root_.path() / "etc/zelk/HKLM.reg"; }

  TempDir root_{"zelk-install"};
  uid_t uid_ = 0;
};

TEST_F(Install, TheInstalledExportMailsAPackageAsItsAccountAndRemoveLeavesTheData) {
  PgTestDatabase db(PgTestDatabase::Content::Schema);
  ZELK_REQUIRE_PG(db);
  ZELK_REQUIRE_SERVER("smtp", "ZELK_TEST_SMTP_PORT", "ZELK_TEST_SMTP_SPOOL");
  const char* smtp_port = EnvValue("ZELK_TEST_SMTP_PORT");
  const char* spool = EnvValue("ZELK_TEST_SMTP_SPOOL");

  const auto installed = Script({"--root", root_.string(), "--account", kAccount, "--operators",
                                 kOperators, "--programs", ZELK_BIN_DIR});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  // Root's alone: the service manager's folder and entries; the account's: what it writes.
  EXPECT_EQ(OwnerOf(Services()), 0u);
  EXPECT_EQ(OwnerOf(Services() / "dravexservice.service"), 0u);
  EXPECT_EQ(OwnerOf(Services() / "dravexservice.run"), uid_);
  EXPECT_EQ(OwnerOf(root_.path() / "var/lib/zelk/export"), uid_);
  EXPECT_EQ(OwnerOf(Hive()), 0u);
  EXPECT_EQ(fs::status(Hive()).permissions(), static_cast<fs::perms>(0640));
  EXPECT_TRUE(fs::exists(root_.path() / "etc/logrotate.d/zelk"));

  // The centre's settings, with the database password written as text, which the service may
  // not rewrite: it says so once, and `zelk-reg scramble` stores it scrambled.
  const std::string address = "centre-" + std::to_string(::getpid()) + "@centre.test";
  db.Scalar(
      "INSERT INTO zelk.emitents (emitent_num_owner, filial_num_owner, emit_type_change, "
      "emit_email) VALUES (12, 1, 1, '" +
      address + "') RETURNING emitent_id_web");
  {
    reg::Registry registry(reg::Access::ReadWrite, Hive().string());
    ASSERT_TRUE(registry.OpenKey(kDBServer, true));
    registry.WriteString("ServerNameWeb", db.ServerName());
    registry.WriteString("WebDBPass", kWebPassword);
    registry.WriteInteger("WebExtendedLogs", 1);
    // One run at the start, the next a day later; urgent runs as seldom.
    registry.WriteInteger("IntervalWeb", 24);
    registry.WriteInteger("UrgentRepeatTime", 24);
    registry.WriteInteger("UrgentRepeatTimeHMS", 2);
    ASSERT_TRUE(registry.OpenKey(kDBServer + "\\Web_Schedule", true));
    registry.WriteInteger("IsAutoStart", 1);
    registry.WriteInteger("ScheduleType", 1);
    registry.WriteString("TimeList", "");
    registry.WriteInteger("RepeatEveryTimeHMS", 2);
    ASSERT_TRUE(registry.OpenKey(kDBServer + "\\SMTP\\Web", true));
    registry.WriteString("SMTPServer", "127.0.0.1");
    registry.WriteInteger("SMTPPort", std::atoi(smtp_port));
    registry.WriteString("SMTPSender", "dravex@web.test");
    registry.WriteString("OutMailSubjectConst", "ZelkWebData");
  }
  // Root starts it; it runs as the account, in the folders the install gave it.
  ::setenv("PGSSLMODE", "require", 1);  // root's shell stays root's
  const auto started = Sc("start");
  ::unsetenv("PGSSLMODE");
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  const fs::path box = fs::path(spool) / SmtpMailboxName(address) / "new";
  const fs::path back = root_.path() / "var/lib/zelk/export/Back";
  const fs::path logs = root_.path() / "var/log/zelk";
  EXPECT_TRUE(
      WaitUntil([&] { return FilesIn(box) == 1 && FilesIn(back) == 1; }, std::chrono::seconds(60)))
      << JournalOf(logs);
  EXPECT_THAT(JournalOf(logs), HasSubstr("successfully sent to address"));
  for (const auto& entry : fs::directory_iterator(back)) EXPECT_EQ(OwnerOf(entry.path()), uid_);
  for (const auto& entry : fs::directory_iterator(logs)) EXPECT_EQ(OwnerOf(entry.path()), uid_);
  const std::string note = "holds WebDBPass as clear text, and this service may not rewrite it";
  const std::string journal = JournalOf(logs);
  EXPECT_NE(journal.find(note), std::string::npos);
  EXPECT_EQ(journal.find(note), journal.rfind(note)) << "said once";
  EXPECT_EQ(Sc("stop").status, 0);
  const auto scrambled = RunProgram({(Prefix() / "zelk-reg").string(), "scramble"},
                                    {{"ZELK_REGISTRY", Hive().string()}});
  ASSERT_EQ(scrambled.status, 0) << scrambled.err;
  EXPECT_THAT(scrambled.out, HasSubstr("WebDBPass: stored scrambled"));
  EXPECT_EQ(RunProgram({(Prefix() / "zelk-reg").string(), "scramble"},
                       {{"ZELK_REGISTRY", Hive().string()}})
                .out,
            "The operation completed successfully.\n");

  // Removed: no program, link, unit or registration; the settings, journals and packages stay.
  const auto removed = Script({"--remove", "--root", root_.string()});
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  for (const char* gone :
       {"opt/zelk/dravex", "opt/zelk/zelk-sc", "opt/zelk/Tunlet.cpl", "usr/local/bin/zelk-sc",
        "usr/local/bin/zelk-reg", "var/lib/zelk/services/dravexservice.service",
        "var/lib/zelk/services/srvintavo.service", "etc/logrotate.d/zelk",
        "usr/share/applications/zelk-control.desktop"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_.path() / gone))) << gone;
  }
  EXPECT_TRUE(fs::exists(Hive()));
  EXPECT_EQ(FilesIn(back), 1u);
  EXPECT_FALSE(JournalOf(logs).empty());

  const auto purged = Script({"--remove", "--purge", "--root", root_.string()});
  ASSERT_EQ(purged.status, 0) << purged.out << purged.err;
  EXPECT_FALSE(fs::exists(Hive()));
  EXPECT_FALSE(fs::exists(back));
}

// Every program answers a request for its usage on standard output with status 0 and a wrong
// argument with the usage on standard error and status 2, and neither writes an event-log entry.
TEST(CommandLines, HelpAndWrongArgumentsOfEveryProgram) {
  TempDir dir("zelk-args");
  const std::string events = dir.string() + "/events.log";
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {"dravex", {"--help"}, 0},
      {"dravex", {"/?"}, 0},
      {"dravex", {"/START"}, 2},
      {"intavo", {"-h"}, 0},
      {"intavo", {"--bogus"}, 2},
      {"zelk-sc", {"--help"}, 0},
      {"zelk-sc", {"/?"}, 0},
      {"zelk-sc", {"restart", "x"}, 2},
      {"zelk-reg", {"/?"}, 0},
      {"zelk-reg", {"frob", "HKLM\\X"}, 2},
      {"zelk-reg", {"add", "HKLM\\X", "/q"}, 2},
      {"zelk-control", {"/?"}, 0},
      {"zelk-control", {"--bogus"}, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{std::string(ZELK_BIN_DIR) + "/" + c.program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto result = RunProgram(argv, {{"ZELK_EVENTLOG", events},
                                          {"ZELK_REGISTRY", dir.string() + "/HKLM.reg"},
                                          {"ZELK_SCM_DIR", dir.string() + "/services"}});
    const std::string what = std::string(c.program) + " " + c.args[0];
    EXPECT_EQ(result.status, c.status) << what << "\n" << result.err;
    const std::string& usage = c.status == 0 ? result.out : result.err;
    EXPECT_THAT(usage, ::testing::ContainsRegex("[Uu]sage")) << what;
    if (c.status == 0) {
      EXPECT_TRUE(result.err.empty()) << what << ": " << result.err;
    }
    EXPECT_FALSE(fs::exists(events)) << what << " wrote to the event log";
    EXPECT_FALSE(fs::exists(dir.string() + "/HKLM.reg")) << what << " wrote settings";
  }
}

}  // namespace
}  // namespace zelk::test
