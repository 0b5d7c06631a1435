/*
 * Tests TParamsStorage::Load on a temporary registry hive, with a temporary folder as the program
 * folder. The tests cover the defaults from an empty registry (including the keys and default
 * folders that Load creates), the rules for folder paths and flags, firm flags falling back on the
 * private-client flags, and the mailbox settings, where a legacy clear-text password is rewritten
 * in scrambled binary form. They also check that a start during repeated saves reads one
 * consistent version and that a value of the wrong type raises. TTimeCounter's sums and text form
 * are tested at the end.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "../support/savestorm.h"
#include "common/settings.h"
#include "common/uZelkCrypto.h"
#include "common/uZelkExport_Constants.h"
#include "fixture.h"
#include "import/uParamsStorage.h"
#include "platform/registry/registry.h"

namespace zelk {
namespace {

using test::Exists;

class ParamsTest : public ::testing::Test {
 protected:
  // dir_ is declared first, so it exists before hive_ and program_, which both take their paths
  // from it.
  ParamsTest() : hive_(dir_), program_(dir_ / "bin/") {
    std::filesystem::create_directories(program_);
  }

  // Loads into a fresh object, with the test's folder as the program's folder.
  TParamsStorage Load() {
    // A fresh object each time, so that nothing from an earlier Load in the same test carries
    // over.
    TParamsStorage params;
    params.Load(program_);
    return params;
  }

  void SetNumber(std::string_view key, const std::string& name, std::int32_t value) {
    hive_.Open(key)->WriteInteger(name, value);
  }
  void SetText(std::string_view key, const std::string& name, const std::string& value) {
    hive_.Open(key)->WriteString(name, value);
  }

  test::TempDir dir_;
  test::TempHive hive_;
  std::string program_;
};

TEST_F(ParamsTest, EmptyRegistryGivesTheDefaultsAndMakesBothFolders) {
  const TParamsStorage p = Load();

  EXPECT_EQ(p.FolderSharing, program_ + "Sharing/");
  EXPECT_EQ(p.FolderWebImport, program_ + "Import/");
  // The default folders are created on disk, not only named.
  EXPECT_TRUE(std::filesystem::is_directory(program_ + "Sharing"));
  EXPECT_TRUE(std::filesystem::is_directory(program_ + "Import"));
  EXPECT_EQ(p.FolderWebInSrvc, "");
  EXPECT_EQ(p.ServerNameWeb, kDefaultServerNameWeb);
  EXPECT_EQ(p.ShemaWeb, "ZELK");
  EXPECT_EQ(p.OraHomeWeb, 0);
  EXPECT_EQ(p.IntervalWebInSrvc, 300);
  EXPECT_FALSE(p.Pop3Enable);
  EXPECT_FALSE(p.WebExtendedLogs);
  EXPECT_EQ(p.TimeOutIntervalWeb, 90);
  EXPECT_EQ(p.TimeOutCountWeb, 3);
  EXPECT_TRUE(p.GenerateLogin);
  EXPECT_TRUE(p.GenerateLoginForFirm);
  EXPECT_FALSE(p.CardGrNumToLogin);
  EXPECT_FALSE(p.CardGrNumToLoginFirm);
  EXPECT_FALSE(p.CheckTrnExists);
  EXPECT_EQ(p.PasswordIsLogin, 0);
  EXPECT_EQ(p.MailSubject, "ZelkOCData");
  EXPECT_EQ(p.WebDBLogin, "VANTRIMQUOSHEL");
  EXPECT_EQ(p.WebDBPass, "VANTRIMQUOSHEL");
  // The mailbox key is created, so its defaults count.
  EXPECT_EQ(p.POP3Port, 110);
  EXPECT_EQ(p.POP3Server, "");
  EXPECT_EQ(p.POP3Login, "");
  EXPECT_EQ(p.POP3Pass, "");
  // Filled from the machine, not from the registry.
  EXPECT_FALSE(p.ComputerName.empty());

  // Both keys exist afterwards.
  reg::Registry registry(reg::Access::Read, hive_.path());
  // Load creates both keys as a side effect, even on an empty hive.
  EXPECT_TRUE(registry.KeyExists(std::string(DBServerKey)));
  EXPECT_TRUE(registry.KeyExists(std::string(POP3WebKey)));
}

TEST_F(ParamsTest, FolderRules) {
  const std::string root = dir_.string();
  const struct {
    const char* stored;
    const char* import;   // FolderWebImport: one "/" appended unconditionally
    const char* sharing;  // FolderSharing: "/" ensured
  } cases[] = {
      {"/Data/In", "/Data/In/", "/Data/In/"},
      {"/Data/In/", "/Data/In//", "/Data/In/"},
  };
  for (const auto& c : cases) {
    // The same stored text for both shows where they differ: "/Data/In/" gives "/Data/In//" for
    // import but stays "/Data/In/" for sharing.
    SetText(DBServerKey, "FolderWebImport", root + c.stored);
    SetText(DBServerKey, "FolderSharing", root + c.stored);
    const TParamsStorage p = Load();
    EXPECT_EQ(p.FolderWebImport, root + c.import) << c.stored;
    EXPECT_EQ(p.FolderSharing, root + c.sharing) << c.stored;
  }
  // A folder given in the registry is not created; the defaults were not needed either.
  EXPECT_FALSE(Exists(root + "/Data"));
  // Since both folders came from the registry, the default folders were not made either.
  EXPECT_FALSE(Exists(program_ + "Sharing"));
  EXPECT_FALSE(Exists(program_ + "Import"));

  SetText(DBServerKey, "FolderWebInSrvc", root + "/Logs/");
  EXPECT_EQ(Load().FolderWebInSrvc, root + "/Logs/");  // as stored
}

// Only the stored value 1 counts as true: 0, 2 and -1 all give false.
TEST_F(ParamsTest, FlagsCountOnlyWhenExactlyOne) {
  for (const std::int32_t stored : {0, 1, 2, -1}) {
    SetNumber(DBServerKey, "Pop3Enable", stored);
    SetNumber(DBServerKey, "WebExtendedLogs", stored);
    SetNumber(DBServerKey, "CheckTrnExists", stored);
    const TParamsStorage p = Load();
    EXPECT_EQ(p.Pop3Enable, stored == 1) << stored;
    EXPECT_EQ(p.WebExtendedLogs, stored == 1) << stored;
    EXPECT_EQ(p.CheckTrnExists, stored == 1) << stored;
  }
}

// An empty optional means the value is absent from the key.
struct FirmCase {
  std::optional<std::int32_t> private_flag;
  std::optional<std::int32_t> firm_flag;
  bool generate_firm;  // GenerateLoginForFirm from GenerateLogin
  bool card_firm;      // CardGrNumToLoginFirm from CardGrNumToLogin
};

// With no firm flag stored, each firm flag takes the truth of its private flag (1 gives true, 0
// and 2 give false). With neither stored, the defaults apply: true for generating logins, false
// for card numbers.
TEST_F(ParamsTest, FirmFlagsFallBackOnThePrivateClientFlags) {
  const FirmCase cases[] = {
      {std::nullopt, std::nullopt, true, false},  // both missing: the defaults
      {0, std::nullopt, false, false},
      {1, std::nullopt, true, true},
      {2, std::nullopt, false, false},
      {1, 0, false, false},  // a stored firm flag wins
      {0, 1, true, true},
  };
  for (const FirmCase& c : cases) {
    // All four values are deleted at the start of each case, so that none stays behind from the
    // case before.
    auto registry = hive_.Open(DBServerKey);
    for (const char* name :
         {"GenerateLogin", "GenerateLoginForFirm", "CardGrNumToLogin", "CardGrNumToLoginFirm"}) {
      (void)registry->DeleteValue(name);  // absent already in the first case
    }
    if (c.private_flag) {
      registry->WriteInteger("GenerateLogin", *c.private_flag);
      registry->WriteInteger("CardGrNumToLogin", *c.private_flag);
    }
    if (c.firm_flag) {
      registry->WriteInteger("GenerateLoginForFirm", *c.firm_flag);
      registry->WriteInteger("CardGrNumToLoginFirm", *c.firm_flag);
    }
    const TParamsStorage p = Load();
    const std::string label = "private " +
                              (c.private_flag ? std::to_string(*c.private_flag) : "-") + ", firm " +
                              (c.firm_flag ? std::to_string(*c.firm_flag) : "-");
    EXPECT_EQ(p.GenerateLoginForFirm, c.generate_firm) << label;
    EXPECT_EQ(p.CardGrNumToLoginFirm, c.card_firm) << label;
  }
}

TEST_F(ParamsTest, MailboxSettings) {
  // 66531 is stored; only its low 16 bits are kept, which gives 995.
  SetNumber(POP3WebKey, "POP3Port", 65536 + 995);  // cut to 16 bits
  SetText(POP3WebKey, "POP3Server", "pop.example.org");
  {
    auto registry = hive_.Open(POP3WebKey);
    // Stored in secret form; Load must decode it back to the same text.
    WriteSecret(*registry, SettingId::POP3Login, "почта");
    // A plain string value, which Load has to accept and then migrate.
    registry->WriteString("POP3Pass", "legacy clear");  // a legacy text value
    // A stored subject replaces the default "ZelkOCData".
    registry->WriteString("InMailSubjectConst", "OtherSubject");
  }
  const TParamsStorage p = Load();
  EXPECT_EQ(p.POP3Port, 995);
  EXPECT_EQ(p.POP3Server, "pop.example.org");
  EXPECT_EQ(p.POP3Login, "почта");
  EXPECT_EQ(p.POP3Pass, "legacy clear");
  EXPECT_EQ(p.MailSubject, "OtherSubject");

  // The legacy text is now stored scrambled, and reads the same.
  reg::Registry registry(reg::Access::Read, hive_.path());
  ASSERT_TRUE(registry.OpenKey(std::string(POP3WebKey), false));
  // Load rewrote the password as a binary value.
  EXPECT_EQ(registry.GetDataType("POP3Pass"), reg::ValueType::Binary);
  // The binary data is the XorScramble2 form of the clear text.
  EXPECT_EQ(ReadBinaryString(registry, "POP3Pass"), XorScramble2("legacy clear"));
  // A second Load reads the scrambled form back as the same text.
  EXPECT_EQ(Load().POP3Pass, "legacy clear");
}

// A start during 50 saves of the applet reads one version of the settings: the settings key and
// the mailbox of the same save.
TEST_F(ParamsTest, AStartDuringSavesReadsOneVersion) {
  // The version before the first save, which is the one that StartsDuringStorm is given.
  SetText(DBServerKey, "ShemaWeb", "OLD");
  SetNumber(POP3WebKey, "POP3Port", 110);
  // The saves run against the same hive as the loads below.
  test::SaveStorm storm(hive_.path(), 50);
  const int starts = test::StartsDuringStorm(
      storm,
      [&] {
        // Schema and port are returned together, so that a load that mixes one save's settings key
        // with another save's mailbox can be told apart.
        const TParamsStorage p = Load();
        return std::pair<std::string, std::int32_t>(p.ShemaWeb, p.POP3Port);
      },
      "OLD", 110);
  // The storm ends with status 0.
  EXPECT_EQ(storm.Wait(), 0);
  // At least one load ran while the saves were still going on.
  EXPECT_GT(starts, 0);
  // Once all saves are done, the schema is the one from the 50th save.
  EXPECT_EQ(Load().ShemaWeb, test::StormSchema(50));
}

TEST_F(ParamsTest, DatabaseSettings) {
  {
    auto registry = hive_.Open(DBServerKey);
    registry->WriteString("ServerNameWeb", "host=db.example.org dbname=web");
    registry->WriteString("ShemaWeb", "ZELK2");
    registry->WriteInteger("OraHomeWeb", 3);
    WriteSecret(*registry, SettingId::WebDBLogin, "importer");
    WriteSecret(*registry, SettingId::WebDBPass, "s3cret");
  }
  const TParamsStorage p = Load();
  EXPECT_EQ(p.ServerNameWeb, "host=db.example.org dbname=web");
  EXPECT_EQ(p.ShemaWeb, "ZELK2");
  EXPECT_EQ(p.OraHomeWeb, 3);
  EXPECT_EQ(p.WebDBLogin, "importer");
  EXPECT_EQ(p.WebDBPass, "s3cret");
}

TEST_F(ParamsTest, AValueOfTheWrongTypeRaises) {
  // A number where a text is expected.
  SetNumber(DBServerKey, "ShemaWeb", 7);
  TParamsStorage p;
  EXPECT_THROW(p.Load(program_), reg::RegistryError);
  // What was read before it stays.
  EXPECT_EQ(p.ServerNameWeb, kDefaultServerNameWeb);
  // ShemaWeb was never assigned, because the load raised on it.
  EXPECT_EQ(p.ShemaWeb, "");
}

// Milliseconds are truncated to whole seconds, and anything under one second gives "0". For
// example, 61999 ms gives 61 s, which is "1 min 1 sec"; an hour shows as 60 minutes, with no
// hours.
TEST(TimeCounterTest, AsText) {
  const struct {
    std::int32_t ms;
    const char* text;
  } cases[] = {
      {0, "0"},
      {999, "0"},
      {1000, "0 min 1 sec"},
      {61999, "1 min 1 sec"},
      {59999, "0 min 59 sec"},
      {3600000, "60 min 0 sec"},
  };
  for (const auto& c : cases) {
    TTimeCounter counter;
    counter.Add("Work", c.ms);
    EXPECT_EQ(counter.AsText("Work"), c.text) << c.ms;
  }
  // A name that was never added also gives "0".
  EXPECT_EQ(TTimeCounter().AsText("Nothing"), "0");
}

TEST(TimeCounterTest, SumsPerExactNameUntilCleared) {
  TTimeCounter counter;
  counter.Add("Clients", 400);
  counter.Add("Clients", 700);
  // Names are matched exactly, so a different case is a separate sum.
  counter.Add("clients", 5);
  EXPECT_EQ(counter.GetMs("Clients"), 1100);
  EXPECT_EQ(counter.GetMs("clients"), 5);
  EXPECT_EQ(counter.GetMs("Cards"), 0);
  // Clear empties every sum, which then reads as 0.
  counter.Clear();
  EXPECT_EQ(counter.GetMs("Clients"), 0);
}

}  // namespace
}  // namespace zelk
