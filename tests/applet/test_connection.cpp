// The connection test of the database page against the reference web database: the version on
// success, and the message and light of each failure. Nothing of it reaches the registry.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <functional>
#include <regex>
#include <string>
#include <string_view>
#include <tuple>

#include "../support/net.h"
#include "../support/pgtest.h"
#include "applet_fixture.h"
#include "common/settings.h"
#include "common/uZelkExport_Constants.h"
#include "dbprobe.h"
#include "uCPLMain.h"
#include "uFormConfig.h"
#include "widgets.h"

namespace zelk::test {
namespace {

// Clicks the test button and waits for the message that ends the test: its text and title.
std::pair<QString, QString> RunConnectionTest(TfmConfig& form) {
  std::pair<QString, QString> shown;
  bool answered = false;
  OnNextModal([&](QWidget* box) {
    shown = {MessageText(box), MessageTitle(box)};
    PressButton(box);
    answered = true;
  });
  Ui(form).btConnect->click();
  EXPECT_TRUE(QTest::qWaitFor([&] { return answered; }, 30000));
  return shown;
}

class DatabasePageTest : public AppletTest {
 protected:
  void SetUp() override {
    AppletTest::SetUp();
    db_ = std::make_unique<PgTestDatabase>();
    ZELK_REQUIRE_PG(*db_);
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
  std::pair<QString, QString> Test() { return RunConnectionTest(*form_); }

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
  EXPECT_FALSE(form_->TestConnected());  // closed between tests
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

// A test that gives up on its query, because its time ran out or the form closed, cancels the
// query on the server: no server process goes on with it.
TEST_F(DatabasePageTest, AQueryGivenUpIsCancelledOnTheServer) {
  db_->Exec(
      "CREATE SCHEMA slow;"
      "CREATE VIEW slow.v_zelk_version_db AS SELECT 'x'::text AS version FROM pg_sleep(120);"
      "GRANT USAGE ON SCHEMA slow TO \"VANTRIMQUOSHEL\";"
      "GRANT SELECT ON slow.v_zelk_version_db TO \"VANTRIMQUOSHEL\";");
  const auto running = [&] {
    return db_
        ->Scalar(
            "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
            "'%V_ZELK_VERSION_DB%' AND pid <> pg_backend_pid()")
        .value_or("?");
  };
  struct Case {
    const char* what;
    std::function<void()> give_up;
  } cases[] = {
      {"the time runs out", [&] { (void)Test(); }},
      {"the form closes",
       [&] {
         Ui(*form_).btConnect->click();
         ASSERT_TRUE(QTest::qWaitFor([&] { return running() == "1"; }, 10000));
         form_->done(mrCancel);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    form_->show();
    Ui(*form_).edShema->setText("SLOW");
    c.give_up();
    EXPECT_TRUE(QTest::qWaitFor([&] { return running() == "0"; }, 10000)) << running();
  }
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

// The test connects as the services do: a server that names several hosts is tried host by host
// in its order, each within its own limit, and the test says which host answered or why none did.
TEST_F(DatabasePageTest, TheHostsAreTriedInTurnAsTheServicesTryThem) {
  SilentListener first, second;
  const std::string server = db_->ServerName();
  const std::smatch found = [&] {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(server, m, std::regex("host=(\\S+) port=(\\d+)")));
    return m;
  }();
  const QString host = QString::fromStdString(found[1].str());
  const QString port = QString::fromStdString(found[2].str());
  const QString rest = QString::fromStdString(
      std::regex_replace(server, std::regex("host=\\S+ port=\\d+"), "connect_timeout=2"));
  const QString silent = QString(
      "connection to server at \"127.0.0.1\", port %1 failed: timeout "
      "expired (no answer within 2 s)");
  struct Case {
    QString server;
    QString message;
    bool green;
  } cases[] = {
      {QString("host=127.0.0.1,127.0.0.1,%1 port=%2,%3,%4 ")
               .arg(host)
               .arg(first.port())
               .arg(second.port())
               .arg(port) +
           rest,
       "Соединение успешно! Ответил сервер " + host + ":" + port + ".", true},
      {QString("host=127.0.0.1,127.0.0.1 port=%1,%2 ").arg(first.port()).arg(second.port()) + rest,
       "Ошибка соединения: " + silent.arg(first.port()) + "; " + silent.arg(second.port()), false},
      {QString("host=%1,127.0.0.1 port=%2,%3 ").arg(host).arg(port).arg(first.port()) + rest,
       "Соединение успешно! Ответил сервер " + host + ":" + port + ".", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server.toStdString());
    Ui(*form_).cbServerName->setEditText(c.server);
    const auto [text, title] = Test();
    EXPECT_EQ(text, c.message);
    EXPECT_EQ(c.green ? Green() : Red(), true);
    EXPECT_EQ(Ui(*form_).lblVerNum->text().isEmpty(), !c.green);
  }
}

class SilentDatabaseTest : public AppletTest {
 protected:
  void SetUp() override {
    AppletTest::SetUp();
    module_ = MakeModule();
    module_->ReadSettings();
    form_ = std::make_unique<TfmConfig>(*module_);
    module_->FillForm(*form_);
    form_->show();
    // The connection string's own limit per host, which the services' connects honour too.
    Ui(*form_).cbServerName->setEditText(
        QString("host=127.0.0.1 port=%1 dbname=web connect_timeout=2").arg(server_.port()));
    Ui(*form_).edShema->setText("ZELK");
  }
  void TearDown() override {
    form_.reset();
    module_.reset();
    AppletTest::TearDown();
  }

  SilentListener server_;
  std::unique_ptr<TamDCOMConfig> module_;
  std::unique_ptr<TfmConfig> form_;
};

TEST_F(SilentDatabaseTest, TheTestEndsWithinItsLimitAndTheWindowAnswersMeanwhile) {
  QString shown;
  bool answered = false;
  OnNextModal([&](QWidget* box) {
    shown = MessageText(box);
    PressButton(box);
    answered = true;
  });
  Ui(*form_).btConnect->click();
  // The click has returned with the test under way: yellow, the button off until it ends.
  EXPECT_TRUE(Ui(*form_).shYellow->Lit());
  EXPECT_FALSE(Ui(*form_).btConnect->isEnabled());
  // The window answers: a click on the side bar shows its page at once.
  QListWidgetItem* schedule = Ui(*form_).sbTabs->item(3);
  QTest::mouseClick(Ui(*form_).sbTabs->viewport(), Qt::LeftButton, {},
                    Ui(*form_).sbTabs->visualItemRect(schedule).center());
  EXPECT_EQ(Ui(*form_).pcTabs->currentWidget(), Ui(*form_).TabSheet4);
  EXPECT_FALSE(answered);

  // The limit ends it, with the message of any other failure and the red light.
  ASSERT_TRUE(QTest::qWaitFor([&] { return answered; }, 30000));
  EXPECT_EQ(shown, QString("Ошибка соединения: connection to server at \"127.0.0.1\", port %1 "
                           "failed: timeout expired (no answer within 2 s)")
                       .arg(server_.port()));
  EXPECT_TRUE(Ui(*form_).shRed->Lit());
  EXPECT_FALSE(Ui(*form_).shYellow->Lit());
  EXPECT_TRUE(Ui(*form_).btConnect->isEnabled());
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_FALSE(form_->TestConnected());
}

TEST_F(SilentDatabaseTest, ClosingTheFormEndsATestUnderWay) {
  Ui(*form_).btConnect->click();
  ASSERT_FALSE(Ui(*form_).btConnect->isEnabled());
  form_->done(mrCancel);  // "Отменить": no wait for the server, no message afterwards
  EXPECT_TRUE(Ui(*form_).btConnect->isEnabled());
  EXPECT_TRUE(Ui(*form_).shRed->Lit());
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  // A test under way when the form goes is stopped with it.
  form_->show();
  Ui(*form_).btConnect->click();
  form_.reset();
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

}  // namespace
}  // namespace zelk::test
