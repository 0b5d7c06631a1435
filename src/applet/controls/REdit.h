// The applet's single-line edit: TRCustomEdit and TOrvikEdit, which only publishes it. Four edit
// modes filter the typed characters and rewrite the text when the edit loses the focus; a veto on
// the numeric value that a keystroke would produce; Enter acting as Tab; mouse enter and leave.
//
// Only typed characters are filtered. Text that arrives otherwise (pasting, SetText) is left as it
// is until the edit is left, when the mode's format rewrites it.
#pragma once

#include <QLineEdit>
#include <QString>
#include <functional>

#include "controls/uControlConstants.h"

namespace zelk {

enum TEditMode { teText, teFloat, teCurrency, teNumber };

// Value: the number that the edit's text would hold; Accept: true on entry, false refuses.
using TFloatCondition = std::function<void(long double Value, bool& Accept)>;

class TRCustomEdit : public QLineEdit {
  Q_OBJECT

 public:
  explicit TRCustomEdit(QWidget* parent = nullptr);

  TAlignment Alignment() const { return alignment_; }
  virtual void SetAlignment(TAlignment value);
  bool TabOnEnter() const { return tab_on_enter_; }
  void SetTabOnEnter(bool value) { tab_on_enter_ = value; }
  TEditMode EditMode() const { return edit_mode_; }
  void SetEditMode(TEditMode value);
  TFloatCondition OnValueCondition;
  // The most characters that typing may give (0: no limit of its own). Unlike the edit's maximum
  // length it does not cut what arrives otherwise (pasted, dropped, set): such a text stays whole,
  // so that the form's check refuses it with a message instead of saving a shortened number.
  int TypedLength() const { return typed_length_; }
  void SetTypedLength(int value) { typed_length_ = value; }

  // Whether the character ch, typed now, would be let through (a refused one beeps). Backspace is
  // QChar(8).
  bool AcceptsKey(QChar ch) const;
  // What leaving the edit makes of text in mode.
  static QString ExitFormat(TEditMode mode, const QString& text);

 signals:
  void MouseEnter(QObject* sender);
  void MouseLeave(QObject* sender);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  bool FilterIntegerKey(QChar ch) const;
  bool FilterFloatKey(QChar ch, int decimals) const;
  bool Veto(long double value) const;

  TAlignment alignment_ = taLeftJustify;
  bool tab_on_enter_ = false;
  TEditMode edit_mode_ = teText;
  int typed_length_ = 0;
};

class TOrvikEdit : public TRCustomEdit {
  Q_OBJECT

 public:
  using TRCustomEdit::TRCustomEdit;
};

// Numbers in the current locale's form. ParseLocaleNumber: digits with at most one decimal
// separator (no sign, no exponent, no thousands separators); false when the text is not such a
// number.
[[nodiscard]] bool ParseLocaleNumber(const QString& text, long double& value);
// FormatIntegerText and FormatFloatText of the edit (decimals -1: general form).
QString FormatIntegerText(const QString& text);
QString FormatFloatText(const QString& text, int decimals);

}  // namespace zelk
