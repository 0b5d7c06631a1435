/*
 * Filters keystrokes in a line edit by edit mode and rewrites its text in that mode's format when
 * the focus leaves. keyPressEvent turns the key into one character and asks AcceptsKey, which
 * picks the filter for the mode. Each filter builds the text the keystroke would produce
 * (Prospective), checks its length or decimals, parses it with ParseLocaleNumber and passes the
 * number to Veto. On leaving, ExitFormat uses FormatIntegerText or FormatFloatText, which both
 * return a zero form for text that does not parse.
 */
#include "controls/REdit.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLocale>
#include <cmath>
#include <cstdio>
#include <string>

#include "base/number/integer.h"

namespace zelk {

namespace {

constexpr char16_t kBackspace = 8;

QString DecimalSeparator() {
  return QLocale().decimalPoint();
}

QString ThousandSeparator() {
  return QLocale().groupSeparator();
}

// The text that the edit would hold if ch were typed now. select_replaces: a selection is replaced
// by a typed character and deleted by backspace; otherwise backspace ignores it.
QString Prospective(const QLineEdit& edit, QChar ch, bool selection_counts_for_backspace) {
  // Example: for "12|3" with the caret after "12", backspace gives "13" and typing '5' gives
  // "1253".
  QString text = edit.text();
  const int caret = edit.cursorPosition();
  const bool selected = edit.hasSelectedText();
  const int sel_start = edit.selectionStart();
  const int sel_length = edit.selectedText().size();
  if (ch == QChar(kBackspace)) {
    if (selected && selection_counts_for_backspace) {
      text.remove(sel_start, sel_length);
    } else if (caret > 0) {
      text.remove(caret - 1, 1);
    }
    return text;
  }
  if (selected) {
    text.replace(sel_start, sel_length, QString(ch));
  } else {
    text.insert(caret, ch);
  }
  return text;
}

QString TrimTrailingZeros(QString digits) {
  // The guard keeps "100" whole; with a point, "1.500" becomes "1.5" and "2.000" becomes "2".
  if (!digits.contains('.')) return digits;
  while (digits.endsWith('0')) digits.chop(1);
  if (digits.endsWith('.')) digits.chop(1);
  return digits;
}

}  // namespace

bool ParseLocaleNumber(const QString& text, long double& value) {
  const QString sep = DecimalSeparator();
  if (text.isEmpty()) return false;
  QString plain;
  bool seen_separator = false;
  int digits = 0;
  for (int i = 0; i < text.size();) {
    // The separator is compared as a substring, since a locale's decimal point may be longer than
    // one character.
    if (text.mid(i, sep.size()) == sep) {
      if (seen_separator) return false;
      seen_separator = true;
      // plain is ASCII digits with '.', whatever the locale: "1,5" under a comma locale becomes
      // "1.5" for strtold.
      plain += '.';
      i += sep.size();
      continue;
    }
    const QChar c = text[i];
    if (c < '0' || c > '9') return false;
    plain += c;
    ++digits;
    ++i;
  }
  // A lone separator such as "," has no digits and is refused.
  if (digits == 0) return false;
  value = std::strtold(plain.toLatin1().constData(), nullptr);
  return true;
}

QString FormatIntegerText(const QString& text) {
  long double value = 0;
  if (!ParseLocaleNumber(text, value)) return "0";
  // The pattern "0": the number rounded to a whole, without leading zeros.
  char buffer[64];
  // Rounds to a whole number; "12.7" gives "13".
  std::snprintf(buffer, sizeof buffer, "%.0Lf", value);
  return QString::fromLatin1(buffer);
}

QString FormatFloatText(const QString& source, int decimals) {
  const QString sep = DecimalSeparator();
  QString text = source;
  // ",5" under a comma locale is read as "0,5".
  if (text.startsWith(sep)) text.prepend('0');
  long double value = 0;
  // Unparsable text becomes "0,00" or "0" in the locale's form.
  if (!ParseLocaleNumber(text, value)) return decimals == 2 ? "0" + sep + "00" : "0";
  char buffer[96];
  if (decimals == 2) {
    std::snprintf(buffer, sizeof buffer, "%.2Lf", value);
    // "3" gives "3.00" before the point is turned back into the locale's separator.
    return QString::fromLatin1(buffer).replace('.', sep);
  }
  // The general form of 15 significant digits: fixed unless the integer part has more than 15
  // digits or a non-zero value lies below 0.00001; no trailing zeros.
  if (value == 0) return "0";
  if (value < 0.00001L || value >= 1e15L) {
    std::snprintf(buffer, sizeof buffer, "%.14Le", value);
    const QString s = QString::fromLatin1(buffer);
    const int e = s.indexOf('e');
    QString mantissa = TrimTrailingZeros(s.left(e));
    return mantissa.replace('.', sep) + "E" +
           QString::number(ParseInteger<int>(s.mid(e + 1).toStdString()));
  }
  // ParseLocaleNumber allows no sign and zero returned above, so value is positive here. For
  // 123.456 the exponent is 2 and fraction 12, printing 15 significant digits, which trimming
  // turns into "123.456".
  const int exponent = static_cast<int>(std::floor(std::log10(value)));
  const int fraction = 14 - exponent;
  std::snprintf(buffer, sizeof buffer, "%.*Lf", fraction < 0 ? 0 : fraction, value);
  return TrimTrailingZeros(QString::fromLatin1(buffer)).replace('.', sep);
}

TRCustomEdit::TRCustomEdit(QWidget* parent) : QLineEdit(parent) {
  // Matches the default alignment_ of left justified.
  setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

void TRCustomEdit::SetAlignment(TAlignment value) {
  if (value == alignment_) return;
  alignment_ = value;
  setAlignment((value == taRightJustify ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
}

void TRCustomEdit::SetEditMode(TEditMode value) {
  edit_mode_ = value;
  // teText is left justified and every numeric mode right justified; SetAlignment does nothing
  // when the alignment is already set.
  SetAlignment(value == teText ? taLeftJustify : taRightJustify);
}

bool TRCustomEdit::Veto(long double value) const {
  // Without a callback every value is accepted.
  if (!OnValueCondition) return true;
  bool accept = true;
  OnValueCondition(value, accept);
  return accept;
}

bool TRCustomEdit::FilterIntegerKey(QChar ch) const {
  if (ch != QChar(kBackspace) && (ch < '0' || ch > '9')) return false;
  const QString text = Prospective(*this, ch, false);
  // The limit applies only to growth; backspace always passes it.
  if (typed_length_ > 0 && text.size() > typed_length_ && ch != QChar(kBackspace)) return false;
  // Emptying the edit is always allowed, and without a callback the text is not parsed at all.
  if (text.isEmpty() || !OnValueCondition) return true;
  long double value = 0;
  if (!ParseLocaleNumber(text, value)) return false;
  return Veto(value);
}

bool TRCustomEdit::FilterFloatKey(QChar ch, int decimals) const {
  const QString sep = DecimalSeparator();
  const QString thousands = ThousandSeparator();
  const bool passes = ch == QChar(kBackspace) || (ch >= '0' && ch <= '9') || QString(ch) == sep ||
                      QString(ch) == thousands;
  if (!passes) return false;
  QString text = Prospective(*this, ch, true);
  const int at = text.indexOf(sep);
  // Counts characters after the separator: in teCurrency, typing a third decimal such as "1.234"
  // is refused.
  if (at >= 0 && decimals != -1 && text.size() - at - sep.size() > decimals) return false;
  if (text.startsWith(sep)) text.prepend('0');
  if (text.isEmpty()) return true;
  long double value = 0;
  if (!ParseLocaleNumber(text, value)) return false;
  return Veto(value);
}

bool TRCustomEdit::AcceptsKey(QChar ch) const {
  switch (edit_mode_) {
    case teText:
      return true;
    case teFloat:
      return FilterFloatKey(ch, -1);
    case teCurrency:
      return FilterFloatKey(ch, 2);
    case teNumber:
      return FilterIntegerKey(ch);
  }
  return true;
}

QString TRCustomEdit::ExitFormat(TEditMode mode, const QString& text) {
  switch (mode) {
    case teText:
      return text;
    case teFloat:
      return FormatFloatText(text, -1);
    case teCurrency:
      return FormatFloatText(text, 2);
    case teNumber:
      return FormatIntegerText(text);
  }
  return text;
}

void TRCustomEdit::keyPressEvent(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (enter && tab_on_enter_) {
    focusNextChild();
    event->accept();
    return;
  }
  QChar ch;
  if (enter) {
    // Enter becomes character 13, which only teText accepts; the numeric filters refuse it.
    ch = QChar(13);
  } else if (event->key() == Qt::Key_Backspace) {
    ch = QChar(kBackspace);
  } else if (!event->text().isEmpty() &&
             !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
    ch = event->text().at(0);
  }
  if (!ch.isNull() && !AcceptsKey(ch)) {
    QApplication::beep();
    // Enter still reaches the dialog (its default button); other refused characters stop here.
    if (enter)
      event->ignore();
    else
      event->accept();
    return;
  }
  QLineEdit::keyPressEvent(event);
}

void TRCustomEdit::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  // Only leaving for another control of the window counts, not switching windows or a pop-up.
  if (event->reason() == Qt::ActiveWindowFocusReason || event->reason() == Qt::PopupFocusReason) {
    return;
  }
  // The text is set only if formatting changed it.
  const QString formatted = ExitFormat(edit_mode_, text());
  if (formatted != text()) setText(formatted);
}

void TRCustomEdit::enterEvent(QEnterEvent* event) {
  QLineEdit::enterEvent(event);
  emit MouseEnter(this);
}

void TRCustomEdit::leaveEvent(QEvent* event) {
  QLineEdit::leaveEvent(event);
  emit MouseLeave(this);
}

}  // namespace zelk
