/*
 * Draws a three-state check box from pictures built in code, and turns mouse and keyboard input
 * into state changes. The constructor builds every picture once through Resource and Box. DrawBox
 * then layers them according to the enabled, pressed, hover and state flags. A press (left button
 * or space) only sets pressed_ and repaints the box; the matching release clears it and calls
 * Toggle, which goes through SetState. Changes that affect only the box repaint its square alone,
 * while focus and font changes repaint the whole control, because the focus rectangle surrounds
 * the caption.
 */
#include "controls/BitmapCheckBox.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cstring>

namespace zelk {

namespace {

const QColor kMagenta(255, 0, 255);

// A square whose colour runs diagonally from `from` at the top left to `to` at the bottom right.
QImage Gradient(int size, QColor from, QColor to) {
  QImage image(size, size, QImage::Format_ARGB32);
  // t = x + y runs from 0 at the top left to 2 * (size - 1) at the bottom right; for size 11, span
  // is 20, so pixel (5,5) lies halfway.
  const int span = 2 * (size - 1);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const int t = x + y;
      // Integer blend: with a red of 222 running to 255 at t = 10 of 20, the pixel gets 222 + 33 *
      // 10 / 20 = 238.
      auto mix = [&](int a, int b) { return a + (b - a) * t / span; };
      image.setPixelColor(x, y,
                          QColor(mix(from.red(), to.red()), mix(from.green(), to.green()),
                                 mix(from.blue(), to.blue())));
    }
  }
  return image;
}

// The magenta pixels become transparent.
QImage Transparent(QImage image) {
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      // Only an exact match with kMagenta is cleared; every other pixel keeps its colour and
      // opacity.
      if (image.pixelColor(x, y) == kMagenta) image.setPixelColor(x, y, Qt::transparent);
    }
  }
  return image;
}

// The check mark's pixels, row by row from the top: the columns it covers.
constexpr const char* kFlagRows[7] = {"......#", ".....##", "#...###", "##.###.",
                                      "#####..", ".###...", "..#...."};

QImage Mark(QColor colour) {
  QImage image(7, 7, QImage::Format_ARGB32);
  // The background starts as kMagenta so that the Transparent pass below leaves only the '#'
  // pixels visible.
  image.fill(kMagenta);
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 7; ++x) {
      if (kFlagRows[y][x] == '#') image.setPixelColor(x, y, colour);
    }
  }
  return Transparent(image);
}

// Builds a kBoxSize square: a fill, an optional 11-pixel face and a one-pixel frame. The face at
// (1,1) plus one frame pixel on each side gives 11 + 2 = 13 = kBoxSize.
QImage Box(const QImage& face, QColor fill, bool with_face) {
  QImage box(TBitmapCheckBox::kBoxSize, TBitmapCheckBox::kBoxSize, QImage::Format_ARGB32);
  box.fill(fill);
  QPainter p(&box);
  if (with_face) p.drawImage(1, 1, face);
  p.setPen(ToQColor(clGradientActiveCaption));
  p.setBrush(Qt::NoBrush);
  // A rectangle kBoxSize - 1 wide, stroked, covers pixels 0 to 12, which is the outermost ring of
  // the square.
  p.drawRect(0, 0, TBitmapCheckBox::kBoxSize - 1, TBitmapCheckBox::kBoxSize - 1);
  return box;
}

}  // namespace

QImage TBitmapCheckBox::Resource(const char* name) {
  if (std::strcmp(name, "CB_UNPRESS") == 0) {
    return Gradient(11, QColor(222, 223, 214), QColor(255, 255, 255));
  }
  if (std::strcmp(name, "CB_PRESS") == 0) {
    return Gradient(11, QColor(181, 178, 165), QColor(247, 239, 222));
  }
  if (std::strcmp(name, "CB_BORDER") == 0) {
    QImage ring = Gradient(11, QColor(255, 243, 206), QColor(255, 178, 49));
    // Keying out pixels 2 to 8 in both directions leaves a ring 2 pixels wide around the 11-pixel
    // square; it is drawn at +1 inside the frame.
    for (int y = 2; y < 9; ++y) {
      for (int x = 2; x < 9; ++x) ring.setPixelColor(x, y, kMagenta);
    }
    return Transparent(ring);
  }
  if (std::strcmp(name, "CB_FLAG") == 0) return Mark(QColor(33, 162, 33));
  if (std::strcmp(name, "CB_GRAYED") == 0) {
    return Gradient(7, QColor(107, 186, 107), QColor(115, 199, 115));
  }
  if (std::strcmp(name, "CB_DISFLAG") == 0) return Mark(QColor(206, 203, 189));
  if (std::strcmp(name, "CB_DISGRAYED") == 0) {
    QImage square(7, 7, QImage::Format_ARGB32);
    square.fill(QColor(206, 203, 189));
    return square;
  }
  // An unknown name gives a null image, which drawImage paints as nothing.
  return QImage();
}

TBitmapCheckBox::TBitmapCheckBox(QWidget* parent) : QWidget(parent) {
  // The background colour starts as the palette's window colour; paintEvent fills the whole
  // control with color_.
  color_ = FromQColor(palette().color(QPalette::Window));
  pictures_[kUnpressedBox] = Box(Resource("CB_UNPRESS"), Qt::white, true);
  pictures_[kPressedBox] = Box(Resource("CB_PRESS"), Qt::white, true);
  pictures_[kHoverRing] = Resource("CB_BORDER");
  pictures_[kFlag] = Resource("CB_FLAG");
  pictures_[kGrayed] = Resource("CB_GRAYED");
  // The disabled box has no gradient face, only the button colour inside the frame.
  pictures_[kDisabledBox] = Box(QImage(), palette().color(QPalette::Button), false);
  pictures_[kDisFlag] = Resource("CB_DISFLAG");
  pictures_[kDisGrayed] = Resource("CB_DISGRAYED");
  // The same 97 x 17 that sizeHint never goes below.
  resize(97, 17);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_Hover, false);
}

void TBitmapCheckBox::SetAlignment(TAlignment value) {
  if (value == alignment_) return;
  alignment_ = value;
  update();
}

void TBitmapCheckBox::SetState(TBitmapCheckBoxState value) {
  if (value == state_) return;
  state_ = value;
  // The box is repainted before Click is raised, so a handler that reads State sees the new value.
  RepaintBox();
  emit Click();
}

void TBitmapCheckBox::Toggle() {
  // With AllowGrayed the cycle is unchecked, grayed, checked, unchecked; without it, unchecked and
  // checked alternate.
  switch (state_) {
    case cbUnchecked:
      SetState(allow_grayed_ ? cbGrayed : cbChecked);
      break;
    case cbChecked:
      SetState(cbUnchecked);
      break;
    case cbGrayed:
      SetState(cbChecked);
      break;
  }
}

void TBitmapCheckBox::SetCaption(const QString& caption) {
  if (caption == caption_) return;
  caption_ = caption;
  // sizeHint depends on the caption, so layouts must ask for it again.
  updateGeometry();
  update();
}

void TBitmapCheckBox::SetColor(TColor value) {
  if (value == color_) return;
  color_ = value;
  update();
}

int TBitmapCheckBox::LetterHeight() const {
  return fontMetrics().height();
}

QSize TBitmapCheckBox::sizeHint() const {
  const QSize text = fontMetrics().size(Qt::TextShowMnemonic, caption_);
  // For a caption 80 x 16 pixels: width max(97, 13 + 5 + 80 + 4) = 102, height max(17, 16 + 4) =
  // 20.
  return QSize(std::max(97, kBoxSize + 5 + text.width() + 4), std::max(17, text.height() + 4));
}

QPoint TBitmapCheckBox::BoxPos() const {
  // In a control 17 high the box starts at row 8 - 6 = 2 and ends at row 14.
  const int x = alignment_ == taRightJustify ? width() - kBoxSize : 0;
  return QPoint(x, height() / 2 - kBoxSize / 2);
}

QRect TBitmapCheckBox::CaptionRect() const {
  const int hw = LetterHeight();
  // The caption's band is centred on the letter height: with height 17 and letters 16 high, c = 0
  // and bottom = 16, giving rows -1 to 15.
  const int c = height() / 2 - hw / 2;
  const int bottom = height() / 2 + hw / 2;
  if (alignment_ == taRightJustify) {
    return QRect(QPoint(2, c - 1), QPoint(width() - kBoxSize - 5 - 1, bottom - 1));
  }
  return QRect(QPoint(kBoxSize + 5, c - 1), QPoint(width() - 1, bottom - 1));
}

QRect TBitmapCheckBox::FocusRect(TAlignment alignment, int w, int h, int tw, int th) {
  constexpr int b = kBoxSize;
  const int c = h / 2 - th / 2;
  // r takes exclusive right and bottom edges and converts them to QRect's inclusive corners.
  auto r = [](int l, int t, int rr, int bb) { return QRect(QPoint(l, t), QPoint(rr - 1, bb - 1)); };
  if (alignment != taRightJustify) {
    // A caption that fits gets a tight frame: w 97, h 17, tw 60, th 16 give c 0 and r(17, -1, 79,
    // 16). The remaining cases widen the rectangle to the full height or cut it at the control's
    // width.
    if (b + 4 + tw <= w && c + th + 1 <= h) return r(b + 4, c - 1, b + 6 + tw, c + th);
    if (b + 4 + tw <= w && 2 * b + 10 + tw > w) return r(b + 4, 0, w, h);
    if (b + 4 + tw <= w) return r(b + 4, 0, b + 6 + tw, h);
    if (c + th + 2 > h) return r(b + 4, 0, w, h);
    return r(b + 4, c, w, c + th);
  }
  // When right-aligned, the rectangle starts at x 0 and stays left of the box, which occupies the
  // last kBoxSize columns.
  if (b + 4 + tw <= w && c + th + 1 <= h) return r(0, c - 1, tw + 4, c + th);
  if (2 * b + 9 + tw > w && c + th + 2 > h) return r(0, 0, w - b - 4, h);
  if (b + 3 + tw > w) return r(0, c, w - b - 4, c + th);
  if (c + th + 2 > h) return r(0, 0, tw + 6, h);
  return r(0, 0, w, h);
}

void TBitmapCheckBox::DrawBox(QPainter& painter, int x, int y) const {
  if (isEnabled()) {
    painter.drawImage(x, y, pictures_[pressed_ ? kPressedBox : kUnpressedBox]);
    // The layers are ordered as face, hover ring, then mark. The ring is hidden while pressed, so
    // the pressed face shows.
    if (hover_ && !pressed_) painter.drawImage(x + 1, y + 1, pictures_[kHoverRing]);
    if (state_ == cbChecked) painter.drawImage(x + 3, y + 3, pictures_[kFlag]);
    if (state_ == cbGrayed) painter.drawImage(x + 3, y + 3, pictures_[kGrayed]);
  } else {
    // Disabled: no pressed face and no hover ring, only the muted pictures.
    painter.drawImage(x, y, pictures_[kDisabledBox]);
    if (state_ == cbChecked) painter.drawImage(x + 3, y + 3, pictures_[kDisFlag]);
    if (state_ == cbGrayed) painter.drawImage(x + 3, y + 3, pictures_[kDisGrayed]);
  }
}

void TBitmapCheckBox::RepaintBox() {
  // Hover, press and state alter only the box, so just its square is invalidated.
  update(QRect(BoxPos(), QSize(kBoxSize, kBoxSize)));
}

void TBitmapCheckBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), ToQColor(color_));
  painter.setFont(font());
  const QPoint box = BoxPos();
  DrawBox(painter, box.x(), box.y());

  painter.setPen(
      palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
  painter.drawText(CaptionRect(), Qt::AlignLeft | Qt::AlignTop | Qt::TextShowMnemonic, caption_);

  if (hasFocus()) {
    const QSize text = fontMetrics().size(Qt::TextShowMnemonic, caption_);
    QPen pen(palette().color(QPalette::WindowText));
    pen.setStyle(Qt::DotLine);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const QRect focus = FocusRect(alignment_, width(), height(), text.width(), text.height());
    // A stroked QRect covers one pixel more than its size, so it is shrunk to stay within
    // FocusRect's exclusive edges.
    painter.drawRect(focus.adjusted(0, 0, -1, -1));
  }
}

void TBitmapCheckBox::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && !pressed_) {
    pressed_ = true;
    // Only the box changes if the control already has the focus; gaining it also adds the focus
    // rectangle, so everything is repainted.
    if (hasFocus()) {
      RepaintBox();
    } else {
      setFocus(Qt::MouseFocusReason);
      update();
    }
  }
  QWidget::mousePressEvent(event);
}

// The second click of a double click counts as a press.
void TBitmapCheckBox::mouseDoubleClickEvent(QMouseEvent* event) {
  mousePressEvent(event);
}

void TBitmapCheckBox::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && pressed_) {
    pressed_ = false;
    // A release toggles only after a left press on this control; pressed_ guards against releases
    // without one.
    Toggle();
    RepaintBox();
  }
  QWidget::mouseReleaseEvent(event);
  emit Click();
}

void TBitmapCheckBox::keyPressEvent(QKeyEvent* event) {
  // Auto-repeated presses find pressed_ already set and fall through to QWidget, so holding space
  // still makes one toggle.
  if (event->key() == Qt::Key_Space && event->modifiers() == Qt::NoModifier && !pressed_) {
    pressed_ = true;
    RepaintBox();
    return;
  }
  QWidget::keyPressEvent(event);
}

void TBitmapCheckBox::keyReleaseEvent(QKeyEvent* event) {
  // A held key repeats its press only; the release comes once, when it is let go.
  if (event->isAutoRepeat()) return;
  // Any non-repeated key release completes a pending press, whichever key or button began it.
  if (pressed_) {
    pressed_ = false;
    Toggle();
    RepaintBox();
  }
  QWidget::keyReleaseEvent(event);
  emit Click();
}

void TBitmapCheckBox::enterEvent(QEnterEvent* event) {
  hover_ = true;
  // The hover ring is part of the box picture, so repainting the box is enough.
  RepaintBox();
  QWidget::enterEvent(event);
  emit MouseEnter(this);
}

void TBitmapCheckBox::leaveEvent(QEvent* event) {
  hover_ = false;
  RepaintBox();
  QWidget::leaveEvent(event);
  emit MouseLeave(this);
}

void TBitmapCheckBox::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Enabling and disabling swap the box pictures; a font change moves the caption and the focus
  // rectangle, so it repaints everything.
  if (event->type() == QEvent::EnabledChange) RepaintBox();
  if (event->type() == QEvent::FontChange) update();
}

void TBitmapCheckBox::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  // The focus rectangle lies around the caption, outside the area that RepaintBox invalidates.
  update();
}

void TBitmapCheckBox::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  update();
}

}  // namespace zelk
