/*
 * Runs a modal QMessageBox in the window's language. The dialog type picks the icon and the title
 * word, and each bit set in Buttons adds one button with a translated text and a role. The button
 * that is clicked is mapped back to its modal result.
 */
#include "formmessages.h"

#include <QMessageBox>
#include <QPushButton>
#include <map>

#include "formtexts.h"

namespace zelk {

int MessageDlg(QWidget* Parent, const TFormTexts& Texts, const QString& Msg, TMsgDlgType DlgType,
               unsigned Buttons) {
  QMessageBox box(Parent);
  box.setText(Msg);
  switch (DlgType) {
    case mtWarning:
      box.setIcon(QMessageBox::Warning);
      box.setWindowTitle(Texts.Word("rstrmsgwarning"));
      break;
    case mtError:
      box.setIcon(QMessageBox::Critical);
      box.setWindowTitle(Texts.Word("rstrmsgerror"));
      break;
    case mtInformation:
      box.setIcon(QMessageBox::Information);
      box.setWindowTitle(Texts.Word("rstrmsginform"));
      break;
    case mtConfirmation:
      box.setIcon(QMessageBox::Question);
      box.setWindowTitle(Texts.Word("rstrmsgconfirm"));
      break;
    // mtCustom shows no icon and borrows the information title.
    case mtCustom:
      box.setIcon(QMessageBox::NoIcon);
      box.setWindowTitle(Texts.Word("rstrmsginform"));
      break;
  }
  struct ButtonKind {
    TMsgDlgBtn bit;
    TModalResult result;
    const char* key;
    QMessageBox::ButtonRole role;
  };
  // Bits of Buttons that no row names add nothing; rows are visited in this order when buttons are
  // added.
  static const ButtonKind kinds[] = {
      {mbYes, mrYes, "rstrmsgyes", QMessageBox::YesRole},
      {mbNo, mrNo, "rstrmsgno", QMessageBox::NoRole},
      {mbOK, mrOk, "rstrmsgok", QMessageBox::AcceptRole},
      {mbCancel, mrCancel, "rstrmsgcancel", QMessageBox::RejectRole},
      {mbAbort, mrAbort, "rstrmsgabort", QMessageBox::RejectRole},
      {mbRetry, mrRetry, "rstrmsgretry", QMessageBox::AcceptRole},
      {mbIgnore, mrIgnore, "rstrmsgignore", QMessageBox::AcceptRole},
      {mbAll, mrAll, "rstrmsgall", QMessageBox::YesRole},
      {mbNoToAll, mrNoToAll, "rstrmsgnotall", QMessageBox::NoRole},
      {mbYesToAll, mrYesToAll, "rstrmsgyesall", QMessageBox::YesRole},
  };
  std::map<QAbstractButton*, TModalResult> results;
  for (const ButtonKind& kind : kinds) {
    if ((Buttons & kind.bit) == 0) continue;
    QPushButton* button = box.addButton(Texts.Word(kind.key), kind.role);
    results[button] = kind.result;
    // Escape then triggers Cancel, so Esc returns mrCancel through the map below.
    if (kind.bit == mbCancel) box.setEscapeButton(button);
  }
  box.exec();
  // A null clicked button, or one missing from the map, falls back to mrCancel. For example,
  // Buttons = mbYes | mbCancel (1 | 8 = 9) adds Yes then Cancel, and pressing Yes returns mrYes
  // (6).
  const auto it = results.find(box.clickedButton());
  return it == results.end() ? mrCancel : it->second;
}

}  // namespace zelk
