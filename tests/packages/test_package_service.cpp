// The queue as the service runs it: the password from the settings' mail subject and the
// download order from the web database (the reference database on the test cluster).
#include "../support/importdb.h"
#include "../support/pgtest.h"
#include "import/uParamsStorage.h"
#include "import/udmConnection.h"
#include "package_fixture.h"

namespace zelk::test {
namespace {

using ::testing::ElementsAre;

class PackageServiceTest : public ::testing::Test {
 protected:
  // modules_ is declared after db_, so it is built on a database that already exists.
  PackageServiceTest() : db_(PgTestDatabase::Content::Sample), modules_(db_) {
    settings_.MailSubject = "Пакеты центра";
  }

  // A package without data files, zipped with the password of Subject.
  std::string Add(int emitent, int filial, const std::string& subject) {
    const std::string name = PackageName(emitent, filial);
    // The zip holds only an order file with no data files. Its password is derived from the given
    // subject, so any other subject yields a zip the service cannot open.
    MakeZip(folder_.path() / name, {{kOrderFileName, OrderFile({})}}, PackagePassword(subject));
    return name;
  }

  // The "Priority: " lines of the packages processed, in order.
  std::vector<std::string> ProcessAll() {
    // The manager is built as the service builds it. Its password and download order therefore
    // come from settings_ and the database.
    auto manager = MakeServicePackageManager(folder_.string() + "/", log_.Target(), settings_);
    RunPass(*manager);
    std::vector<std::string> lines;
    for (const auto& text : log_.Texts()) {
      // Error lines are kept as well, so a failed unpack shows up right after the priority line.
      if (text.rfind("Priority", 0) == 0 || text.rfind("Error", 0) == 0) lines.push_back(text);
    }
    return lines;
  }

  PgTestDatabase db_;
  ImportModules modules_;
  TParamsStorage settings_;
  TempDir folder_;
  LogSink log_;
};

TEST_F(PackageServiceTest, PackagesGoInTheDatabasesDownloadOrder) {
  ZELK_REQUIRE_PG(db_);
  const std::string subject = settings_.MailSubject;
  // The zips are added in neither ascending nor descending order, so the result can only come from
  // the database's orders.
  const std::string last = Add(20, 1, subject);    // download order 30
  const std::string first = Add(12, 1, subject);   // 10
  const std::string second = Add(15, 2, subject);  // 20
  EXPECT_THAT(ProcessAll(), ElementsAre("Priority: 10", "Priority: 20", "Priority: 30"));
  for (const auto& name : {first, second, last}) {
    EXPECT_TRUE(fs::exists(folder_.path() / "Back" / name)) << name;
  }
}

TEST_F(PackageServiceTest, AFailingOrderQueryGivesZero) {
  ZELK_REQUIRE_PG(db_);
  // This registers a fault for the download-order function. The test expects the fault's text in
  // the log line and a priority of 0.
  db_.Exec(
      "INSERT INTO zelk_test.faults VALUES ('zelk_exp_utils.get_emitent_download_order', 0, NULL, "
      "'no order today')");
  const std::string name = Add(12, 1, settings_.MailSubject);
  EXPECT_THAT(
      ProcessAll(),
      ElementsAre(::testing::AllOf(::testing::StartsWith(
                                       "Priority is not set. Priority = 0. Package " + name + ": "),
                                   ::testing::HasSubstr("no order today")),
                  "Priority: 0"));
}

TEST_F(PackageServiceTest, TheZipPasswordComesFromTheMailSubject) {
  ZELK_REQUIRE_PG(db_);
  // The zip is encrypted with a password from a different subject than the one in the settings.
  const std::string name = Add(12, 1, "another subject");
  const std::vector<std::string> lines = ProcessAll();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Error: Error while unpack file \"" + name + "\"");
  // A zip that cannot be unpacked stays in Temp and does not go to Back.
  EXPECT_TRUE(fs::exists(folder_.path() / "Temp" / name));
}

// A whole package through the service's own processors into the web database.
TEST_F(PackageServiceTest, APackageIsWrittenToTheDatabaseAndGoesToBack) {
  ZELK_REQUIRE_PG(db_);
  // Two clients with their states. They are expected as the calls 1001/1 and 1002/0, ordered by
  // call id.
  const std::string confirm =
      "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n"
      "<Data EmitentID=\"12\" FilialNum=\"1\" VersionUtils=\"3.1\">"
      "<Client ID=\"1001\" Type=\"2\" State=\"1\"/><Client ID=\"1002\" Type=\"1\" State=\"0\"/>"
      "</Data>\r\n";
  const std::string name = PackageName(12, 1);
  MakeZip(folder_.path() / name,
          {{kOrderFileName,
            OrderFile({{"ClientListConfirm", {"confirm.xml"}}, {"Unknown", {"other.xml"}}})},
           {"confirm.xml", confirm},
           {"other.xml", "<Data/>"}},
          PackagePassword(settings_.MailSubject));
  auto manager = MakeServicePackageManager(folder_.string() + "/", log_.Target(), settings_);
  RunPass(*manager);

  EXPECT_TRUE(log_.Has("File Processing: confirm.xml started"))
      << ::testing::PrintToString(log_.Texts());
  EXPECT_FALSE(log_.Has("File Processing: other.xml started"));
  EXPECT_TRUE(fs::exists(folder_.path() / "Back" / name));
  // Only Back and Temp remain, so the extraction folder was removed after the pass.
  EXPECT_THAT(Names(folder_.path()), ElementsAre("Back", "Temp"));
  EXPECT_EQ(db_.Scalar("SELECT string_agg((params->>'p_zelk_id') || '/' || "
                       "(params->>'p_zelk_state'), ',' ORDER BY id) FROM zelk_test.call_log "
                       "WHERE proc = 'zelk_exp_utils.clientlist_confirm_update'"),
            "1001/1,1002/0");
}

TEST(PackageServiceSetup, WithoutTheDatabaseModuleThePriorityIsZero) {
  TdmMainDataModule* previous = dmMainDataModule;
  // The global module is restored before any expectation, so a failing check cannot leave it null
  // for later tests.
  dmMainDataModule = nullptr;
  TParamsStorage settings;
  settings.MailSubject = "Пакеты центра";
  const TPackageSetup setup = ServicePackageSetup(settings);
  dmMainDataModule = previous;
  EXPECT_EQ(setup.Password, PackagePassword(settings.MailSubject));
  // Without the module the order query throws. The queue turns such a failure into priority 0.
  EXPECT_THROW(setup.GetDownloadOrder(1, 1), std::runtime_error);
}

}  // namespace
}  // namespace zelk::test
