// The Debian package as an operator installs it on this machine: scripts/package builds it from
// the tree's programs, dpkg installs it, the services started by root's zelk-sc run as the account,
// an upgrade restarts them on the new programs, the accounts that deliver packages write the
// sharing folder and read nothing, the installed rotation keeps the journals, and remove and
// purge take away what Debian says they do. Also the journal rotation over dated journals, and
// every program's command line.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "../support/pgtest.h"
#include "../support/process.h"
#include "../support/servers.h"
#include "../support/tempdir.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Two accounts that deliver packages, and one that does not.
constexpr const char* kUploader = "zelkpkgtestup";
constexpr const char* kOtherUploader = "zelkpkgtestup2";
constexpr const char* kStranger = "zelkpkgteststr";
const std::map<std::string, std::string> kMachine = {
    {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
    {"DEBIAN_FRONTEND", "noninteractive"},
    {"ZELK_REGISTRY", "/etc/zelk/HKLM.reg"},
    {"ZELK_SCM_DIR", "/var/lib/zelk/services"}};

void Spit(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct stat StatOf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) st.st_uid = static_cast<uid_t>(-1);
  return st;
}

std::string GroupOf(const fs::path& path) {
  const group* gr = ::getgrgid(StatOf(path).st_gid);
  return gr ? gr->gr_name : "";
}

// Sets a file's modification time to `age` before now.
void Age(const fs::path& path, std::chrono::hours age) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

ProgramResult AsUser(const std::string& user, const std::string& command) {
  return RunProgram({"/usr/sbin/runuser", "-u", user, "--", "/bin/sh", "-c", command}, kMachine);
}

// The journals of this machine's dated kind, "NAME_dd.mm.yyyy.log".
std::string JournalName(const char* service, int day, int month, int year) {
  char name[80];
  std::snprintf(name, sizeof name, "%s_%02d.%02d.%04d.log", service, day, month, year);
  return name;
}

// Rotation runs the installed program itself (packaging/zelk-journals) over a folder.
ProgramResult Rotate(const fs::path& folder) {
  return RunProgram({std::string(ZELK_SOURCE_DIR) + "/packaging/zelk-journals", folder.string()},
                    kMachine);
}

TEST(JournalRotation, CompressesAfterADayAndRemovesAfterSixtyDays) {
  TempDir dir("zelk-journals");
  using std::chrono::hours;
  struct Case {
    std::string name;
    hours age;
    const char* after;  // "kept", "compressed" or "removed"
  };
  const Case cases[] = {
      {JournalName("Zelk Web Out", 14, 12, 2026), hours(0), "kept"},  // the day's, being written
      {JournalName("Zelk Web In Srvc", 14, 12, 2026), hours(23), "kept"},
      {JournalName("Zelk Web Out", 13, 12, 2026), hours(25), "compressed"},
      {JournalName("Zelk Web In Srvc", 20, 11, 2026), hours(24 * 24), "compressed"},
      {JournalName("Zelk Web Out", 16, 10, 2026), hours(59 * 24 + 20), "compressed"},
      {JournalName("Zelk Web Out", 14, 10, 2026), hours(60 * 24 + 1), "removed"},
      {JournalName("Zelk Web In Srvc", 1, 8, 2026) + ".gz", hours(135 * 24), "removed"},
      // What an earlier rotation left is a journal too.
      {JournalName("Zelk Web Out", 1, 12, 2026) + ".1", hours(13 * 24), "compressed"},
      {JournalName("Zelk Web In Srvc", 1, 9, 2026) + ".1", hours(100 * 24), "removed"},
      // Anything else in the folder is not a journal and stays as it is.
      {"notes.txt", hours(200 * 24), "kept"},
      {"Zelk Web Out.log", hours(200 * 24), "kept"},
  };
  for (const Case& c : cases) {
    Spit(dir.path() / c.name, "[10:00:00.000] line of " + c.name + "\r\n");
    Age(dir.path() / c.name, c.age);
  }
  fs::create_directory(dir.path() / "state");
  Spit(dir.path() / "state" / JournalName("Zelk Web Out", 1, 1, 2020), "state");
  Age(dir.path() / "state" / JournalName("Zelk Web Out", 1, 1, 2020), hours(400 * 24));

  // Twice: a second run the same day changes nothing more.
  for (int run = 0; run < 2; ++run) {
    const auto rotated = Rotate(dir.path());
    ASSERT_EQ(rotated.status, 0) << rotated.err;
    for (const Case& c : cases) {
      const fs::path plain = dir.path() / c.name;
      const fs::path packed = dir.path() / (c.name + ".gz");
      const std::string what = c.name + " (" + c.after + ", run " + std::to_string(run) + ")";
      const std::string after = c.after;
      EXPECT_EQ(fs::exists(plain), after == "kept") << what;
      EXPECT_EQ(fs::exists(packed), after == "compressed") << what;
      if (after != "compressed" || !fs::exists(packed)) continue;
      const auto unpacked = RunProgram({"/bin/gzip", "-dc", packed.string()});
      EXPECT_EQ(unpacked.out, "[10:00:00.000] line of " + c.name + "\r\n") << what;
      // The journal's own time stays, so that its 60 days count from its last line.
      const auto age = fs::file_time_type::clock::now() - fs::last_write_time(packed);
      EXPECT_GE(age, c.age - hours(1)) << what;
    }
  }
  EXPECT_TRUE(fs::exists(dir.path() / "state" / JournalName("Zelk Web Out", 1, 1, 2020)));

  EXPECT_NE(Rotate(dir.path() / "missing").status, 0);
}

// The pid a `zelk-sc query` shows, 0 when it shows none.
int PidOf(const std::string& query) {
  std::smatch m;
  return std::regex_search(query, m, std::regex(R"(PID : (\d+))")) ? std::stoi(m[1]) : 0;
}

class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
    if (!fs::exists("/usr/bin/dpkg-deb")) GTEST_SKIP() << "no dpkg on this machine";
    // A machine with an installation of its own (or its data) is not touched.
    const auto status = RunProgram({"/usr/bin/dpkg-query", "-W", "-f=${db:Status-Status}", "zelk"});
    if (status.status == 0 && status.out != "not-installed") {
      GTEST_SKIP() << "the package zelk is on this machine (" << status.out << ")";
    }
    for (const char* path : {"/opt/zelk", "/etc/zelk", "/var/lib/zelk", "/var/log/zelk"}) {
      if (fs::exists(path)) GTEST_SKIP() << path << " exists on this machine";
    }
    if (::getpwnam("zelk")) GTEST_SKIP() << "the account zelk exists on this machine";
    touched_ = true;
  }

  void TearDown() override {
    if (!touched_) return;
    RunProgram({"/usr/bin/dpkg", "--purge", "zelk"}, kMachine);
    for (const char* user : {kUploader, kOtherUploader, kStranger}) {
      if (::getpwnam(user)) RunProgram({"/usr/sbin/userdel", user});
    }
  }

  std::string Build(const std::string& version) {
    const auto built = RunProgram({std::string(ZELK_SOURCE_DIR) + "/scripts/package", "--programs",
                                   ZELK_BIN_DIR, "--version", version, "--output", debs_.string()},
                                  kMachine);
    EXPECT_EQ(built.status, 0) << built.err;
    const std::string deb = debs_ / ("zelk_" + version + "_" + Arch() + ".deb");
    EXPECT_TRUE(fs::exists(deb)) << built.out;
    return deb;
  }
  static std::string Arch() {
    std::string arch = RunProgram({"/usr/bin/dpkg", "--print-architecture"}).out;
    return arch.substr(0, arch.find('\n'));
  }
  static ProgramResult Dpkg(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/dpkg"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, kMachine);
  }
  static ProgramResult Sc(const std::string& command, const std::string& name) {
    return RunProgram({"/usr/bin/zelk-sc", "--wait", "60", command, name}, kMachine);
  }
  static ProgramResult Reg(const std::string& name, const std::string& value) {
    return RunProgram({"/usr/bin/zelk-reg", "add", "HKLM\\SOFTWARE\\Zelk\\DBServer", "/v", name,
                       "/t", "REG_SZ", "/d", value, "/f"},
                      kMachine);
  }
  // The program a process runs ("" when it runs no more), and the user it runs as.
  static std::string ExeOf(int pid) {
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return ec ? "" : exe.string();
  }
  static uid_t UidOf(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Uid:", 0) == 0) return static_cast<uid_t>(std::stoul(line.substr(4)));
    }
    return static_cast<uid_t>(-1);
  }

  bool touched_ = false;
  TempDir debs_{"zelk-debs"};
};

TEST_F(Package, InstallsUpgradesOverRunningServicesRemovesAndPurges) {
  PgTestDatabase db(PgTestDatabase::Content::Schema);
  ZELK_REQUIRE_PG(db);
  const std::string first = Build("1.0+test1");
  const std::string second = Build("1.0+test2");
  ASSERT_FALSE(HasFailure());

  // What the programs need at run time, found in them; nothing that only building needs.
  const std::string depends =
      RunProgram({"/usr/bin/dpkg-deb", "-f", first, "Depends"}, kMachine).out;
  EXPECT_THAT(depends, HasSubstr("libpq5"));
  EXPECT_THAT(depends, HasSubstr("libqt6core6"));
  EXPECT_THAT(depends, Not(::testing::ContainsRegex("-dev|g\\+\\+|gcc |cmake")));

  const auto installed = Dpkg({"-i", first});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  EXPECT_THAT(installed.out, HasSubstr("created the system account zelk"));
  const passwd* zelk = ::getpwnam("zelk");
  ASSERT_NE(zelk, nullptr);
  const uid_t uid = zelk->pw_uid;
  const gid_t gid = zelk->pw_gid;
  for (const char* group : {"zelk-operators", "zelk-uploaders"}) {
    EXPECT_NE(::getgrnam(group), nullptr) << group;
  }
  // Root's: the programs, the settings, the service manager's entries; the account's: what the
  // services write; the sharing folder the account's, written by the uploaders alone.
  EXPECT_EQ(StatOf("/opt/zelk/dravex").st_uid, 0u);
  EXPECT_EQ(StatOf("/etc/zelk/HKLM.reg").st_uid, 0u);
  EXPECT_EQ(StatOf("/etc/zelk/HKLM.reg").st_mode & 07777, 0640u);
  EXPECT_EQ(StatOf("/var/lib/zelk/services/dravexservice.service").st_uid, 0u);
  for (const char* folder : {"/var/log/zelk", "/var/lib/zelk/export", "/opt/zelk/Import"}) {
    EXPECT_EQ(StatOf(folder).st_uid, uid) << folder;
    EXPECT_EQ(StatOf(folder).st_mode & 07777, 0750u) << folder;
  }
  EXPECT_EQ(StatOf("/opt/zelk/Sharing").st_uid, uid);
  EXPECT_EQ(GroupOf("/opt/zelk/Sharing"), "zelk-uploaders");
  EXPECT_TRUE(fs::is_symlink("/usr/bin/zelk-sc"));

  // An account that delivers packages writes them, whatever its umask, and the service's account
  // reads them; it sees nothing else there, not another uploader's package, nor the settings. Any
  // other account writes nothing.
  for (const char* uploader : {kUploader, kOtherUploader}) {
    ASSERT_EQ(RunProgram({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell",
                          "/usr/sbin/nologin", "-G", "zelk-uploaders", uploader})
                  .status,
              0);
  }
  ASSERT_EQ(RunProgram({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell",
                        "/usr/sbin/nologin", kStranger})
                .status,
            0);
  const auto dropped =
      AsUser(kUploader, "umask 077; printf package >/opt/zelk/Sharing/delivery.part");
  EXPECT_EQ(dropped.status, 0) << dropped.err;
  EXPECT_EQ(AsUser("zelk", "cat /opt/zelk/Sharing/delivery.part").out, "package");
  EXPECT_NE(AsUser(kUploader, "ls /opt/zelk/Sharing").status, 0);
  EXPECT_NE(AsUser(kOtherUploader, "cat /opt/zelk/Sharing/delivery.part").status, 0);
  EXPECT_NE(AsUser(kOtherUploader, "printf other >/opt/zelk/Sharing/delivery.part").status, 0);
  EXPECT_NE(AsUser(kOtherUploader, "rm -f /opt/zelk/Sharing/delivery.part").status, 0);
  EXPECT_NE(AsUser(kUploader, "cat /etc/zelk/HKLM.reg").status, 0);
  EXPECT_NE(AsUser(kStranger, "printf x >/opt/zelk/Sharing/stranger.part").status, 0);
  EXPECT_NE(AsUser(kStranger, "cat /opt/zelk/Sharing/delivery.part").status, 0);

  // Root starts both; they run as the account and journal into its folder, for its group only.
  ASSERT_EQ(Reg("ServerNameWeb", db.ServerName()).status, 0);
  std::map<std::string, int> pids;
  for (const char* name : {"DravexService", "srvIntavo"}) {
    const auto started = Sc("start", name);
    ASSERT_EQ(started.status, 0) << name << ": " << started.out << started.err;
    pids[name] = PidOf(Sc("query", name).out);
    ASSERT_GT(pids[name], 0) << name;
    EXPECT_EQ(UidOf(pids[name]), uid) << name;
  }
  ASSERT_TRUE(WaitUntil([] {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator("/var/log/zelk")) n += entry.is_regular_file();
    return n >= 2;
  }));
  for (const auto& entry : fs::directory_iterator("/var/log/zelk")) {
    EXPECT_EQ(StatOf(entry.path()).st_uid, uid) << entry.path();
    EXPECT_EQ(StatOf(entry.path()).st_mode & 0027, 0u) << entry.path();
  }

  // The upgrade restarts both on the new programs and says so.
  const auto upgraded = Dpkg({"-i", second});
  ASSERT_EQ(upgraded.status, 0) << upgraded.out << upgraded.err;
  for (const auto& [name, old_pid] : pids) {
    EXPECT_THAT(upgraded.out, HasSubstr(name + " ran the earlier program: restarted on this one"));
    const auto query = Sc("query", name);
    EXPECT_THAT(query.out, HasSubstr("STATE : 4 ")) << name;
    const int pid = PidOf(query.out);
    EXPECT_NE(pid, old_pid) << name;
    EXPECT_EQ(UidOf(pid), uid) << name;
    const std::string program = name == "DravexService" ? "/opt/zelk/dravex" : "/opt/zelk/intavo";
    EXPECT_EQ(ExeOf(pid), program) << name;  // not "... (deleted)"
    pids[name] = pid;
  }

  // Root runs the installed import by hand: it runs as the account, with the account's
  // environment and nothing of root's shell, whose PGSSLMODE=require the test server (no TLS)
  // would refuse.
  ASSERT_EQ(Sc("stop", "srvIntavo").status, 0);
  std::atomic<bool> ended{false};
  ProgramResult by_hand;
  std::thread run([&] {
    auto env = kMachine;
    env["PGSSLMODE"] = "require";
    env["HOME"] = "/root";
    by_hand = RunProgram({"/opt/zelk/intavo"}, env);
    ended = true;
  });
  EXPECT_TRUE(WaitUntil([&] {
    return ended || Sc("query", "srvIntavo").out.find("STATE : 4 ") != std::string::npos;
  }));
  const int by_hand_pid = PidOf(Sc("query", "srvIntavo").out);
  EXPECT_GT(by_hand_pid, 0) << by_hand.err;
  EXPECT_EQ(UidOf(by_hand_pid), uid);
  if (by_hand_pid > 0) {
    EXPECT_EQ(Sc("stop", "srvIntavo").status, 0);
  }
  run.join();
  EXPECT_EQ(by_hand.status, 0) << by_hand.err;
  ASSERT_EQ(Sc("start", "srvIntavo").status, 0);
  pids["srvIntavo"] = PidOf(Sc("query", "srvIntavo").out);

  // The installed rotation, as the account: an old journal compressed, an expired one gone.
  const fs::path old_journal = fs::path("/var/log/zelk") / JournalName("Zelk Web Out", 1, 12, 2026);
  const fs::path expired = fs::path("/var/log/zelk") / JournalName("Zelk Web Out", 1, 1, 2026);
  for (const fs::path& journal : {old_journal, expired}) {
    Spit(journal, "[10:00:00.000] old\r\n");
    EXPECT_EQ(::chown(journal.c_str(), uid, gid), 0);
  }
  Age(old_journal, std::chrono::hours(3 * 24));
  Age(expired, std::chrono::hours(90 * 24));
  const auto rotated =
      fs::exists("/run/systemd/system")
          ? RunProgram({"/usr/bin/systemctl", "start", "zelk-journals.service"}, kMachine)
          : RunProgram({"/etc/cron.daily/zelk-journals"}, kMachine);
  EXPECT_EQ(rotated.status, 0) << rotated.err;
  EXPECT_FALSE(fs::exists(old_journal));
  EXPECT_EQ(StatOf(old_journal.string() + ".gz").st_uid, uid);
  EXPECT_FALSE(fs::exists(expired));

  // Remove: the services stopped and unregistered, the programs gone; the rest kept.
  const auto removed = Dpkg({"--remove", "zelk"});
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_THAT(removed.out, HasSubstr("stopped DravexService"));
  EXPECT_THAT(removed.out, HasSubstr("stopped srvIntavo"));
  for (const auto& [name, pid] : pids) EXPECT_EQ(ExeOf(pid), "") << name << " still runs";
  for (const char* gone :
       {"/opt/zelk/dravex", "/opt/zelk/zelk-sc", "/usr/bin/zelk-sc",
        "/var/lib/zelk/services/dravexservice.service", "/lib/systemd/system/dravex.service"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  }
  // The daily cron file is a configuration file: it stays until the purge, and does nothing
  // without the programs.
  for (const char* kept : {"/etc/zelk/HKLM.reg", "/var/log/zelk", "/opt/zelk/Sharing/delivery.part",
                           "/etc/cron.daily/zelk-journals"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_NE(::getpwnam("zelk"), nullptr);
  EXPECT_THAT(removed.out, HasSubstr("kept the account zelk"));

  // Purge: the settings, journals, packages, account and groups too; it says what it removed.
  const auto purged = Dpkg({"--purge", "zelk"});
  ASSERT_EQ(purged.status, 0) << purged.out << purged.err;
  for (const char* gone : {"/etc/zelk", "/var/log/zelk", "/var/lib/zelk", "/opt/zelk",
                           "/etc/cron.daily/zelk-journals"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  EXPECT_EQ(::getpwnam("zelk"), nullptr);
  EXPECT_EQ(::getgrnam("zelk-operators"), nullptr);
  EXPECT_EQ(::getgrnam("zelk-uploaders"), nullptr);
  EXPECT_THAT(purged.out, HasSubstr("removed the account zelk"));
  EXPECT_THAT(purged.out, HasSubstr("removed /opt/zelk/Sharing"));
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
