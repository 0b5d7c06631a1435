// Types shared by the applet's own controls.
#pragma once

#include <QColor>
#include <cstdint>

namespace zelk {

// The three states of TBitmapCheckBox, in this order.
enum TBitmapCheckBoxState { cbUnchecked, cbChecked, cbGrayed };

// Left or right (and centre, for captions) placement of a control's text or box.
enum TAlignment { taLeftJustify, taRightJustify, taCenter };

// A colour as the applet's controls keep it: a 24-bit value with red in the low byte and blue in
// the third.
using TColor = std::uint32_t;

inline QColor ToQColor(TColor c) {
  return QColor(static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF),
                static_cast<int>((c >> 16) & 0xFF));
}

inline TColor FromQColor(const QColor& c) {
  return static_cast<TColor>(c.red()) | (static_cast<TColor>(c.green()) << 8) |
         (static_cast<TColor>(c.blue()) << 16);
}

// The desktop's colour of the gradient of an active window caption, which the controls use for
// their frames; here the classic scheme's value.
inline constexpr TColor clGradientActiveCaption = 0x00EAD1B9;
// The colour of an active window caption, the classic scheme's dark title-bar blue.
inline constexpr TColor clActiveCaption = 0x006A240A;

}  // namespace zelk
