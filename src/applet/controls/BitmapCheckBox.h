// TBitmapCheckBox: a three-state check box drawn from small bitmaps, with a hover ring, a pressed
// look, a disabled look and a dotted focus rectangle around its caption.
//
// Click() is raised by every change of State, and once more after every release of a mouse button
// and of a key: a left click that toggles raises it twice, the first time with the new state set.
#pragma once

#include <QImage>
#include <QRect>
#include <QString>
#include <QWidget>
#include <array>

#include "controls/uControlConstants.h"

namespace zelk {

class TBitmapCheckBox : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kBoxSize = 13;

  explicit TBitmapCheckBox(QWidget* parent = nullptr);

  TAlignment Alignment() const { return alignment_; }
  void SetAlignment(TAlignment value);  // left or right
  bool AllowGrayed() const { return allow_grayed_; }
  void SetAllowGrayed(bool value) { allow_grayed_ = value; }
  TBitmapCheckBoxState State() const { return state_; }
  void SetState(TBitmapCheckBoxState value);
  bool Checked() const { return state_ == cbChecked; }
  void SetChecked(bool value) { SetState(value ? cbChecked : cbUnchecked); }
  virtual void Toggle();

  QString Caption() const { return caption_; }
  void SetCaption(const QString& caption);
  TColor Color() const { return color_; }
  void SetColor(TColor value);

  bool Hover() const { return hover_; }
  bool Pressed() const { return pressed_; }
  // Where the box lies: x 0 (left) or Width - 13 (right), y Height / 2 - 6.
  QPoint BoxPos() const;
  QRect CaptionRect() const;
  // The dotted focus rectangle for a caption of tw x th pixels in a control of w x h (right and
  // bottom exclusive).
  static QRect FocusRect(TAlignment alignment, int w, int h, int tw, int th);

  // The seven bitmaps of the control, by their resource names ("CB_UNPRESS", "CB_FLAG", ...); the
  // transparent ones have their magenta turned transparent.
  static QImage Resource(const char* name);

  // Room for the box and the caption, at least the size at creation.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 signals:
  void Click();
  void MouseEnter(QObject* sender);
  void MouseLeave(QObject* sender);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  enum Picture {
    kUnpressedBox,
    kPressedBox,
    kHoverRing,
    kFlag,
    kGrayed,
    kDisabledBox,
    kDisFlag,
    kDisGrayed,
    kPictureCount
  };
  void DrawBox(QPainter& painter, int x, int y) const;
  void RepaintBox();
  int LetterHeight() const;

  std::array<QImage, kPictureCount> pictures_;
  bool hover_ = false;
  bool pressed_ = false;
  TAlignment alignment_ = taLeftJustify;
  bool allow_grayed_ = false;
  TBitmapCheckBoxState state_ = cbUnchecked;
  QString caption_;
  TColor color_;
};

}  // namespace zelk
