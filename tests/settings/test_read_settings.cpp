/*
 * Tests ReadSettings(side, settings) against a temporary hive. Missing keys and values give
 * defaults, and the mail fields are filled only when their subkeys exist. Stored values are read
 * with their registry types, and a legacy clear SMTPPass is rewritten as a scrambled binary value.
 * Other cases cover the export folder's slash, the side argument choosing Web (1) or OC (0) mail
 * keys, a wrongly typed value throwing partway, reads during concurrent saves, and a read-only
 * hive. Log output is caught by a RecordingSink that the fixture installs in the global LogSink.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../support/savestorm.h"
#include "common/OraUtilsUnit_Settings.h"
#include "common/settings.h"
#include "common/uZelkCrypto.h"
#include "common/uZelkExport_Constants.h"
#include "platform/registry/registry.h"
#include "temp_hive.h"

namespace zelk {
namespace {

// Keeps every line that ReadSettings logs through LogSink, in order.
struct RecordingSink : TLogSinkBase {
  void Log(const std::string& text) override { lines.push_back(text); }
  std::vector<std::string> lines;
};

// Each test starts from the state of a freshly started program.
class ReadSettingsTest : public ::testing::Test {
 protected:
  // LogSink points at this fixture's sink_ only for the test's life; the destructor clears it so
  // no later logging reaches a destroyed sink.
  ReadSettingsTest() { LogSink = &sink_; }
  ~ReadSettingsTest() override { LogSink = nullptr; }

  test::TempHive hive_;
  RecordingSink sink_;
  // The service's settings, as a freshly started service holds them before its first reading.
  TDravexSettings settings_;
};

// The values a read yields when DBServerKey holds nothing. The export and OC import folders fall
// back to the module folder, which ends with "/".
void ExpectSharedDefaults(const TDravexSettings& settings) {
  EXPECT_EQ(settings.ServerNameWeb, "host=127.0.0.1 port=5432 dbname=web");
  EXPECT_EQ(settings.ShemaWeb, "ZELK");
  EXPECT_EQ(settings.OraHomeWeb, 0);
  EXPECT_EQ(settings.WebDBLogin, "VANTRIMQUOSHEL");
  EXPECT_EQ(settings.WebDBPass, "VANTRIMQUOSHEL");
  EXPECT_EQ(settings.HttpSecureKey, "GLIDORAFUMEK");
  EXPECT_EQ(settings.FolderOutWeb, "");  // the journal then goes to the program's folder
  EXPECT_EQ(settings.FolderInWeb, "");
  EXPECT_EQ(settings.FolderWebExport, GetModuleFolder());
  EXPECT_EQ(settings.CFolderOCImport, GetModuleFolder());
  EXPECT_EQ(settings.IntervalWeb, 5);
  EXPECT_EQ(settings.IntervalWebInSrvc, 300);
  EXPECT_EQ(settings.UrgentRepeatTime, 60);
  EXPECT_EQ(settings.UrgentRepeatTimeHMS, 0);
  EXPECT_EQ(settings.TimeOutCountWeb, 3);
  EXPECT_EQ(settings.TimeOutIntervalWeb, 90);
  EXPECT_EQ(settings.TypeChange, 0);
  EXPECT_EQ(settings.WebOutFiles, 0);
  EXPECT_FALSE(settings.WebExtendedLogs);
  EXPECT_TRUE(settings.GenerateLogin);
  EXPECT_TRUE(settings.GenerateLoginForFirm);
  EXPECT_FALSE(settings.CardGrNumToLogin);
  EXPECT_FALSE(settings.CardGrNumToLoginFirm);
  EXPECT_FALSE(settings.CheckTrnExists);
  EXPECT_EQ(settings.PasswordIsLogin, 0);
}

// Without the SMTP and POP3 subkeys, ReadSettings leaves the mail fields as a default-constructed
// TDravexSettings holds them.
void ExpectNoMailSettings(const TDravexSettings& settings) {
  EXPECT_EQ(settings.SMTPPort, 0);  // not 25: the subkey is missing
  EXPECT_EQ(settings.SMTPServer, "");
  EXPECT_EQ(settings.SMTPLogin, "");
  EXPECT_EQ(settings.OutMailSubjectConst, "");
  EXPECT_EQ(settings.InMailSubjectConst, "");
  EXPECT_EQ(settings.POP3Port, 0);
}

TEST_F(ReadSettingsTest, EmptyRegistryGivesEveryDefault) {
  ReadSettings(1, settings_);
  ExpectSharedDefaults(settings_);
  ExpectNoMailSettings(settings_);
  // On an empty registry the only journal line is the initialization notice.
  EXPECT_EQ(sink_.lines, std::vector<std::string>{"Zelk Web initialization..."});
}

TEST_F(ReadSettingsTest, SettingsKeyWithoutValuesGivesEveryDefault) {
  hive_.Open(DBServerKey);
  ReadSettings(1, settings_);
  ExpectSharedDefaults(settings_);
  ExpectNoMailSettings(settings_);
}

// Only the SMTP subkey exists, so the SMTP defaults and both subjects are set while POP3Port stays
// 0. The second read on the same object, after POP3WebKey is created, then gives POP3Port 110.
TEST_F(ReadSettingsTest, EmptyMailKeysGiveTheMailDefaults) {
  hive_.Open(SMTPWebKey);
  ReadSettings(1, settings_);
  EXPECT_EQ(settings_.SMTPPort, 25);
  EXPECT_EQ(settings_.SMTPUseAuthentication, 0);
  EXPECT_EQ(settings_.OutMailSubjectConst, "ZelkWebData");
  EXPECT_EQ(settings_.InMailSubjectConst, "ZelkOCData");  // its own key is missing: the default
  EXPECT_EQ(settings_.POP3Port, 0);

  hive_.Open(POP3WebKey);
  ReadSettings(1, settings_);
  EXPECT_EQ(settings_.POP3Port, 110);
}

// InMailSubjectConst is stored under the POP3 key, yet it is read only once the SMTP key exists
// too; until then both subjects stay empty.
TEST_F(ReadSettingsTest, SubjectsNeedTheSmtpKey) {
  hive_.Open(POP3WebKey)->WriteString("InMailSubjectConst", "Other");
  ReadSettings(1, settings_);
  EXPECT_EQ(settings_.POP3Port, 110);
  EXPECT_EQ(settings_.InMailSubjectConst, "");
  EXPECT_EQ(settings_.OutMailSubjectConst, "");

  hive_.Open(SMTPWebKey)->WriteString("OutMailSubjectConst", "OtherOut");
  ReadSettings(1, settings_);
  EXPECT_EQ(settings_.InMailSubjectConst, "Other");
  EXPECT_EQ(settings_.OutMailSubjectConst, "OtherOut");
}

// A start during 50 saves of the applet reads one version of the settings: the settings key and
// the mailbox of the same save.
TEST_F(ReadSettingsTest, AStartDuringSavesReadsOneVersion) {
  hive_.Open(DBServerKey)->WriteString("ShemaWeb", "OLD");
  hive_.Open(POP3WebKey)->WriteInteger("POP3Port", 110);
  // SaveStorm runs 50 saves on the hive file. Each start in the lambda reads into a fresh
  // TDravexSettings and returns one value from the settings key and one from the mailbox key, for
  // comparison with "OLD" and 110.
  test::SaveStorm storm(hive_.path(), 50);
  const int starts = test::StartsDuringStorm(
      storm,
      [] {
        TDravexSettings started;
        ReadSettings(1, started);
        return std::pair<std::string, std::int32_t>(started.ShemaWeb, started.POP3Port);
      },
      "OLD", 110);
  // The storm must end with status 0, and at least one start must have run during it.
  EXPECT_EQ(storm.Wait(), 0);
  EXPECT_GT(starts, 0);
}

TEST_F(ReadSettingsTest, StoredValues) {
  {
    auto r = hive_.Open(DBServerKey);
    r->WriteString("ServerNameWeb", "host=db.example port=5433 dbname=web");
    // ShemaWeb is accepted as an expandable string as well as a plain one.
    r->WriteExpandString("ShemaWeb", "WEB");
    r->WriteInteger("IntervalWeb", 10);
    // The stored 258 reads back as 2, not 258.
    r->WriteInteger("UrgentRepeatTimeHMS", 258);
    r->WriteInteger("UrgentRepeatTime", 2);
    r->WriteInteger("WebExtendedLogs", 1);
    // GenerateLoginForFirm is not stored, yet it reads false once GenerateLogin is 0, although its
    // default is true.
    r->WriteInteger("GenerateLogin", 0);
    r->WriteInteger("TimeOutCountWeb", 10);
    r->WriteString("FolderOutWeb", "/var/log/zelk");
    // WriteSecret stores the value scrambled. WebDBPass is not written, so it keeps its default.
    WriteSecret(*r, SettingId::WebDBLogin, "web_user");
    WriteSecret(*r, SettingId::HttpSecureKey, "s3cret");
  }
  {
    auto smtp = hive_.Open(SMTPWebKey);
    smtp->WriteInteger("SMTPUseAuthentication", 1);
    smtp->WriteInteger("SMTPPort", 2525);
    smtp->WriteString("SMTPServer", "mail.example");
    smtp->WriteString("SMTPSender", "zelk@example");
    WriteSecret(*smtp, SettingId::SMTPLogin, "smtp-user");
    // A clear-text password is still read as is.
    smtp->WriteString("SMTPPass", "legacy-clear");  // legacy text value
  }
  {
    auto pop3 = hive_.Open(POP3WebKey);
    pop3->WriteString("POP3Server", "pop.example");
    // A non-ASCII secret must survive scrambling and reading unchanged.
    WriteSecret(*pop3, SettingId::POP3Pass, "ящик");
  }
  ReadSettings(1, settings_);
  EXPECT_EQ(settings_.ServerNameWeb, "host=db.example port=5433 dbname=web");
  EXPECT_EQ(settings_.ShemaWeb, "WEB");
  EXPECT_EQ(settings_.IntervalWeb, 10);
  EXPECT_EQ(settings_.UrgentRepeatTimeHMS, 2);
  EXPECT_EQ(settings_.UrgentRepeatTime, 2);
  EXPECT_TRUE(settings_.WebExtendedLogs);
  EXPECT_FALSE(settings_.GenerateLogin);
  EXPECT_FALSE(settings_.GenerateLoginForFirm);
  EXPECT_EQ(settings_.TimeOutCountWeb, 10);
  EXPECT_EQ(settings_.FolderOutWeb, "/var/log/zelk");
  EXPECT_EQ(settings_.WebDBLogin, "web_user");
  EXPECT_EQ(settings_.WebDBPass, "VANTRIMQUOSHEL");
  EXPECT_EQ(settings_.HttpSecureKey, "s3cret");
  EXPECT_EQ(settings_.SMTPUseAuthentication, 1);
  EXPECT_EQ(settings_.SMTPPort, 2525);
  EXPECT_EQ(settings_.SMTPServer, "mail.example");
  EXPECT_EQ(settings_.SMTPSender, "zelk@example");
  EXPECT_EQ(settings_.SMTPLogin, "smtp-user");
  EXPECT_EQ(settings_.SMTPPass, "legacy-clear");
  EXPECT_EQ(settings_.POP3Server, "pop.example");
  // POP3Login is absent under an existing POP3 key, so it reads empty.
  EXPECT_EQ(settings_.POP3Login, "");
  EXPECT_EQ(settings_.POP3Pass, "ящик");

  reg::Registry after(reg::Access::Read, hive_.path());
  ASSERT_TRUE(after.OpenKeyReadOnly(std::string(SMTPWebKey)));
  EXPECT_EQ(after.GetDataType("SMTPPass"), reg::ValueType::Binary);
  // After the read, SMTPPass has been rewritten as a binary value holding XorScramble2 of the
  // clear text.
  EXPECT_EQ(ReadBinaryString(after, "SMTPPass"), XorScramble2("legacy-clear"));
}

// A slash is always appended: "/exp" gives "/exp/" and "/exp/" gives "/exp//". An empty value
// gives the module folder, which already ends with "/".
TEST_F(ReadSettingsTest, ExportFolderAlwaysGetsASlash) {
  struct Case {
    std::string stored;
    std::string expected;
  };
  const Case cases[] = {
      {"/exp", "/exp/"},
      {"/exp/", "/exp//"},
      {"", GetModuleFolder()},
  };
  for (const Case& c : cases) {
    hive_.Open(DBServerKey)->WriteString("FolderWebExport", c.stored);
    ReadSettings(1, settings_);
    EXPECT_EQ(settings_.FolderWebExport, c.expected) << c.stored;
  }
}

// Side 0 reads the OC mail keys and side 1 the Web ones, from the same hive.
TEST_F(ReadSettingsTest, OtherSideReadsItsOwnMailKeys) {
  hive_.Open(SMTPWebKey)->WriteString("SMTPServer", "web.example");
  hive_.Open(MailKey("SMTP", "OC"))->WriteString("SMTPServer", "oc.example");
  ReadSettings(0, settings_);
  EXPECT_EQ(settings_.SMTPServer, "oc.example");
  ReadSettings(1, settings_);
  EXPECT_EQ(settings_.SMTPServer, "web.example");
}

// IntervalWeb is stored as a string where an integer is expected. The read throws after ShemaWeb
// was assigned but before UrgentRepeatTime, which keeps its marker 12345, and before anything is
// logged.
TEST_F(ReadSettingsTest, WrongTypeRaisesAndStopsThere) {
  {
    auto r = hive_.Open(DBServerKey);
    r->WriteString("ShemaWeb", "WEB");
    r->WriteString("IntervalWeb", "5");  // read after ShemaWeb, before UrgentRepeatTime
  }
  settings_.UrgentRepeatTime = 12345;
  EXPECT_THROW(ReadSettings(1, settings_), reg::RegistryError);
  EXPECT_EQ(settings_.ShemaWeb, "WEB");
  EXPECT_EQ(settings_.UrgentRepeatTime, 12345);
  EXPECT_TRUE(sink_.lines.empty());
}

TEST_F(ReadSettingsTest, WrongTypedMailSecretRaises) {
  // A secret stored as an integer is a type error, not an empty value.
  hive_.Open(POP3WebKey)->WriteInteger("POP3Login", 1);
  EXPECT_THROW(ReadSettings(1, settings_), reg::RegistryError);
}

// The stored values, including a clear SMTPLogin, must still be read when neither the hive file
// nor its folder can be written.
TEST_F(ReadSettingsTest, ReadOnlyHiveStillGivesTheStoredSettings) {
  {
    auto r = hive_.Open(DBServerKey);
    r->WriteString("ShemaWeb", "WEB");
    hive_.Open(SMTPWebKey)->WriteString("SMTPLogin", "clear");
  }
  namespace fs = std::filesystem;
  const auto read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  const auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  fs::permissions(hive_.path(), read_only);
  // The folder keeps its exec bits so the file inside can still be opened.
  fs::permissions(hive_.dir(), read_only | exec);
  // File modes do not bind root: read as an ordinary user in a child process.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit code 3 means root could not give up its user id; any exception from ReadSettings gives
    // 4, and wrong values give 5.
    if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
    try {
      // settings_ here is the child's copy after fork, so the result reaches the parent only
      // through the exit status.
      ReadSettings(1, settings_);
    } catch (...) {
      _exit(4);
    }
    _exit(settings_.ShemaWeb == "WEB" && settings_.SMTPLogin == "clear" ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "3: cannot drop root, 4: ReadSettings raised, 5: wrong values";
}

}  // namespace
}  // namespace zelk
