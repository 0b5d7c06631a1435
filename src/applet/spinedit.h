// The spin edit of the applet's forms: a whole number within a minimum and a maximum. Left with an
// empty text it takes its minimum (the toolkit's own spin box would go back to the last value).
#pragma once

#include <QSpinBox>

namespace zelk {

class TSpinEdit : public QSpinBox {
  Q_OBJECT

 public:
  explicit TSpinEdit(QWidget* parent = nullptr) : QSpinBox(parent) {}

 protected:
  void fixup(QString& input) const override {
    if (input.trimmed().isEmpty()) {
      input = QString::number(minimum());
      return;
    }
    QSpinBox::fixup(input);
  }
};

}  // namespace zelk
