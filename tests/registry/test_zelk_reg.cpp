// zelk-reg, run as a program against a hive of the test's own.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.h"
#include "platform/registry/registry.h"

namespace zelk::reg {
namespace {

using test::ReadFile;
using test::RunResult;
using test::TempDir;
using test::WriteFile;
using test::ZelkReg;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kKey = "HKLM\\SOFTWARE\\Zelk\\DBServer";
const std::string kFullKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Zelk\\DBServer";
const std::string kOk = "The operation completed successfully.\n";

class ZelkRegTest : public ::testing::Test {
 protected:
  RunResult Run(const std::vector<std::string>& args) { return ZelkReg(args, hive_); }

  // The run failed the way zelk-reg fails: status 1, one "ERROR:" line, nothing on stdout.
  void ExpectError(const RunResult& r) {
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, StartsWith("ERROR: "));
    // find returns the first newline, so this holds only when the sole newline is the last
    // character: exactly one line. An empty err would also pass, since size()-1 wraps to npos, but
    // the StartsWith check above already fails it.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_EQ(r.out, "");
  }

  // dir_ is declared before hive_, so it is built first; hive_'s initializer needs the directory
  // path.
  TempDir dir_;
  std::string hive_ = dir_ / "HKLM.reg";
};

struct TypeCase {
  const char* type;
  std::string data;
  // For REG_DWORD this is hex with 0x and no padding; for REG_BINARY it is uppercase hex with no
  // separators.
  std::string shown;      // DATA as query prints it
  std::string file_line;  // the value's line in the hive
  std::function<void(const Registry&)> check;
};

TEST_F(ZelkRegTest, AddAndQueryEveryType) {
  // Worked numbers: "-2" is stored as the 32-bit pattern fffffffe. "4294967295" is stored as
  // ffffffff and reads back as -1, so ReadInteger is read as a signed 32-bit value. Binary input
  // "00ff10Ab" becomes lowercase comma-separated bytes in the file and uppercase in query output.
  const std::vector<TypeCase> cases = {
      {"REG_SZ", "Привет \"мир\" C:\\x\\", "Привет \"мир\" C:\\x\\",
       "\"Value\"=\"Привет \\\"мир\\\" C:\\\\x\\\\\"",
       [](const Registry& r) { EXPECT_EQ(r.ReadString("Value"), "Привет \"мир\" C:\\x\\"); }},
      {"REG_SZ", "", "", "\"Value\"=\"\"",
       [](const Registry& r) { EXPECT_EQ(r.ReadString("Value"), ""); }},
      {"REG_EXPAND_SZ", "%TEMP%\\z", "%TEMP%\\z",
       "\"Value\"=hex(2):25,00,54,00,45,00,4d,00,50,00,25,00,5c,00,7a,00,00,00",
       [](const Registry& r) {
         // REG_EXPAND_SZ is written as hex(2), two bytes per character plus a closing 00,00 pair.
         // ReadString still returns the plain text.
         EXPECT_EQ(r.GetDataType("Value"), ValueType::ExpandSz);
         EXPECT_EQ(r.ReadString("Value"), "%TEMP%\\z");
       }},
      {"REG_DWORD", "42", "0x2a", "\"Value\"=dword:0000002a",
       [](const Registry& r) { EXPECT_EQ(r.ReadInteger("Value"), 42); }},
      {"REG_DWORD", "0xFFFFFFFF", "0xffffffff", "\"Value\"=dword:ffffffff",
       [](const Registry& r) { EXPECT_EQ(r.ReadInteger("Value"), -1); }},
      {"REG_DWORD", "-2", "0xfffffffe", "\"Value\"=dword:fffffffe",
       [](const Registry& r) { EXPECT_EQ(r.ReadInteger("Value"), -2); }},
      {"REG_DWORD", "4294967295", "0xffffffff", "\"Value\"=dword:ffffffff",
       [](const Registry& r) { EXPECT_EQ(r.ReadInteger("Value"), -1); }},
      {"REG_BINARY", "00ff10Ab", "00FF10AB", "\"Value\"=hex:00,ff,10,ab",
       [](const Registry& r) {
         // The explicit length of 4 keeps the leading NUL byte, which a plain C string would cut
         // off.
         EXPECT_EQ(r.ReadBinaryData("Value"), std::string("\x00\xff\x10\xab", 4));
       }},
      {"REG_BINARY", "", "",
       "\"Value\"=hex:", [](const Registry& r) { EXPECT_EQ(r.ReadBinaryData("Value"), ""); }},
  };
  // Every case rewrites the same value with /f, so the hive holds one "Value" line at a time. The
  // trailing "\n" stops a longer line from matching.
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.data);
    const RunResult add = Run({"add", kKey, "/v", "Value", "/t", c.type, "/d", c.data, "/f"});
    ASSERT_EQ(add.status, 0) << add.err;
    EXPECT_EQ(add.out, kOk);
    EXPECT_THAT(ReadFile(hive_), HasSubstr(c.file_line + "\n"));

    // The lowercase name still finds "Value", and the output shows the name as it was stored.
    const RunResult query = Run({"query", kKey, "/v", "value"});
    ASSERT_EQ(query.status, 0) << query.err;
    EXPECT_EQ(query.out, "\n" + kFullKey + "\n    Value    " + c.type + "    " + c.shown + "\n\n");

    // The library opens the key by its path under the root, without the HKLM prefix.
    Registry r(Access::Read, hive_);
    ASSERT_TRUE(r.OpenKey("SOFTWARE\\Zelk\\DBServer", false));
    EXPECT_STREQ(TypeName(r.GetDataType("Value")), c.type);
    c.check(r);
  }
}

TEST_F(ZelkRegTest, QueryListsValuesThenSubkeys) {
  // These cover both root spellings, /ve for the default value, and an add without /f, which must
  // not prompt.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"add", kKey + "\\Web_Schedule", "/f"},
           {"add", kKey + "\\SMTP\\Web"},
           {"add", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Zelk\\DBServer", "/v", "ShemaWeb", "/d", "ZELK"},
           {"add", kKey, "/v", "IntervalWeb", "/t", "REG_DWORD", "/d", "0x5"},
           {"add", kKey, "/ve", "/d", "default"},
       }) {
    const RunResult r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The key path is matched case-insensitively, while the output uses the stored spelling.
  const RunResult q = Run({"query", "hklm\\software\\zelk\\dbserver"});
  ASSERT_EQ(q.status, 0) << q.err;
  // Values come in the order they were added, with (Default) last here because it was added last.
  // Subkeys are listed sorted (SMTP before Web_Schedule, though added later), and only direct
  // children appear: SMTP\Web is absent.
  EXPECT_EQ(q.out, "\n" + kFullKey + "\n" +
                       "    ShemaWeb    REG_SZ    ZELK\n"
                       "    IntervalWeb    REG_DWORD    0x5\n"
                       "    (Default)    REG_SZ    default\n"
                       "\n" +
                       kFullKey + "\\SMTP\n" + kFullKey + "\\Web_Schedule\n");

  const RunResult root = Run({"query", "HKLM"});
  ASSERT_EQ(root.status, 0) << root.err;
  // HKLM holds no values, so the blank line follows the header directly, then its one subkey.
  EXPECT_EQ(root.out, "\nHKEY_LOCAL_MACHINE\n\nHKEY_LOCAL_MACHINE\\SOFTWARE\n");

  const RunResult def = Run({"query", kKey, "/ve"});
  ASSERT_EQ(def.status, 0) << def.err;
  EXPECT_THAT(def.out, HasSubstr("    (Default)    REG_SZ    default\n"));
}

TEST_F(ZelkRegTest, DeleteValueAndKey) {
  ASSERT_EQ(Run({"add", kKey, "/v", "A", "/d", "a"}).status, 0);
  ASSERT_EQ(Run({"add", kKey, "/v", "B", "/d", "b"}).status, 0);
  ASSERT_EQ(Run({"add", kKey + "\\Sub\\Deeper", "/f"}).status, 0);

  // Lowercase "a" removes value "A", and B survives.
  const RunResult del = Run({"delete", kKey, "/v", "a", "/f"});
  ASSERT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(del.out, kOk);
  ExpectError(Run({"query", kKey, "/v", "A"}));
  EXPECT_EQ(Run({"query", kKey, "/v", "B"}).status, 0);

  // Deleting "SUB" removes Sub and its child Deeper, so the hive file keeps no trace of the name.
  ASSERT_EQ(Run({"delete", kKey + "\\SUB", "/f"}).status, 0);
  ExpectError(Run({"query", kKey + "\\Sub\\Deeper"}));
  EXPECT_THAT(ReadFile(hive_), Not(HasSubstr("Sub")));

  // Without /f the delete still goes ahead; nothing reads an answer from the user.
  ASSERT_EQ(Run({"delete", "HKLM\\SOFTWARE"}).status, 0);  // no /f: no prompt either
  ExpectError(Run({"query", kKey}));
}

// Exit 1 means the named key or value is absent, while exit 2 means the command line itself was
// rejected.
TEST_F(ZelkRegTest, BadInputAndMissingThingsExitWithOneErrorLine) {
  ASSERT_EQ(Run({"add", kKey, "/v", "Keep", "/d", "kept"}).status, 0);
  const std::string before = ReadFile(hive_);
  // What is not there: status 1 and one error line.
  const std::vector<std::vector<std::string>> missing = {
      {"query", kKey + "\\Missing"},
      {"query", kKey, "/v", "Missing"},
      {"delete", kKey + "\\Missing", "/f"},
      {"delete", kKey, "/v", "Missing", "/f"},
      {"delete", "HKLM", "/f"},
  };
  // A wrong command line: status 2, the error line and then the usage, on standard error.
  const std::vector<std::vector<std::string>> wrong = {
      {},
      {"add"},
      {"frob", kKey},
      {"add", "HKCU\\Software", "/f"},
      {"add", "SOFTWARE\\Zelk", "/f"},
      {"add", kKey, "/v"},
      {"add", kKey, "/v", "X", "/v", "Y"},
      {"add", kKey, "/t", "REG_SZ", "/d", "no name"},
      {"add", kKey, "/v", "X", "/t", "REG_QWORD", "/d", "1"},
      {"add", kKey, "/v", "X", "/t", "REG_DWORD", "/d", "abc"},
      {"add", kKey, "/v", "X", "/t", "REG_DWORD", "/d", "4294967296"},
      {"add", kKey, "/v", "X", "/t", "REG_DWORD", "/d", "-2147483649"},
      {"add", kKey, "/v", "X", "/t", "REG_DWORD", "/d", "0x"},
      {"add", kKey, "/v", "X", "/t", "REG_BINARY", "/d", "0g"},
      {"add", kKey, "/v", "X", "/t", "REG_BINARY", "/d", "012"},
      {"query", kKey, "/d", "x"},
      {"add", kKey, "/v", "X", "/s"},
  };
  // This joins the arguments with spaces so a failing case names its command line in the trace.
  auto trace = [](const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& a : args) line += a + " ";
    return line;
  };
  for (const auto& args : missing) {
    SCOPED_TRACE(trace(args));
    ExpectError(Run(args));
  }
  for (const auto& args : wrong) {
    SCOPED_TRACE(trace(args));
    const RunResult r = Run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, StartsWith("ERROR: "));
    EXPECT_THAT(r.err, HasSubstr("\nUsage:\n"));
    EXPECT_EQ(r.out, "");
  }
  // No failing run may touch the hive: the file stays byte-for-byte what it was.
  EXPECT_EQ(ReadFile(hive_), before);
}

TEST_F(ZelkRegTest, UnwritableHiveFailsTheWriteButStillReads) {
  const std::string blocker = dir_ / "blocker";
  // A plain file sits where the hive's parent folder would be, so the hive path can never be
  // created.
  WriteFile(blocker, "a file where a folder should be");
  const RunResult add =
      ZelkReg({"add", kKey, "/v", "X", "/d", "x", "/f"}, blocker + "/HKLM.reg", dir_.path());
  EXPECT_EQ(add.status, 1);
  EXPECT_THAT(add.err, StartsWith("ERROR: Access is denied"));
  EXPECT_THAT(add.err, HasSubstr(blocker + "/HKLM.reg"));
  // Reading a hive that cannot exist still succeeds, giving an empty tree.
  EXPECT_EQ(ZelkReg({"query", "HKLM"}, blocker + "/HKLM.reg", dir_.path()).status, 0);
}

TEST_F(ZelkRegTest, BrokenHiveIsReportedWithItsLineAndLeftAlone) {
  const std::string broken =
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"x\"=dword:zz\n";
  WriteFile(hive_, broken);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"query", "HKLM\\SOFTWARE"},
           {"add", kKey, "/v", "X", "/d", "x", "/f"},
           {"delete", "HKLM\\SOFTWARE", "/f"},
       }) {
    const RunResult r = Run(args);
    ExpectError(r);
    EXPECT_THAT(r.err, HasSubstr(hive_ + ": line 4:"));
  }
  EXPECT_EQ(ReadFile(hive_), broken);
}

// A hive that zelk-reg writes under the usual umask holds scrambled passwords that another user
// must not read back.
TEST_F(ZelkRegTest, HiveWrittenUnderTheUsualUmaskIsNotReadableByOthers) {
  // Under umask 022 a plain create would give 0644, so the expected 0600 shows the tool narrows
  // the mode itself.
  const mode_t old_mask = ::umask(022);
  const RunResult add =
      Run({"add", kKey + "\\SMTP\\Web", "/v", "SMTPPass", "/t", "REG_BINARY", "/d", "1c2e", "/f"});
  ::umask(old_mask);
  // The old umask is restored before any ASSERT can return early, so later tests do not inherit
  // 022.
  ASSERT_EQ(add.status, 0) << add.err;
  struct stat st {};
  ASSERT_EQ(::stat(hive_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Only root can switch to another user; for anyone else the test ends after the mode check.
  if (::geteuid() != 0) return;
  // As another user (nobody): the folder lets it in, the file does not.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is set before the user, because after dropping the user id the group can no longer
    // change. Status 2 reports that the switch failed. _exit skips the test framework's exit
    // handlers in the child.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::open(hive_.c_str(), O_RDONLY);
    ::_exit(fd < 0 && errno == EACCES ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The child returns 0 only if its open failed with EACCES.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "nobody could read the hive";
}

TEST_F(ZelkRegTest, HelpTellsThereIsNoPrompt) {
  const RunResult r = Run({"/?"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("zelk-reg add KEY"));
  EXPECT_THAT(r.out, HasSubstr("never asks"));
}

}  // namespace
}  // namespace zelk::reg
