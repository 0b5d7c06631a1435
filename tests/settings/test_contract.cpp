/*
 * Checks the settings contract: the table of settings with a rule for each of the readers Export,
 * Import and Applet, and how SettingsReader applies those rules to a registry. The table tests
 * walk AllSettings and RuleOf without any registry. The read tests each get a fresh TempHive with
 * DBServerKey open and three readers on that one key. They write raw values through the registry
 * calls, then check what each reader returns, what it writes back, and which errors it raises.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "base/codepage/codepage.h"
#include "common/settings.h"
#include "common/uZelkCrypto.h"
#include "platform/registry/registry.h"
#include "temp_hive.h"

namespace zelk {
namespace {

using Id = SettingId;

// ---- The table itself.

TEST(SettingsTable, RulesFitTheStoredTypes) {
  // Every setting must be read by at least one reader, and each rule must fit the stored type:
  // text and folders are strings, secrets binary, anything else a DWORD.
  for (const Setting& s : AllSettings()) {
    SCOPED_TRACE(std::string(s.name));
    bool read_somewhere = false;
    for (Reader reader : {Reader::Export, Reader::Import, Reader::Applet}) {
      const ReadRule& r = RuleOf(s.id, reader);
      switch (r.rule) {
        case Rule::NotRead:
          continue;
        case Rule::Text:
        case Rule::Folder:
          EXPECT_EQ(s.type, StoredType::S);
          break;
        case Rule::Secret:
          EXPECT_EQ(s.type, StoredType::B);
          break;
        // A setting that falls back to another must share its key with it, and the same reader
        // must read the fallback, or the fallback value could never be found; such settings are
        // then DWORDs too.
        case Rule::FlagOr:
        case Rule::NumberOr:
          EXPECT_EQ(SettingOf(r.fallback).key, s.key);
          EXPECT_NE(RuleOf(r.fallback, reader).rule, Rule::NotRead);
          [[fallthrough]];
        default:
          EXPECT_EQ(s.type, StoredType::D);
      }
      read_somewhere = true;
    }
    EXPECT_TRUE(read_somewhere);
  }
}

// One name may appear under several keys; only the pair of key and name must be unique.
TEST(SettingsTable, NamesAreUniquePerKey) {
  std::set<std::pair<std::string, std::string>> seen;
  for (const Setting& s : AllSettings()) {
    EXPECT_TRUE(seen.emplace(std::string(s.key), std::string(s.name)).second) << s.name;
  }
}

TEST(SettingsTable, BuiltInValuesBecameDefaults) {
  // The default mail subjects are checked by length only.
  EXPECT_EQ(kDefaultOutMailSubject.size(), 11u);
  EXPECT_EQ(kDefaultInMailSubject.size(), 10u);
  for (Reader reader : {Reader::Export, Reader::Import, Reader::Applet}) {
    EXPECT_EQ(RuleOf(Id::ServerNameWeb, reader).text, "host=127.0.0.1 port=5432 dbname=web");
    EXPECT_EQ(RuleOf(Id::WebDBLogin, reader).text, "VANTRIMQUOSHEL");
    EXPECT_EQ(RuleOf(Id::WebDBPass, reader).text, "VANTRIMQUOSHEL");
  }
  EXPECT_EQ(RuleOf(Id::HttpSecureKey, Reader::Export).text, "GLIDORAFUMEK");
  EXPECT_EQ(SettingOf(Id::OutMailSubjectConst).key, SMTPWebKey);
  EXPECT_EQ(SettingOf(Id::InMailSubjectConst).key, POP3WebKey);
  EXPECT_EQ(SettingOf(Id::IsAutoStart).key, WebScheduleKey);
}

// Neither FlagOff nor FlagOn takes a stored 2 as on, while AnyNonZero takes 2 and -1 as on; a
// missing value gives the rule's own default.
TEST(SettingsTable, FlagRulesOnStoredNumbers) {
  struct Case {
    Rule rule;
    std::optional<std::int32_t> stored;
    bool expected;
  };
  const Case cases[] = {
      {Rule::FlagOff, std::nullopt, false},
      {Rule::FlagOff, 1, true},
      {Rule::FlagOff, 2, false},
      {Rule::FlagOff, -1, false},
      {Rule::FlagOn, std::nullopt, true},
      {Rule::FlagOn, 0, false},
      {Rule::FlagOn, 2, false},
      {Rule::AnyNonZero, 2, true},
      {Rule::AnyNonZero, -1, true},
      {Rule::AnyNonZero, 0, false},
  };
  for (const Case& c : cases) {
    ReadRule rule;
    rule.rule = c.rule;
    // A missing registry value is passed as a null pointer.
    const std::int32_t* stored = c.stored ? &*c.stored : nullptr;
    EXPECT_EQ(FlagFromStored(rule, stored), c.expected)
        << static_cast<int>(c.rule) << " " << c.stored.value_or(-999);
  }
  // IsAutoStart, the one flag read another way, defaults to on like the default schedule.
  EXPECT_TRUE(FlagFromStored(RuleOf(Id::IsAutoStart, Reader::Export), nullptr));
  const std::int32_t two = 2;
  // IsAutoStart reads a stored 2 as on, unlike the FlagOff and FlagOn cases above.
  EXPECT_TRUE(FlagFromStored(RuleOf(Id::IsAutoStart, Reader::Export), &two));
}

TEST(SettingsTable, SecretsAreScrambledWindows1251) {
  const std::string clear = "Пароль-1";
  // The stored form is the Windows-1251 bytes of the UTF-8 text passed through XorScramble2, so
  // unscrambling must also convert back to UTF-8 for the Cyrillic round trip to hold.
  const std::string stored = ScrambleSecret(clear);
  EXPECT_EQ(stored, XorScramble2(cp::Utf8ToCp1251(clear)));
  EXPECT_EQ(UnscrambleSecret(stored), clear);
}

// ---- Reading from a registry.

class ContractRead : public ::testing::Test {
 protected:
  // Members are built in declaration order: the hive must exist before reg_ opens it, and the
  // readers hold *reg_. They are destroyed in reverse, so the folder is removed last.
  test::TempHive hive_;
  std::unique_ptr<reg::Registry> reg_ = hive_.Open(DBServerKey);
  SettingsReader exporter_{*reg_, Reader::Export};
  SettingsReader importer_{*reg_, Reader::Import};
  SettingsReader applet_{*reg_, Reader::Applet};
};

TEST_F(ContractRead, FlagTwoIsOffEverywhere) {
  // A stored 2 is off for every reader; only 1 turns the flag on.
  reg_->WriteInteger("WebExtendedLogs", 2);
  EXPECT_FALSE(exporter_.Flag(Id::WebExtendedLogs));
  EXPECT_FALSE(importer_.Flag(Id::WebExtendedLogs));
  EXPECT_FALSE(applet_.Flag(Id::WebExtendedLogs));
  reg_->WriteInteger("WebExtendedLogs", 1);
  EXPECT_TRUE(importer_.Flag(Id::WebExtendedLogs));
  reg_->WriteInteger("Pop3Enable", 2);
  EXPECT_FALSE(importer_.Flag(Id::Pop3Enable));
}

TEST_F(ContractRead, IsAutoStartTwoIsOn) {
  auto schedule = hive_.Open(WebScheduleKey);
  const SettingsReader r(*schedule, Reader::Export);
  EXPECT_TRUE(r.Flag(Id::IsAutoStart));  // missing
  schedule->WriteInteger("IsAutoStart", 2);
  EXPECT_TRUE(r.Flag(Id::IsAutoStart));
  schedule->WriteInteger("IsAutoStart", 0);
  EXPECT_FALSE(r.Flag(Id::IsAutoStart));
}

TEST_F(ContractRead, FirmFlagsFallBackToThePrivateOnes) {
  // Both missing: on / off.
  EXPECT_TRUE(importer_.Flag(Id::GenerateLoginForFirm));
  EXPECT_FALSE(importer_.Flag(Id::CardGrNumToLoginFirm));
  EXPECT_EQ(applet_.Number(Id::GenerateLoginForFirm), 1);
  EXPECT_EQ(applet_.Number(Id::CardGrNumToLoginFirm), 0);

  // Once the private flags are stored, the missing firm flags follow them.
  reg_->WriteInteger("GenerateLogin", 0);
  reg_->WriteInteger("CardGrNumToLogin", 1);
  for (const SettingsReader* r : {&exporter_, &importer_}) {
    EXPECT_FALSE(r->Flag(Id::GenerateLogin));
    EXPECT_FALSE(r->Flag(Id::GenerateLoginForFirm));
    EXPECT_TRUE(r->Flag(Id::CardGrNumToLoginFirm));
  }
  EXPECT_EQ(applet_.Number(Id::GenerateLoginForFirm), 0);
  EXPECT_EQ(applet_.Number(Id::CardGrNumToLoginFirm), 1);

  // A stored firm flag wins; 2 counts as off for the services, as stored for the applet.
  reg_->WriteInteger("GenerateLoginForFirm", 1);
  // A stored firm flag beats its fallback: the import service reads 2 as off, while the applet
  // returns the raw 2.
  reg_->WriteInteger("CardGrNumToLoginFirm", 2);
  EXPECT_TRUE(importer_.Flag(Id::GenerateLoginForFirm));
  EXPECT_FALSE(importer_.Flag(Id::CardGrNumToLoginFirm));
  EXPECT_EQ(applet_.Number(Id::CardGrNumToLoginFirm), 2);
}

TEST_F(ContractRead, NumbersKeepOnlyTheBitsTheProgramUses) {
  // With nothing stored, the table defaults come back.
  EXPECT_EQ(importer_.Number(Id::IntervalWebInSrvc), 300);
  EXPECT_EQ(applet_.Number(Id::CurrentLanguageId), 25);
  // 258 is 0x102; the exporter keeps only the low byte, giving 2, while the applet keeps all of
  // 258.
  reg_->WriteInteger("UrgentRepeatTimeHMS", 258);
  EXPECT_EQ(exporter_.Number(Id::UrgentRepeatTimeHMS), 2);
  EXPECT_EQ(applet_.Number(Id::UrgentRepeatTimeHMS), 258);

  auto pop3 = hive_.Open(POP3WebKey);
  // 65536 + 110 keeps its low 16 bits, 110; -1 is all ones, so its low 16 bits give 65535.
  pop3->WriteInteger("POP3Port", 65536 + 110);
  EXPECT_EQ(SettingsReader(*pop3, Reader::Import).Number(Id::POP3Port), 110);
  pop3->WriteInteger("POP3Port", -1);
  EXPECT_EQ(SettingsReader(*pop3, Reader::Import).Number(Id::POP3Port), 65535);
}

TEST_F(ContractRead, ImportFolders) {
  // A missing folder setting gives the named subfolder of base with a trailing slash, and that
  // folder is created.
  const std::string base = hive_.dir() + "/";
  // Missing: made in the base folder.
  EXPECT_EQ(importer_.Folder(Id::FolderWebImport, base), base + "Import/");
  EXPECT_EQ(importer_.Folder(Id::FolderSharing, base), base + "Sharing/");
  EXPECT_TRUE(std::filesystem::is_directory(base + "Import"));
  EXPECT_TRUE(std::filesystem::is_directory(base + "Sharing"));

  struct Case {
    Id id;
    std::string stored;
    std::string expected;
  };
  const std::string d = base + "stored";
  // The import folder always gets a slash appended, so a stored trailing slash becomes a double
  // one; the sharing folder gets one only when it lacks it. An empty stored value falls back to
  // the default subfolder.
  const Case cases[] = {
      {Id::FolderWebImport, d + "/in", d + "/in/"},
      {Id::FolderWebImport, d + "/in/", d + "/in//"},
      {Id::FolderWebImport, "", base + "Import/"},  // not the root folder
      {Id::FolderSharing, d + "/share/", d + "/share/"},
      {Id::FolderSharing, d + "/share", d + "/share/"},
      {Id::FolderSharing, "", base + "Sharing/"},
  };
  for (const Case& c : cases) {
    reg_->WriteString(std::string(SettingOf(c.id).name), c.stored);
    EXPECT_EQ(importer_.Folder(c.id, base), c.expected) << c.stored;
  }
  // A stored folder is returned but never created.
  EXPECT_FALSE(std::filesystem::exists(d));  // a stored folder is not made
}

TEST_F(ContractRead, AppletFolders) {
  const std::string install = hive_.dir() + "/";
  // The applet's folder has no trailing slash, and a stored empty folder stays empty for it
  // instead of falling back.
  EXPECT_EQ(applet_.Folder(Id::FolderWebImport, install), install + "Import");
  EXPECT_TRUE(std::filesystem::is_directory(install + "Import"));
  reg_->WriteString("FolderSharing", "");
  EXPECT_EQ(applet_.Folder(Id::FolderSharing, install), "");
  EXPECT_EQ(applet_.Text(Id::FolderWebExport), "");
}

TEST_F(ContractRead, SecretsAndTheirDefaults) {
  // Missing secrets give the table defaults.
  EXPECT_EQ(exporter_.Secret(Id::WebDBLogin), "VANTRIMQUOSHEL");
  EXPECT_EQ(importer_.Secret(Id::WebDBPass), "VANTRIMQUOSHEL");
  EXPECT_EQ(exporter_.Secret(Id::HttpSecureKey), "GLIDORAFUMEK");

  // WriteSecret stores the scrambled binary form, which ReadBinaryString shows byte for byte.
  WriteSecret(*reg_, Id::WebDBPass, "новый пароль");
  EXPECT_EQ(ReadBinaryString(*reg_, "WebDBPass"), ScrambleSecret("новый пароль"));
  EXPECT_EQ(importer_.Secret(Id::WebDBPass), "новый пароль");

  // An empty stored secret is empty, not the default.
  WriteSecret(*reg_, Id::WebDBLogin, "");
  EXPECT_EQ(exporter_.Secret(Id::WebDBLogin), "");

  // A 251-character secret is refused with RegistryError, and the value stored before stays as it
  // was.
  EXPECT_THROW(WriteSecret(*reg_, Id::WebDBPass, std::string(251, 'p')), reg::RegistryError);
  EXPECT_EQ(importer_.Secret(Id::WebDBPass), "новый пароль");
}

// A secret stored as a string or expand-string is read as text and rewritten in place as scrambled
// binary.
TEST_F(ContractRead, LegacyTextLoginBecomesBinary) {
  auto smtp = hive_.Open(SMTPWebKey);
  smtp->WriteString("SMTPLogin", "почта@example.ru");
  smtp->WriteExpandString("SMTPPass", "p4ss");
  const SettingsReader r(*smtp, Reader::Export);

  EXPECT_EQ(r.Secret(Id::SMTPLogin), "почта@example.ru");
  EXPECT_EQ(r.Secret(Id::SMTPPass), "p4ss");
  EXPECT_EQ(smtp->GetDataType("SMTPLogin"), reg::ValueType::Binary);
  EXPECT_EQ(smtp->GetDataType("SMTPPass"), reg::ValueType::Binary);
  EXPECT_EQ(ReadBinaryString(*smtp, "SMTPLogin"),
            XorScramble2(cp::Utf8ToCp1251("почта@example.ru")));

  // Written to the file, and read the same way afterwards.
  reg::Registry again(reg::Access::ReadWrite, hive_.path());
  // A second Registry on the same file shows that the conversion was saved to the hive file.
  ASSERT_TRUE(again.OpenKey(std::string(SMTPWebKey), false));
  EXPECT_EQ(again.GetDataType("SMTPLogin"), reg::ValueType::Binary);
  EXPECT_EQ(SettingsReader(again, Reader::Applet).Secret(Id::SMTPLogin), "почта@example.ru");
}

TEST_F(ContractRead, LegacyTextThatCannotBeStoredBinaryIsReadAsItStands) {
  auto pop3 = hive_.Open(POP3WebKey);
  // No conversion takes place when the text cannot be stored as binary, either because it is too
  // long or because it has no Windows-1251 form. The value is returned as stored and remains a
  // string.
  const std::string too_long(251, 'l');
  pop3->WriteString("POP3Login", too_long);
  pop3->WriteString("POP3Pass", "日本");  // no Windows-1251 form
  const SettingsReader r(*pop3, Reader::Import);
  EXPECT_EQ(r.Secret(Id::POP3Login), too_long);
  EXPECT_EQ(r.Secret(Id::POP3Pass), "日本");
  EXPECT_EQ(pop3->ReadString("POP3Login"), too_long);
  EXPECT_EQ(pop3->ReadString("POP3Pass"), "日本");
}

TEST_F(ContractRead, WrongTypesRaise) {
  // Each value below is stored under the wrong type for its rule, including a binary secret of 251
  // bytes, and each read raises RegistryError.
  reg_->WriteString("IntervalWeb", "5");
  reg_->WriteInteger("ShemaWeb", 1);
  reg_->WriteBinaryData("WebExtendedLogs", std::string("\x01", 1));
  reg_->WriteInteger("WebDBLogin", 7);
  reg_->WriteBinaryData("WebDBPass", std::string(251, 'x'));
  reg_->WriteInteger("FolderWebImport", 1);
  EXPECT_THROW(exporter_.Number(Id::IntervalWeb), reg::RegistryError);
  EXPECT_THROW(exporter_.Text(Id::ShemaWeb), reg::RegistryError);
  EXPECT_THROW(exporter_.Flag(Id::WebExtendedLogs), reg::RegistryError);
  EXPECT_THROW(exporter_.Secret(Id::WebDBLogin), reg::RegistryError);
  EXPECT_THROW(exporter_.Secret(Id::WebDBPass), reg::RegistryError);
  EXPECT_THROW(importer_.Folder(Id::FolderWebImport, "/tmp/"), reg::RegistryError);
  // A secret stored as a DWORD is not converted.
  EXPECT_EQ(reg_->GetDataType("WebDBLogin"), reg::ValueType::DWord);  // left alone
}

TEST_F(ContractRead, AskingOutsideTheContractIsAProgrammingError) {
  // Asking a reader for a setting it does not read, or in a form its rule does not give, throws
  // logic_error; wrong stored data raises RegistryError instead.
  EXPECT_THROW(exporter_.Flag(Id::ShemaWeb), std::logic_error);
  EXPECT_THROW(importer_.Number(Id::IntervalWeb),
               std::logic_error);  // the import service never reads it
  EXPECT_THROW(applet_.Flag(Id::GenerateLogin), std::logic_error);  // the applet reads a number
  EXPECT_THROW(exporter_.Text(Id::SMTPLogin), std::logic_error);
}

TEST_F(ContractRead, NoOpenKeyGivesDefaults) {
  // With no key open the readers ignore the stored OTHER and return the defaults.
  reg_->WriteString("ShemaWeb", "OTHER");
  reg_->CloseKey();
  EXPECT_EQ(exporter_.Text(Id::ShemaWeb), "ZELK");
  EXPECT_EQ(exporter_.Number(Id::IntervalWeb), 5);
}

}  // namespace
}  // namespace zelk
