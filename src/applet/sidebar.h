// The look of the settings form's side bar, in one place: its colours, and the painting of an
// item (the icon at the same place in every item, the text below it, the selected item marked).
#pragma once

#include <QColor>
#include <QPalette>
#include <QStyledItemDelegate>

namespace zelk {

struct TSideBarColours {
  QColor background;  // the active-caption colour
  QColor text;        // the item texts: the window colour
  QColor mark;        // the frame and fill that mark the selected item
};

// The toolkit's palette has no active-caption role, so the background is the classic dark
// title-bar blue; the texts take the palette's window colour, which reads well on it.
TSideBarColours SideBarColours(const QPalette& palette);

class TSideBarDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  TSideBarDelegate(const TSideBarColours& colours, QObject* parent)
      : QStyledItemDelegate(parent), colours_(colours) {}
  const TSideBarColours& Colours() const { return colours_; }
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  // Fixed at creation: the bar's own palette holds the background in its window role.
  TSideBarColours colours_;
};

}  // namespace zelk
