#include "uZelkBaseForm.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>

namespace zelk {

namespace {

bool IsCtrlDel(const QKeyEvent* key) {
  return key->key() == Qt::Key_Delete &&
         (key->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier;
}

}  // namespace

TZelkBaseForm::TZelkBaseForm(QWidget* parent) : QDialog(parent) {
  resize(215, 108);
  QFont font("MS Sans Serif");
  font.setPixelSize(11);
  setFont(font);
  setBackgroundRole(QPalette::Button);
  setAutoFillBackground(true);

  actCtrlDelBlock = new QAction(this);
  actCtrlDelBlock->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Delete));
  connect(actCtrlDelBlock, &QAction::triggered, this, [this] { actCtrlDelBlockExecute(); });
  // The key is taken before any control or frame of the form sees it: the toolkit offers a key
  // to the focused control first, so the form watches the whole application for it.
  qApp->installEventFilter(this);
}

TZelkBaseForm::~TZelkBaseForm() {
  qApp->removeEventFilter(this);
}

void TZelkBaseForm::FormCreate() {}

bool TZelkBaseForm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::ShortcutOverride && event->type() != QEvent::KeyPress) {
    return false;
  }
  auto* widget = qobject_cast<QWidget*>(watched);
  if (widget == nullptr || (widget != this && !isAncestorOf(widget))) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  if (!IsCtrlDel(key)) return false;
  if (event->type() == QEvent::ShortcutOverride) {
    // Accepted: the key comes as a key press (which is dropped below) instead of a shortcut.
    event->accept();
    return true;
  }
  actCtrlDelBlock->trigger();
  return true;
}

}  // namespace zelk
