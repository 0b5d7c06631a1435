// The sample package of scripts/demo-package, taken by the service's package queue into a fresh
// sample database: its name, password and order file are those of a centre's package, and the
// records of every kind reach the web database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "../support/importdb.h"
#include "../support/pgtest.h"
#include "import/uPackageManager.h"
#include "import/uParamsStorage.h"
#include "import/udmConnection.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class DemoPackage : public ::testing::Test {
 protected:
  DemoPackage() : db_(PgTestDatabase::Content::Sample), modules_(db_) {
    settings_.MailSubject = "ZelkOCData";  // the default subject, whose scramble is the password
    std::string pattern = (fs::temp_directory_path() / "zelk-demo-package.XXXXXX").string();
    if (::mkdtemp(pattern.data())) folder_ = pattern;
  }
  ~DemoPackage() override {
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }

  // Runs scripts/demo-package into the folder; its exit status.
  int WritePackage() {
    ::unsetenv("ZELK_MAIL_SUBJECT");
    const std::string command = std::string("'") + ZELK_SOURCE_DIR + "/scripts/demo-package' '" +
                                folder_.string() + "' >/dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::vector<std::string> Names(const fs::path& folder) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // How often the database was called with each routine of the import service.
  std::string Count(const std::string& routine) {
    return db_
        .Scalar("SELECT count(*) FROM zelk_test.call_log WHERE proc = 'zelk_exp_utils." + routine +
                "'")
        .value_or("");
  }

  PgTestDatabase db_;
  ImportModules modules_;
  TParamsStorage settings_;
  fs::path folder_;
  std::vector<std::string> log_;
};

TEST_F(DemoPackage, IsTakenByThePackageQueueIntoTheDatabase) {
  ZELK_REQUIRE_PG(db_);
  ASSERT_FALSE(folder_.empty());
  ASSERT_EQ(WritePackage(), 0);

  // One whole zip under a package name, nothing half-written left beside it.
  const std::vector<std::string> names = Names(folder_);
  ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
  const std::string name = names[0];
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(ZelkOCClientList_00012010001_\d{17}\.zip)")))
      << name;

  auto manager = MakeServicePackageManager(
      folder_.string() + "/", [this](const std::string& msg, bool) { log_.push_back(msg); },
      settings_);
  manager->RestoreFromTemp();
  manager->Scan();
  while (manager->ProcessNext()) manager->Scan();
  const std::string log = ::testing::PrintToString(log_);

  // Emitent 12 goes first in the sample's download order; the package succeeded as a whole.
  EXPECT_THAT(log_, ::testing::Contains("Priority: 10")) << log;
  EXPECT_THAT(log_, ::testing::Contains("File Processing: ClientData.xml started")) << log;
  EXPECT_TRUE(fs::exists(folder_ / "Back" / name)) << log;
  for (const auto& line : log_) EXPECT_EQ(line.rfind("Error: ", 0), std::string::npos) << line;

  // The calls each procedure got: client list confirmation and client list, reference data, and
  // client data (two clients with their holder, account, cards, purse, transactions and item
  // line).
  const std::pair<const char*, const char*> calls[] = {
      {"ins_emitent_owner_data", "4"},
      {"clientlist_confirm_update", "3"},
      {"clientlist_update", "3"},
      {"infoclientdata_service", "4"},
      {"infoclientdata_emitent", "2"},
      {"infoclientdata_pos", "2"},
      {"make_pos_in_web", "1"},
      {"infoclientdata_pos_prices", "3"},
      {"set_ad_params", "1"},
      {"set_rfid_params", "1"},
      {"clientdata_update", "2"},
      {"infoclientdata_holder", "1"},
      {"infoclientdata_account", "1"},
      {"infoclientdata_card", "2"},
      {"infoclientdata_purse", "1"},
      {"infoclientdata_trn", "2"},
      {"add_ibs", "1"},
      {"set_last_update", "1"},
  };
  for (const auto& [procedure, count] : calls) EXPECT_EQ(Count(procedure), count) << procedure;
  EXPECT_EQ(db_.Scalar("SELECT string_agg(pos_number || ':' || name || ':' || visible_in_web, ',' "
                       "ORDER BY pos_number) FROM zelk.pos"),
            "501:АЗС №1:1,502:АЗС №2:1");
  EXPECT_EQ(db_.Scalar("SELECT price FROM zelk.pos_prices WHERE pos_id = 501 AND service_id = 2"),
            "56.15");
  EXPECT_EQ(db_.Scalar("SELECT string_agg(trn_guid || ':' || amount, ',' ORDER BY trn_guid) "
                       "FROM zelk.transactions WHERE trn_guid LIKE '5d1c7a20-%'"),
            "5d1c7a20-0001:40,5d1c7a20-0002:55.5");
}

// The package opens only with the password of the service's mail subject.
TEST_F(DemoPackage, IsZippedUnderTheScrambledMailSubject) {
  ASSERT_FALSE(folder_.empty());
  ASSERT_EQ(WritePackage(), 0);
  const std::vector<std::string> names = Names(folder_);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(PackagePassword("ZelkOCData"), "{FQWjehPLS");
  const fs::path zip = folder_ / names[0];
  for (const auto& [password, opens] :
       {std::pair<std::string, bool>{"{FQWjehPLS", true}, {"ZelkOCData", false}}) {
    const fs::path out = folder_ / ("unpacked-" + std::to_string(opens));
    fs::create_directory(out);
    std::string error;
    EXPECT_EQ(TPackage::UnZipAll(zip.string(), out.string() + "/", password, TUnZipLimits{}, error),
              opens)
        << error;
    if (opens) {
      EXPECT_THAT(Names(out),
                  ElementsAre("ClientData.xml", "ClientList.xml", "ClientListConfirm.xml",
                              "InfoData.xml", "XmlOrderList.xml"));
    }
  }
}

}  // namespace
}  // namespace zelk::test
