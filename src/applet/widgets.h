// Small widgets of the settings form that the toolkit lacks: a radio group with an item index
// (-1: none chosen) and a round light of the connection test.
#pragma once

#include <QButtonGroup>
#include <QColor>
#include <QGroupBox>
#include <QRadioButton>
#include <QStringList>
#include <QWidget>
#include <vector>

namespace zelk {

class TRadioGroup : public QGroupBox {
  Q_OBJECT

 public:
  explicit TRadioGroup(QWidget* parent = nullptr);

  void SetItems(const QStringList& items);
  QStringList Items() const;
  int ItemIndex() const;
  // -1, or any value outside the items, leaves no item chosen.
  void SetItemIndex(int index);
  QRadioButton* Button(int index) const;

 signals:
  // The user chose an item.
  void Click();

 private:
  QButtonGroup group_;
  std::vector<QRadioButton*> buttons_;
};

// A circle 15 x 15: neutral (the button-face colour) or lit in its colour.
class TShape : public QWidget {
  Q_OBJECT

 public:
  TShape(QColor lit, QWidget* parent = nullptr);
  void SetLit(bool lit);
  bool Lit() const { return lit_; }
  QColor BrushColor() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor colour_;
  bool lit_ = false;
};

}  // namespace zelk
