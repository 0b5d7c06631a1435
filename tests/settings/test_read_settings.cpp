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

struct RecordingSink : TLogSinkBase {
  void Log(const std::string& text) override { lines.push_back(text); }
  std::vector<std::string> lines;
};

// Each test starts from the state of a freshly started program.
class ReadSettingsTest : public ::testing::Test {
 protected:
  ReadSettingsTest() {
    ServerNameWeb = ShemaWeb = WebDBLogin = WebDBPass = HttpSecureKey = "";
    FolderOutWeb = FolderInWeb = FolderOCInSrvc = FolderWebExport = CFolderOCImport = "";
    OraHomeWeb = WebOutFiles = WebInFiles = TypeChange = IntervalWeb = IntervalWebInSrvc = 0;
    CIntervalOCInSrvc = UrgentRepeatTime = TimeOutIntervalWeb = TimeOutCountWeb = 0;
    TimeOutInterval = TimeOutCount = PasswordIsLogin = 0;
    UrgentRepeatTimeHMS = 0;
    WebExtendedLogs = OCExtendedLogs = GenerateLogin = CardGrNumToLogin = false;
    GenerateLoginForFirm = CardGrNumToLoginFirm = CheckTrnExists = false;
    SMTPUseAuthentication = SMTPPort = POP3Port = 0;
    SMTPServer = SMTPLogin = SMTPPass = SMTPSender = SMTPGet = "";
    POP3Server = POP3Login = POP3Pass = POP3Get = "";
    OutMailSubjectConst = InMailSubjectConst = "";
    LogSink = &sink_;
  }
  ~ReadSettingsTest() override { LogSink = nullptr; }

  test::TempHive hive_;
  RecordingSink sink_;
};

void ExpectSharedDefaults() {
  EXPECT_EQ(ServerNameWeb, "host=127.0.0.1 port=5432 dbname=web");
  EXPECT_EQ(ShemaWeb, "ZELK");
  EXPECT_EQ(OraHomeWeb, 0);
  EXPECT_EQ(WebDBLogin, "VANTRIMQUOSHEL");
  EXPECT_EQ(WebDBPass, "VANTRIMQUOSHEL");
  EXPECT_EQ(HttpSecureKey, "GLIDORAFUMEK");
  EXPECT_EQ(FolderOutWeb, "");  // the journal then goes to the program's folder
  EXPECT_EQ(FolderInWeb, "");
  EXPECT_EQ(FolderWebExport, GetModuleFolder());
  EXPECT_EQ(CFolderOCImport, GetModuleFolder());
  EXPECT_EQ(IntervalWeb, 5);
  EXPECT_EQ(IntervalWebInSrvc, 300);
  EXPECT_EQ(UrgentRepeatTime, 60);
  EXPECT_EQ(UrgentRepeatTimeHMS, 0);
  EXPECT_EQ(TimeOutCountWeb, 3);
  EXPECT_EQ(TimeOutIntervalWeb, 90);
  EXPECT_EQ(TypeChange, 0);
  EXPECT_EQ(WebOutFiles, 0);
  EXPECT_FALSE(WebExtendedLogs);
  EXPECT_TRUE(GenerateLogin);
  EXPECT_TRUE(GenerateLoginForFirm);
  EXPECT_FALSE(CardGrNumToLogin);
  EXPECT_FALSE(CardGrNumToLoginFirm);
  EXPECT_FALSE(CheckTrnExists);
  EXPECT_EQ(PasswordIsLogin, 0);
}

void ExpectNoMailSettings() {
  EXPECT_EQ(SMTPPort, 0);  // not 25: the subkey is missing
  EXPECT_EQ(SMTPServer, "");
  EXPECT_EQ(SMTPLogin, "");
  EXPECT_EQ(OutMailSubjectConst, "");
  EXPECT_EQ(InMailSubjectConst, "");
  EXPECT_EQ(POP3Port, 0);
}

TEST_F(ReadSettingsTest, EmptyRegistryGivesEveryDefault) {
  ReadSettings(1);
  ExpectSharedDefaults();
  ExpectNoMailSettings();
  EXPECT_EQ(sink_.lines, std::vector<std::string>{"Zelk Web initialization..."});
}

TEST_F(ReadSettingsTest, SettingsKeyWithoutValuesGivesEveryDefault) {
  hive_.Open(DBServerKey);
  ReadSettings(1);
  ExpectSharedDefaults();
  ExpectNoMailSettings();
}

TEST_F(ReadSettingsTest, EmptyMailKeysGiveTheMailDefaults) {
  hive_.Open(SMTPWebKey);
  ReadSettings(1);
  EXPECT_EQ(SMTPPort, 25);
  EXPECT_EQ(SMTPUseAuthentication, 0);
  EXPECT_EQ(OutMailSubjectConst, "ZelkWebData");
  EXPECT_EQ(InMailSubjectConst, "ZelkOCData");  // its own key is missing: the default
  EXPECT_EQ(POP3Port, 0);

  hive_.Open(POP3WebKey);
  ReadSettings(1);
  EXPECT_EQ(POP3Port, 110);
}

TEST_F(ReadSettingsTest, SubjectsNeedTheSmtpKey) {
  hive_.Open(POP3WebKey)->WriteString("InMailSubjectConst", "Other");
  ReadSettings(1);
  EXPECT_EQ(POP3Port, 110);
  EXPECT_EQ(InMailSubjectConst, "");
  EXPECT_EQ(OutMailSubjectConst, "");

  hive_.Open(SMTPWebKey)->WriteString("OutMailSubjectConst", "OtherOut");
  ReadSettings(1);
  EXPECT_EQ(InMailSubjectConst, "Other");
  EXPECT_EQ(OutMailSubjectConst, "OtherOut");
}

// A start during 50 saves of the applet reads one version of the settings: the settings key and
// the mailbox of the same save.
TEST_F(ReadSettingsTest, AStartDuringSavesReadsOneVersion) {
  hive_.Open(DBServerKey)->WriteString("ShemaWeb", "OLD");
  hive_.Open(POP3WebKey)->WriteInteger("POP3Port", 110);
  test::SaveStorm storm(hive_.path(), 50);
  const int starts = test::StartsDuringStorm(
      storm,
      [] {
        ReadSettings(1);
        return std::pair<std::string, std::int32_t>(ShemaWeb, POP3Port);
      },
      "OLD", 110);
  EXPECT_EQ(storm.Wait(), 0);
  EXPECT_GT(starts, 0);
}

TEST_F(ReadSettingsTest, StoredValues) {
  {
    auto r = hive_.Open(DBServerKey);
    r->WriteString("ServerNameWeb", "host=db.example port=5433 dbname=web");
    r->WriteExpandString("ShemaWeb", "WEB");
    r->WriteInteger("IntervalWeb", 10);
    r->WriteInteger("UrgentRepeatTimeHMS", 258);
    r->WriteInteger("UrgentRepeatTime", 2);
    r->WriteInteger("WebExtendedLogs", 1);
    r->WriteInteger("GenerateLogin", 0);
    r->WriteInteger("TimeOutCountWeb", 10);
    r->WriteString("FolderOutWeb", "/var/log/zelk");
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
    smtp->WriteString("SMTPPass", "legacy-clear");  // legacy text value
  }
  {
    auto pop3 = hive_.Open(POP3WebKey);
    pop3->WriteString("POP3Server", "pop.example");
    WriteSecret(*pop3, SettingId::POP3Pass, "ящик");
  }
  ReadSettings(1);
  EXPECT_EQ(ServerNameWeb, "host=db.example port=5433 dbname=web");
  EXPECT_EQ(ShemaWeb, "WEB");
  EXPECT_EQ(IntervalWeb, 10);
  EXPECT_EQ(UrgentRepeatTimeHMS, 2);
  EXPECT_EQ(UrgentRepeatTime, 2);
  EXPECT_TRUE(WebExtendedLogs);
  EXPECT_FALSE(GenerateLogin);
  EXPECT_FALSE(GenerateLoginForFirm);
  EXPECT_EQ(TimeOutCountWeb, 10);
  EXPECT_EQ(FolderOutWeb, "/var/log/zelk");
  EXPECT_EQ(WebDBLogin, "web_user");
  EXPECT_EQ(WebDBPass, "VANTRIMQUOSHEL");
  EXPECT_EQ(HttpSecureKey, "s3cret");
  EXPECT_EQ(SMTPUseAuthentication, 1);
  EXPECT_EQ(SMTPPort, 2525);
  EXPECT_EQ(SMTPServer, "mail.example");
  EXPECT_EQ(SMTPSender, "zelk@example");
  EXPECT_EQ(SMTPLogin, "smtp-user");
  EXPECT_EQ(SMTPPass, "legacy-clear");
  EXPECT_EQ(POP3Server, "pop.example");
  EXPECT_EQ(POP3Login, "");
  EXPECT_EQ(POP3Pass, "ящик");

  reg::Registry after(reg::Access::Read, hive_.path());
  ASSERT_TRUE(after.OpenKeyReadOnly(std::string(SMTPWebKey)));
  EXPECT_EQ(after.GetDataType("SMTPPass"), reg::ValueType::Binary);
  EXPECT_EQ(ReadBinaryString(after, "SMTPPass"), XorScramble2("legacy-clear"));
}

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
    ReadSettings(1);
    EXPECT_EQ(FolderWebExport, c.expected) << c.stored;
  }
}

TEST_F(ReadSettingsTest, OtherSideReadsItsOwnMailKeys) {
  hive_.Open(SMTPWebKey)->WriteString("SMTPServer", "web.example");
  hive_.Open(MailKey("SMTP", "OC"))->WriteString("SMTPServer", "oc.example");
  ReadSettings(0);
  EXPECT_EQ(SMTPServer, "oc.example");
  ReadSettings(1);
  EXPECT_EQ(SMTPServer, "web.example");
}

TEST_F(ReadSettingsTest, WrongTypeRaisesAndStopsThere) {
  {
    auto r = hive_.Open(DBServerKey);
    r->WriteString("ShemaWeb", "WEB");
    r->WriteString("IntervalWeb", "5");  // read after ShemaWeb, before UrgentRepeatTime
  }
  UrgentRepeatTime = 12345;
  EXPECT_THROW(ReadSettings(1), reg::RegistryError);
  EXPECT_EQ(ShemaWeb, "WEB");
  EXPECT_EQ(UrgentRepeatTime, 12345);
  EXPECT_TRUE(sink_.lines.empty());
}

TEST_F(ReadSettingsTest, WrongTypedMailSecretRaises) {
  hive_.Open(POP3WebKey)->WriteInteger("POP3Login", 1);
  EXPECT_THROW(ReadSettings(1), reg::RegistryError);
}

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
  fs::permissions(hive_.dir(), read_only | exec);
  // File modes do not bind root: read as an ordinary user in a child process.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
    try {
      ReadSettings(1);
    } catch (...) {
      _exit(4);
    }
    _exit(ShemaWeb == "WEB" && SMTPLogin == "clear" ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "3: cannot drop root, 4: ReadSettings raised, 5: wrong values";
}

TEST(PerRunState, EachThreadHasItsOwn) {
  PackageCode = "main";
  MailAttemptWeb = 3;
  std::string other_code = "unset";
  int other_attempt = -1;
  std::thread([&] {
    other_code = PackageCode;
    other_attempt = MailAttemptWeb;
    PackageCode = "urgent";
  }).join();
  EXPECT_EQ(other_code, "");
  EXPECT_EQ(other_attempt, 0);
  EXPECT_EQ(PackageCode, "main");
}

}  // namespace
}  // namespace zelk
