// TZelkBaseForm, the base of the applet's forms: a common look (button-face background, an 11-pixel
// "MS Sans Serif" font where the system has it, 215 x 108 unless a derived form says otherwise),
// and Ctrl+Del taken by the form itself, anywhere in it, doing nothing: it reaches no control and
// no action of a frame placed on the form.
#pragma once

#include <QDialog>

class QAction;

namespace zelk {

class TZelkBaseForm : public QDialog {
  Q_OBJECT

 public:
  explicit TZelkBaseForm(QWidget* parent = nullptr);
  ~TZelkBaseForm() override;

  // The base's creation step; a derived form's own creation step runs it first. Text here is
  // Unicode throughout, so the children need no character set of their own: nothing to do.
  void FormCreate();
  void actCtrlDelBlockExecute() {}

  QAction* actCtrlDelBlock;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace zelk
