// The message boxes of the settings window: their kinds, buttons and results, the box itself in
// the window's language, and what a part of the window needs in order to speak to the user.
#pragma once

#include <QString>

class QWidget;

namespace zelk {

class TFormTexts;

enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

// Buttons of a message dialog (a set of bits) and the modal results they give.
enum TMsgDlgBtn : unsigned {
  mbYes = 1u << 0,
  mbNo = 1u << 1,
  mbOK = 1u << 2,
  mbCancel = 1u << 3,
  mbAbort = 1u << 4,
  mbRetry = 1u << 5,
  mbIgnore = 1u << 6,
  mbAll = 1u << 7,
  mbNoToAll = 1u << 8,
  mbYesToAll = 1u << 9,
};
enum TModalResult : int {
  mrNone = 0,
  mrOk = 1,
  mrCancel = 2,
  mrAbort = 3,
  mrRetry = 4,
  mrIgnore = 5,
  mrYes = 6,
  mrNo = 7,
  mrAll = 8,
  mrNoToAll = 9,
  mrYesToAll = 10,
};

// The window as the units of its pages speak through it.
class IFormMessages {
 public:
  // A message box in the window's language; every message of the window goes through it.
  virtual int ShowMessageDlg(const QString& Msg, TMsgDlgType DlgType, unsigned Buttons) = 0;
  // A WORDS text as last read (messages, dialog buttons and titles).
  virtual QString Word(const char* key) const = 0;

 protected:
  ~IFormMessages() = default;
};

// A modal message box over Parent, its title and button texts from Texts; the modal result of the
// button pressed (mrCancel when the box is closed otherwise).
int MessageDlg(QWidget* Parent, const TFormTexts& Texts, const QString& Msg, TMsgDlgType DlgType,
               unsigned Buttons);

}  // namespace zelk
