// Shared helpers of the applet tests: the offscreen application, a private folder and registry
// hive per test, the applet module on them, and answering the modal dialogs that the applet opens.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "../support/env.h"
#include "../support/tempdir.h"
#include "platform/registry/registry.h"
#include "uFormConfig.h"

class QWidget;

// Texts in test messages as text.
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}

namespace zelk {
class TamDCOMConfig;
}

namespace zelk::test {

// White-box access to the settings form: its components, and the handlers that tests run
// directly rather than through a click.
class FormAccess {
 public:
  explicit FormAccess(TfmConfig& form) : form_(form) {}
  static TfmConfigControls& Controls(TfmConfig& form) { return form; }

  void sbTabsItemClick(QListWidgetItem* item) { form_.sbTabsItemClick(item); }
  void chkGenerateLoginClick() { form_.chkGenerateLoginClick(); }
  void chkGenerateLoginForFirmClick() { form_.chkGenerateLoginForFirmClick(); }
  void FillServerList() { form_.FillServerList(); }
  void cbOraHomeChange() { form_.cbOraHomeChange(); }
  void cbLanguagesChange() { form_.cbLanguagesChange(); }
  void btnOutStartClick() { form_.btnOutStartClick(); }
  void btnOutStopClick() { form_.btnOutStopClick(); }
  void TabSheet7Show() { form_.TabSheet7Show(); }
  void tmrServicesTimer() { form_.tmrServicesTimer(); }

 private:
  TfmConfig& form_;
};

inline TfmConfigControls& Ui(TfmConfig& form) {
  return FormAccess::Controls(form);
}
inline FormAccess Handlers(TfmConfig& form) {
  return FormAccess(form);
}

// The one QApplication of the test program, on the offscreen platform.
void EnsureApplication();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

// Runs handler with the next modal window that opens (a message box, a dialog), from inside that
// window's own event loop; the handler closes it. Fails the test when none opens within 10 s.
void OnNextModal(std::function<void(QWidget*)> handler);
// The text of a message box; "" for another window.
QString MessageText(QWidget* modal);
QString MessageTitle(QWidget* modal);
// Presses the message box's button with this text (its only button when text is empty).
void PressButton(QWidget* modal, const QString& text = QString());

// Stops the process with SIGSTOP and returns once every thread of it has stopped (the signal
// takes effect a moment after kill returns); false when it has not within 10 s.
bool StopProcess(int pid);

// A test with its own folder, registry hive ($ZELK_REGISTRY) with the install folder Path set to
// install/ in that folder, and a language folder.
class AppletTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A module on this test's hive whose language files live in lang_dir_.
  std::unique_ptr<TamDCOMConfig> MakeModule() const;
  // A registry object on the hive with key open (created).
  std::unique_ptr<reg::Registry> Key(const std::string& key) const;

  std::unique_ptr<TempDir> dir_;
  std::string hive_;
  std::string lang_dir_;                     // ends in "/"
  std::unique_ptr<ScopedEnv> registry_env_;  // $ZELK_REGISTRY names hive_ while the test runs
};

}  // namespace zelk::test
