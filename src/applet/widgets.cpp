/*
 * Shows two small widgets for the settings form. TRadioGroup lays radio buttons out vertically
 * inside a group box. It registers them in an exclusive QButtonGroup under ids equal to their
 * positions, so the group's checked id doubles as the item index. The group's buttonClicked signal
 * is forwarded as Click. TShape paints a fixed-size circle in its own colour while lit, and in the
 * palette's button colour otherwise.
 */
#include "widgets.h"

#include <QPainter>
#include <QVBoxLayout>

namespace zelk {

TRadioGroup::TRadioGroup(QWidget* parent) : QGroupBox(parent) {
  new QVBoxLayout(this);
  group_.setExclusive(true);
  connect(&group_, &QButtonGroup::buttonClicked, this, [this] { emit Click(); });
}

void TRadioGroup::SetItems(const QStringList& items) {
  // Read before any rebuild so the choice survives a change of texts; with 2 new items, an old
  // index of 3 leaves none chosen.
  const int index = ItemIndex();
  // Buttons are recreated only when the count changes, so a plain relabel keeps the same widgets.
  if (static_cast<int>(buttons_.size()) != items.size()) {
    for (QRadioButton* b : buttons_) {
      group_.removeButton(b);
      delete b;
    }
    buttons_.clear();
    for (int i = 0; i < items.size(); ++i) {
      auto* b = new QRadioButton(this);
      // The id equals the position, which ItemIndex relies on through checkedId.
      group_.addButton(b, i);
      layout()->addWidget(b);
      buttons_.push_back(b);
    }
  }
  for (int i = 0; i < items.size(); ++i) buttons_[static_cast<std::size_t>(i)]->setText(items[i]);
  SetItemIndex(index);
}

QStringList TRadioGroup::Items() const {
  QStringList items;
  for (const QRadioButton* b : buttons_) items << b->text();
  return items;
}

int TRadioGroup::ItemIndex() const {
  return group_.checkedId();
}

void TRadioGroup::SetItemIndex(int index) {
  if (index >= 0 && index < static_cast<int>(buttons_.size())) {
    buttons_[static_cast<std::size_t>(index)]->setChecked(true);
    return;
  }
  // An exclusive group keeps one button checked; it lets go only while not exclusive.
  group_.setExclusive(false);
  for (QRadioButton* b : buttons_) b->setChecked(false);
  group_.setExclusive(true);
}

QRadioButton* TRadioGroup::Button(int index) const {
  // at() throws std::out_of_range for an index outside the items.
  return buttons_.at(static_cast<std::size_t>(index));
}

TShape::TShape(QColor lit, QWidget* parent) : QWidget(parent), colour_(lit) {
  setFixedSize(15, 15);
}

void TShape::SetLit(bool lit) {
  // Skipping an unchanged state avoids a needless repaint.
  if (lit == lit_) return;
  lit_ = lit;
  update();
}

QColor TShape::BrushColor() const {
  return lit_ ? colour_ : palette().color(QPalette::Button);
}

void TShape::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::black);
  p.setBrush(BrushColor());
  // The half-pixel inset keeps the one-pixel outline inside the widget's 15 x 15 area.
  p.drawEllipse(QRectF(0.5, 0.5, width() - 1.0, height() - 1.0));
}

}  // namespace zelk
