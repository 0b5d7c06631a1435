// The database page's connection test as the page shows it: the lights (yellow while it connects,
// green while its connection is open, red otherwise), the version found, the messages of a
// failure, the wait pointer during the connect, and the list of connection services offered for
// the server field. The test itself runs beside the window (dbprobe.h).
#pragma once

#include <QString>
#include <memory>
#include <string>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace zelk {

class IFormMessages;
class TConnectionProbe;
class TShape;
struct TProbeOutcome;

class TConnectionTest {
 public:
  // The page's controls that the test reads and shows its state in.
  struct Controls {
    QComboBox* home;
    QComboBox* server;
    QLineEdit* schema;
    QLineEdit* login;
    QLineEdit* password;
    QPushButton* button;
    TShape* red;
    TShape* yellow;
    TShape* green;
    QLabel* version;
  };

  // Made in the window's thread, where the test's outcome arrives; Messages: where the failures
  // and the success are told.
  TConnectionTest(Controls Controls, IFormMessages& Messages);
  // Stops a test under way without a message.
  ~TConnectionTest();
  TConnectionTest(const TConnectionTest&) = delete;
  TConnectionTest& operator=(const TConnectionTest&) = delete;

  // Starts a test with the account that the page shows; nothing while one runs.
  void Start();
  // Ends a test under way without a message (the window closes).
  void Stop();
  // The lights: yellow while connecting, else green while the connection is open, else red.
  void ShowState(bool Connecting);
  // The Oracle home chosen: kept, and the server list read again.
  void HomeChanged();
  // The connection services that the client knows, offered for the server field; its text stays.
  void FillServerList();

  // Whether the test's connection is open (between its connect and the end of its version query).
  bool Connected() const { return connected_; }
  // The Oracle home the test was last pointed at.
  int Home() const { return home_; }

 private:
  void OnConnected();
  void OnDone(const TProbeOutcome& outcome);
  void SetWaitCursor(bool on);

  Controls c_;
  IFormMessages& messages_;
  int home_ = 0;
  std::string login_;  // the account of the test under way
  bool connected_ = false;
  bool wait_cursor_ = false;
  // What a stopped test had sent on its way is not taken for a later one.
  unsigned number_ = 0;
  std::unique_ptr<TConnectionProbe> probe_;  // last: stopped first
};

}  // namespace zelk
