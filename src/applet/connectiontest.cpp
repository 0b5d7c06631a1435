#include "connectiontest.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextStream>
#include <set>
#include <utility>
#include <vector>

#include "common/settings.h"
#include "dbprobe.h"
#include "formmessages.h"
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

TConnectionTest::TConnectionTest(Controls Controls, IFormMessages& Messages)
    : c_(Controls), messages_(Messages) {}

TConnectionTest::~TConnectionTest() {
  probe_.reset();  // stopped where it is, before the window goes
  SetWaitCursor(false);
}

void TConnectionTest::FillServerList() {
  const QString text = c_.server->currentText();
  c_.server->clear();
  for (const QString& name : ConnectionServices()) c_.server->addItem(name);
  c_.server->setCurrentIndex(c_.server->findText(text, Qt::MatchExactly));
  // The field is free text: a connection string need not be listed.
  c_.server->setEditText(text);
}

void TConnectionTest::HomeChanged() {
  home_ = c_.home->currentIndex();
  FillServerList();
}

void TConnectionTest::ShowState(bool Connecting) {
  c_.red->SetLit(false);
  c_.yellow->SetLit(false);
  c_.green->SetLit(false);
  if (Connecting) {
    c_.yellow->SetLit(true);
  } else if (connected_) {
    c_.green->SetLit(true);
  } else {
    c_.red->SetLit(true);
  }
}

void TConnectionTest::Start() {
  if (probe_) return;  // one test at a time
  c_.version->clear();
  // The account that the page shows, as it would be saved.
  TProbeRequest request;
  request.Username = c_.login->text().toStdString();
  request.Password = c_.password->text().toStdString();
  request.Server = c_.server->currentText().toStdString();
  request.Schema = c_.schema->text().toStdString();
  home_ = c_.home->currentIndex();
  login_ = request.Username;
  connected_ = false;

  ShowState(true);
  SetWaitCursor(true);
  // The test runs in a thread of its own: the window answers meanwhile, and the test ends within
  // its limit whatever the server does.
  c_.button->setEnabled(false);
  const unsigned test = ++number_;
  probe_ = std::make_unique<TConnectionProbe>(
      std::move(request), kConnectionTestLimit,
      [this, test] {
        if (test == number_) OnConnected();
      },
      [this, test](const TProbeOutcome& outcome) {
        if (test == number_) OnDone(outcome);
      });
}

void TConnectionTest::Stop() {
  if (!probe_) return;
  ++number_;
  probe_.reset();
  SetWaitCursor(false);
  c_.button->setEnabled(true);
  connected_ = false;
  ShowState(false);
}

void TConnectionTest::OnConnected() {
  // The wait pointer covers only the connect.
  SetWaitCursor(false);
  connected_ = true;
  ShowState(false);
}

void TConnectionTest::OnDone(const TProbeOutcome& outcome) {
  probe_.reset();  // its thread has ended
  SetWaitCursor(false);
  c_.button->setEnabled(true);
  // The test's connection is closed again, whatever the outcome.
  connected_ = false;
  const QString message = QString::fromStdString(outcome.message);
  switch (outcome.stage) {
    case TProbeOutcome::Stage::Connect:
      ShowState(false);
      messages_.ShowMessageDlg(outcome.code == 1017
                                   ? RefusedAccountText(messages_.Word("rstrmsgoraerr1017"), login_)
                                   : messages_.Word("rstrmsgoraerrother") + message,
                               mtError, mbOK);
      break;
    case TProbeOutcome::Stage::Query:
      ShowState(false);
      messages_.ShowMessageDlg(outcome.code == 6550 || outcome.code == 942
                                   ? messages_.Word("rstrmsgoraerr6550")
                                   : messages_.Word("rstrmsgoraerrother") + message,
                               mtError, mbOK);
      break;
    case TProbeOutcome::Stage::Done:
      // The green light stays lit after the disconnect.
      c_.version->setText(QString::fromStdString(outcome.version));
      messages_.ShowMessageDlg(
          outcome.host.empty()
              ? messages_.Word("rstrmsgoraconn")
              : messages_.Word("rstrmsgoraconn") + " " +
                    messages_.Word("rstrmsgoraconnhost").arg(QString::fromStdString(outcome.host)),
          mtInformation, mbOK);
      break;
  }
}

void TConnectionTest::SetWaitCursor(bool on) {
  if (on == wait_cursor_) return;
  wait_cursor_ = on;
  if (on) {
    QApplication::setOverrideCursor(Qt::BusyCursor);
  } else {
    QApplication::restoreOverrideCursor();
  }
}

}  // namespace zelk
