// TRoundGroupBox: a container that draws a rounded frame in a colour of its own, with its caption
// set into a gap of the frame's top line, CaptionOffset pixels from the ends.
#pragma once

#include <QRect>
#include <QString>
#include <QWidget>

#include "controls/uControlConstants.h"

namespace zelk {

class TRoundGroupBox : public QWidget {
  Q_OBJECT

 public:
  explicit TRoundGroupBox(QWidget* parent = nullptr);

  int BorderWidth() const { return border_width_; }
  void SetBorderWidth(int value);  // stored within 1..10
  TColor BorderColor() const { return border_color_; }
  void SetBorderColor(TColor value);
  int CornersOffset() const { return corners_offset_; }
  void SetCornersOffset(int value);  // stored within 1..30
  int CaptionOffset() const { return caption_offset_; }
  void SetCaptionOffset(int value);  // stored within 1..30
  TAlignment Alignment() const { return alignment_; }
  void SetAlignment(TAlignment value);

  QString Caption() const { return caption_; }
  void SetCaption(const QString& caption);  // "&" marks the accelerator
  TColor Color() const { return color_; }
  void SetColor(TColor value);

  // The size of the ellipse that rounds the frame's corners: |BorderWidth - CornersOffset - 1|;
  // below 2 the corners are square.
  int CornerEllipse() const;
  // Where the caption is drawn.
  QRect CaptionRect() const;
  // The frame's rectangle (right and bottom ends exclusive).
  QRect FrameRect() const;

 signals:
  void MouseEnter(QObject* sender);
  void MouseLeave(QObject* sender);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool event(QEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  int LetterHeight() const;
  void UpdateMargins();
  void UpdateAccelerator();

  int border_width_ = 1;
  TColor border_color_ = 0x00B4AFAF;
  int corners_offset_ = 10;
  int caption_offset_ = 10;
  TAlignment alignment_ = taLeftJustify;
  QString caption_;
  TColor color_;
  int accelerator_id_ = 0;
};

}  // namespace zelk
