#include "controls/RoundGroupBox.h"

#include <QEvent>
#include <QKeySequence>
#include <QPaintEvent>
#include <QPainter>
#include <QShortcutEvent>
#include <cstdlib>

namespace zelk {

namespace {

int Clamp(int value, int low, int high) {
  if (value >= high + 1) return high;
  if (value <= low - 1) return low;
  return value;
}

}  // namespace

TRoundGroupBox::TRoundGroupBox(QWidget* parent) : QWidget(parent) {
  color_ = FromQColor(palette().color(QPalette::Window));
  resize(185, 105);
  QPalette p = palette();
  p.setColor(QPalette::WindowText, ToQColor(0x00D05300));
  setPalette(p);
  setFocusPolicy(Qt::NoFocus);
  UpdateMargins();
}

// Each setter compares with the value as given, so a value that clamps to the stored one still
// repaints.
void TRoundGroupBox::SetBorderWidth(int value) {
  if (value == border_width_) return;
  border_width_ = Clamp(value, 1, 10);
  UpdateMargins();
  update();
}

void TRoundGroupBox::SetBorderColor(TColor value) {
  if (value == border_color_) return;
  border_color_ = value;
  update();
}

void TRoundGroupBox::SetCornersOffset(int value) {
  if (value == corners_offset_) return;
  corners_offset_ = Clamp(value, 1, 30);
  update();
}

void TRoundGroupBox::SetCaptionOffset(int value) {
  if (value == caption_offset_) return;
  caption_offset_ = Clamp(value, 1, 30);
  update();
}

void TRoundGroupBox::SetAlignment(TAlignment value) {
  if (value == alignment_) return;
  alignment_ = value;
  update();
}

void TRoundGroupBox::SetCaption(const QString& caption) {
  if (caption == caption_) return;
  caption_ = caption;
  UpdateAccelerator();
  update();
}

void TRoundGroupBox::SetColor(TColor value) {
  if (value == color_) return;
  color_ = value;
  update();
}

int TRoundGroupBox::LetterHeight() const {
  return fontMetrics().height();
}

int TRoundGroupBox::CornerEllipse() const {
  return std::abs(border_width_ - corners_offset_ - 1);
}

// The frame's outline runs through the first and the last pixel of the control, its right and
// bottom ends exclusive: a stroked QRect covers one pixel more than its size, so it ends one short.
QRect TRoundGroupBox::FrameRect() const {
  return QRect(QPoint(0, LetterHeight() / 2), QPoint(width() - 2, height() - 2));
}

QRect TRoundGroupBox::CaptionRect() const {
  return QRect(QPoint(caption_offset_, 0),
               QPoint(width() - caption_offset_ - 1, height() - border_width_ - 1));
}

void TRoundGroupBox::UpdateMargins() {
  const int m = border_width_ + 6;
  setContentsMargins(m, LetterHeight() + 4, m, m);
}

// The caption's accelerator is taken and does nothing: it must not move the focus to a child.
void TRoundGroupBox::UpdateAccelerator() {
  if (accelerator_id_ != 0) releaseShortcut(accelerator_id_);
  accelerator_id_ = 0;
  const QKeySequence key = QKeySequence::mnemonic(caption_);
  if (!key.isEmpty()) accelerator_id_ = grabShortcut(key);
}

bool TRoundGroupBox::event(QEvent* event) {
  if (event->type() == QEvent::Shortcut &&
      static_cast<QShortcutEvent*>(event)->shortcutId() == accelerator_id_) {
    return true;
  }
  return QWidget::event(event);
}

void TRoundGroupBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QColor fill = ToQColor(color_);
  painter.fillRect(rect(), fill);

  QPen pen(ToQColor(border_color_));
  pen.setWidth(border_width_);
  pen.setJoinStyle(Qt::MiterJoin);
  painter.setPen(pen);
  painter.setBrush(fill);
  painter.setFont(font());

  // The outline is centred on the rectangle's edge, as a GDI pen is.
  const QRect frame = FrameRect();
  const int ellipse = CornerEllipse();
  if (ellipse >= 2) {
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.drawRoundedRect(frame, ellipse / 2.0, ellipse / 2.0);
  } else {
    painter.drawRect(frame);
  }

  int flags = Qt::AlignTop | Qt::TextShowMnemonic;
  switch (alignment_) {
    case taLeftJustify:
      flags |= Qt::AlignLeft;
      break;
    case taRightJustify:
      flags |= Qt::AlignRight;
      break;
    case taCenter:
      flags |= Qt::AlignHCenter;
      break;
  }
  painter.setClipRect(CaptionRect());
  painter.setPen(palette().color(QPalette::WindowText));
  painter.setBackgroundMode(Qt::OpaqueMode);
  painter.setBackground(fill);
  painter.drawText(CaptionRect(), flags, caption_);
}

void TRoundGroupBox::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  update();
}

void TRoundGroupBox::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) {
    UpdateMargins();
    update();
  }
  QWidget::changeEvent(event);
}

void TRoundGroupBox::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  emit MouseEnter(this);
}

void TRoundGroupBox::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  emit MouseLeave(this);
}

}  // namespace zelk
