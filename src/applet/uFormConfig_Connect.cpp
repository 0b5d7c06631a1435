// The database page: the connection test with the values that the page shows, and the list of
// connection services offered for the server field.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTextStream>
#include <set>

#include "common/settings.h"
#include "common/uZelkExport_Constants.h"
#include "db/db.h"
#include "uCPLMain.h"
#include "uFormConfig.h"
#include "uTimeTable.h"
#include "widgets.h"

namespace zelk {

namespace {

// The connection service files that the PostgreSQL client reads: the user's
// ($PGSERVICEFILE or ~/.pg_service.conf) and the system's ($PGSYSCONFDIR/pg_service.conf).
std::vector<QString> ServiceFiles() {
  std::vector<QString> files;
  const QString user = qEnvironmentVariable("PGSERVICEFILE");
  files.push_back(!user.isEmpty() ? user : QDir::homePath() + "/.pg_service.conf");
  const QString sysconf = qEnvironmentVariable("PGSYSCONFDIR", "/etc/postgresql-common");
  files.push_back(sysconf + "/pg_service.conf");
  return files;
}

// The section names of the service files: the names that the server field accepts alone.
std::set<QString> ConnectionServices() {
  std::set<QString> names;
  for (const QString& path : ServiceFiles()) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) continue;
    QTextStream in(&file);
    while (!in.atEnd()) {
      const QString line = in.readLine().trimmed();
      if (line.startsWith('[') && line.endsWith(']') && line.size() > 2) {
        names.insert(line.mid(1, line.size() - 2).trimmed());
      }
    }
  }
  return names;
}

// The refused-login message names the account of the built-in setting; with another account
// set, it names the one that was refused.
QString RefusedAccountText(QString text, const std::string& login) {
  if (login != kDefaultWebDBAccount) {
    text.replace(QString::fromUtf8(kDefaultWebDBAccount.data(),
                                   static_cast<qsizetype>(kDefaultWebDBAccount.size())),
                 QString::fromStdString(login));
  }
  return text;
}

}  // namespace

void TfmConfig::PrepareControls() {
  // The Oracle homes have no client to name them here: the items keep their design texts and the
  // chosen index, which is only kept with the settings.
  FillServerList();
  frmTimetable->EveryNTime = IntervalWeb;
  frmTimetable->SetKeys(std::string(WebScheduleKey));
}

void TfmConfig::FillServerList() {
  const QString text = cbServerName->currentText();
  cbServerName->clear();
  for (const QString& name : ConnectionServices()) cbServerName->addItem(name);
  cbServerName->setCurrentIndex(cbServerName->findText(text, Qt::MatchExactly));
  // The field is free text: a connection string need not be listed.
  cbServerName->setEditText(text);
}

void TfmConfig::cbOraHomeChange() {
  test_connection_->Home = cbOraHome->currentIndex();
  FillServerList();
}

void TfmConfig::ShowConnectionState(bool Connecting) {
  shRed->SetLit(false);
  shYellow->SetLit(false);
  shGreen->SetLit(false);
  if (Connecting) {
    shYellow->SetLit(true);
    shYellow->repaint();  // the connect that follows blocks the window
    return;
  }
  if (test_connection_->Connected()) {
    // At once: the version query that follows blocks the window as well.
    shGreen->SetLit(true);
    shGreen->repaint();
  } else {
    shRed->SetLit(true);
  }
}

void TfmConfig::btConnectClick() {
  db::TOraSession& session = *test_connection_;
  lblVerNum->clear();
  // The account that the page shows, as it would be saved.
  const std::string login = edWebDBLogin->text().toStdString();
  session.Username = login;
  session.Password = edWebDBPass->text().toStdString();
  session.Server = cbServerName->currentText().toStdString();
  session.Home = cbOraHome->currentIndex();
  session.Schema.clear();  // set below, as part of the version query

  ShowConnectionState(true);
  QApplication::setOverrideCursor(Qt::BusyCursor);
  QString failure;
  try {
    session.Connect();
  } catch (const db::EDAError& e) {
    failure = e.ErrorCode() == 1017 ? RefusedAccountText(Word("rstrmsgoraerr1017"), login)
                                    : Word("rstrmsgoraerrother") + QString::fromStdString(e.what());
  } catch (const std::exception& e) {
    failure = Word("rstrmsgoraerrother") + QString::fromStdString(e.what());
  }
  QApplication::restoreOverrideCursor();
  ShowConnectionState(false);
  if (!session.Connected()) {
    if (failure.isEmpty()) failure = Word("rstrmsgoraerrother");
    ShowMessageDlg(failure, mtError, mbOK);
    return;
  }

  // The schema reaches the server as a bound value, never as part of the statement: it becomes
  // the current schema, and the view is read from there.
  QString version;
  try {
    session.SetSchema(edShema->text().toStdString());
    db::TOraQuery query(&session);
    query.SetSQL("select * from V_ZELK_VERSION_DB t");
    query.Open();
    version = QString::fromStdString(query.FieldByName("VERSION").AsString());
  } catch (const db::EDAError& e) {
    failure = e.ErrorCode() == 6550 || e.ErrorCode() == 942
                  ? Word("rstrmsgoraerr6550")
                  : Word("rstrmsgoraerrother") + QString::fromStdString(e.what());
  } catch (const std::exception& e) {
    failure = Word("rstrmsgoraerrother") + QString::fromStdString(e.what());
  }
  session.Disconnect();
  if (!failure.isEmpty()) {
    ShowConnectionState(false);
    ShowMessageDlg(failure, mtError, mbOK);
    return;
  }
  // The green light stays lit after the disconnect.
  lblVerNum->setText(version);
  ShowMessageDlg(Word("rstrmsgoraconn"), mtInformation, mbOK);
}

}  // namespace zelk
