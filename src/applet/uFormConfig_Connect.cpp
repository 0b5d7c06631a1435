// The database page: the connection test with the values that the page shows, and the list of
// connection services offered for the server field.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextStream>
#include <set>

#include "common/settings.h"
#include "common/uZelkExport_Constants.h"
#include "dbprobe.h"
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
  oracle_home_ = cbOraHome->currentIndex();
  FillServerList();
}

void TfmConfig::ShowConnectionState(bool Connecting) {
  shRed->SetLit(false);
  shYellow->SetLit(false);
  shGreen->SetLit(false);
  if (Connecting) {
    shYellow->SetLit(true);
  } else if (test_connected_) {
    shGreen->SetLit(true);
  } else {
    shRed->SetLit(true);
  }
}

void TfmConfig::btConnectClick() {
  if (connection_test_) return;  // one test at a time
  lblVerNum->clear();
  // The account that the page shows, as it would be saved.
  TProbeRequest request;
  request.Username = edWebDBLogin->text().toStdString();
  request.Password = edWebDBPass->text().toStdString();
  request.Server = cbServerName->currentText().toStdString();
  request.Schema = edShema->text().toStdString();
  oracle_home_ = cbOraHome->currentIndex();
  test_login_ = request.Username;
  test_connected_ = false;

  ShowConnectionState(true);
  SetWaitCursor(true);
  // The test runs in a thread of its own: the window answers meanwhile, and the test ends within
  // its limit whatever the server does.
  btConnect->setEnabled(false);
  // What a stopped test had sent on its way is not taken for this one.
  const unsigned test = ++connection_test_number_;
  connection_test_ = std::make_unique<TConnectionProbe>(
      this, std::move(request), kConnectionTestLimit,
      [this, test] {
        if (test == connection_test_number_) ConnectionTestConnected();
      },
      [this, test](const TProbeOutcome& outcome) {
        if (test == connection_test_number_) ConnectionTestDone(outcome);
      });
}

void TfmConfig::StopConnectionTest() {
  if (!connection_test_) return;
  ++connection_test_number_;
  connection_test_.reset();
  SetWaitCursor(false);
  btConnect->setEnabled(true);
  test_connected_ = false;
  ShowConnectionState(false);
}

void TfmConfig::ConnectionTestConnected() {
  // The wait pointer covers only the connect.
  SetWaitCursor(false);
  test_connected_ = true;
  ShowConnectionState(false);
}

void TfmConfig::ConnectionTestDone(const TProbeOutcome& outcome) {
  connection_test_.reset();  // its thread has ended
  SetWaitCursor(false);
  btConnect->setEnabled(true);
  // The test's connection is closed again, whatever the outcome.
  test_connected_ = false;
  const QString message = QString::fromStdString(outcome.message);
  switch (outcome.stage) {
    case TProbeOutcome::Stage::Connect:
      ShowConnectionState(false);
      ShowMessageDlg(outcome.code == 1017
                         ? RefusedAccountText(Word("rstrmsgoraerr1017"), test_login_)
                         : Word("rstrmsgoraerrother") + message,
                     mtError, mbOK);
      break;
    case TProbeOutcome::Stage::Query:
      ShowConnectionState(false);
      ShowMessageDlg(outcome.code == 6550 || outcome.code == 942
                         ? Word("rstrmsgoraerr6550")
                         : Word("rstrmsgoraerrother") + message,
                     mtError, mbOK);
      break;
    case TProbeOutcome::Stage::Done:
      // The green light stays lit after the disconnect.
      lblVerNum->setText(QString::fromStdString(outcome.version));
      ShowMessageDlg(Word("rstrmsgoraconn"), mtInformation, mbOK);
      break;
  }
}

void TfmConfig::SetWaitCursor(bool on) {
  if (on == wait_cursor_) return;
  wait_cursor_ = on;
  if (on) {
    QApplication::setOverrideCursor(Qt::BusyCursor);
  } else {
    QApplication::restoreOverrideCursor();
  }
}

}  // namespace zelk
