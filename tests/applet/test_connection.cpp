// The connection test of the database page against the reference web database: the version on
// success, and the message and light of each failure. Nothing of it reaches the registry.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <string>
#include <string_view>
#include <tuple>

#include "../support/pgtest.h"
#include "applet_fixture.h"
#include "common/settings.h"
#include "common/uZelkExport_Constants.h"
#include "uCPLMain.h"
#include "uFormConfig.h"
#include "widgets.h"

namespace zelk::test {
namespace {

class DatabasePageTest : public AppletTest {
 protected:
  void SetUp() override {
    AppletTest::SetUp();
    db_ = std::make_unique<PgTestDatabase>();
    if (!db_->Available()) GTEST_SKIP() << db_->SkipReason();
    module_ = MakeModule();
    module_->ReadSettings();  // the services' account: the default of WebDBLogin / WebDBPass
    form_ = std::make_unique<TfmConfig>(*module_);
    module_->FillForm(*form_);
    form_->show();
    Ui(*form_).cbServerName->setEditText(QString::fromStdString(db_->ServerName()));
    Ui(*form_).edShema->setText("ZELK");
  }

  void TearDown() override {
    form_.reset();
    module_.reset();
    db_.reset();
    AppletTest::TearDown();
  }

  // Runs the test and returns its message and title.
  std::pair<QString, QString> Test() {
    std::pair<QString, QString> shown;
    OnNextModal([&](QWidget* box) {
      shown = {MessageText(box), MessageTitle(box)};
      PressButton(box);
    });
    Ui(*form_).btConnect->click();
    return shown;
  }

  bool Green() const {
    return Ui(*form_).shGreen->Lit() && !Ui(*form_).shRed->Lit() && !Ui(*form_).shYellow->Lit();
  }
  bool Red() const {
    return Ui(*form_).shRed->Lit() && !Ui(*form_).shGreen->Lit() && !Ui(*form_).shYellow->Lit();
  }

  std::unique_ptr<PgTestDatabase> db_;
  std::unique_ptr<TamDCOMConfig> module_;
  std::unique_ptr<TfmConfig> form_;
};

TEST_F(DatabasePageTest, SuccessShowsTheVersion) {
  EXPECT_TRUE(Red());  // before the first test
  const auto [text, title] = Test();
  EXPECT_EQ(text, "Соединение успешно!");
  EXPECT_EQ(title, "Сообщение");
  EXPECT_EQ(Ui(*form_).lblVerNum->text().toStdString(),
            db_->Scalar("SELECT version FROM zelk.version_db").value());
  EXPECT_TRUE(Ui(*form_).lblVerNum->font().bold());
  EXPECT_TRUE(Green());
  EXPECT_FALSE(form_->TestConnection().Connected());  // closed between tests
  // Nothing of the test is saved.
  EXPECT_FALSE(Key(std::string(DBServerKey))->ValueExists("ServerNameWeb"));
}

TEST_F(DatabasePageTest, AWrongSchemaIsReportedAsSuch) {
  Ui(*form_).edShema->setText("NOSUCH");
  const auto [text, title] = Test();
  EXPECT_EQ(text, "Ошибка соединения: проверьте правильность схемы соединения!");
  EXPECT_EQ(title, "Ошибка");
  EXPECT_TRUE(Red());
  EXPECT_EQ(Ui(*form_).lblVerNum->text(), "");
}

TEST_F(DatabasePageTest, TheSchemaNeverBecomesPartOfTheStatement) {
  Ui(*form_).edShema->setText("zelk.version_db t; drop table zelk.version_db; --");
  const auto [text, title] = Test();
  EXPECT_EQ(text, "Ошибка соединения: проверьте правильность схемы соединения!");
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM zelk.version_db"), "1");
}

TEST_F(DatabasePageTest, AViewWithoutVersionIsAnotherError) {
  db_->Exec(
      "CREATE SCHEMA noversion;"
      "CREATE VIEW noversion.v_zelk_version_db AS SELECT 'x'::text AS description;"
      "GRANT USAGE ON SCHEMA noversion TO \"VANTRIMQUOSHEL\";"
      "GRANT SELECT ON ALL TABLES IN SCHEMA noversion TO \"VANTRIMQUOSHEL\";");
  Ui(*form_).edShema->setText("NOVERSION");
  const auto [text, title] = Test();
  EXPECT_TRUE(text.startsWith("Ошибка соединения: ")) << text.toStdString();
  EXPECT_NE(text, "Ошибка соединения: проверьте правильность схемы соединения!");
  EXPECT_TRUE(Red());
}

TEST_F(DatabasePageTest, ARefusedLoginNamesTheAccount) {
  Ui(*form_).edWebDBPass->setText("wrong password");
  const auto [text, title] = Test();
  EXPECT_EQ(text, "Неправильные параметры пользователя VANTRIMQUOSHEL");
  EXPECT_TRUE(Red());
}

// A login role of its own for one test, with the services' rights (a member of their account);
// dropped again at the end. Roles belong to the whole cluster, so the name is the database's.
class OtherAccount {
 public:
  explicit OtherAccount(PgTestDatabase& db) : db_(db), name_(db.Name() + "_other") {
    db_.Exec("CREATE ROLE \"" + name_ + "\" LOGIN PASSWORD '" + std::string(kPassword) +
             "' IN ROLE \"" + kWebAccount + "\"");
  }
  ~OtherAccount() {
    try {
      db_.Exec("DROP ROLE IF EXISTS \"" + name_ + "\"");
    } catch (...) {
      // The cluster is thrown away at the end anyway.
    }
  }
  const std::string& name() const { return name_; }
  static constexpr std::string_view kPassword = "other pass 7";

 private:
  PgTestDatabase& db_;
  std::string name_;
};

TEST_F(DatabasePageTest, TheTestUsesTheAccountThePageShows) {
  const OtherAccount other(*db_);
  // What the module read last is the services' account made wrong: only the page's values can
  // make the test succeed.
  module_->Settings.Set(SettingId::WebDBLogin, std::string(kWebAccount));
  module_->Settings.Set(SettingId::WebDBPass, "not the password");
  Ui(*form_).edWebDBLogin->setText(QString::fromStdString(other.name()));
  Ui(*form_).edWebDBPass->setText(QString::fromUtf8(OtherAccount::kPassword.data()));
  auto [text, title] = Test();
  EXPECT_EQ(text, "Соединение успешно!");
  EXPECT_TRUE(Green());
  EXPECT_FALSE(Ui(*form_).lblVerNum->text().isEmpty());

  // A refused login names the account that was refused.
  Ui(*form_).edWebDBPass->setText("wrong");
  std::tie(text, title) = Test();
  EXPECT_EQ(text.toStdString(), "Неправильные параметры пользователя " + other.name());
  EXPECT_TRUE(Red());
  EXPECT_FALSE(Key(std::string(DBServerKey))->ValueExists("WebDBLogin"));
}

TEST_F(DatabasePageTest, TheStoredAccountReachesTheTest) {
  const OtherAccount other(*db_);
  {
    auto db = Key(std::string(DBServerKey));
    WriteSecret(*db, SettingId::WebDBLogin, other.name());
    WriteSecret(*db, SettingId::WebDBPass, OtherAccount::kPassword);
    db->WriteString("ServerNameWeb", db_->ServerName());
  }
  module_->ReadSettings();
  module_->FillForm(*form_);
  EXPECT_EQ(Ui(*form_).edWebDBLogin->text().toStdString(), other.name());
  const auto [text, title] = Test();
  EXPECT_EQ(text, "Соединение успешно!");
  EXPECT_TRUE(Green());
}

TEST_F(DatabasePageTest, AServerThatCannotBeReachedGivesTheClientsText) {
  Ui(*form_).cbServerName->setEditText("host=" + QString::fromStdString(dir_->string()) +
                                       " port=1");
  const auto [text, title] = Test();
  EXPECT_TRUE(text.startsWith("Ошибка соединения: ")) << text.toStdString();
  EXPECT_GT(text.size(), QString("Ошибка соединения: ").size());
  EXPECT_TRUE(Red());
  // A second test empties the version first.
  Ui(*form_).cbServerName->setEditText(QString::fromStdString(db_->ServerName()));
  Test();
  EXPECT_FALSE(Ui(*form_).lblVerNum->text().isEmpty());
  Ui(*form_).cbServerName->setEditText("host=" + QString::fromStdString(dir_->string()) +
                                       " port=1");
  Test();
  EXPECT_TRUE(Ui(*form_).lblVerNum->text().isEmpty());
}

}  // namespace
}  // namespace zelk::test
