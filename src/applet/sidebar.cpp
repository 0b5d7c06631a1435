#include "sidebar.h"

#include <QAbstractItemView>
#include <QIcon>
#include <QPainter>

#include "controls/uControlConstants.h"

namespace zelk {

namespace {

constexpr int kIconSize = 32;
constexpr int kItemHeight = 60;
constexpr int kPadding = 3;

}  // namespace

TSideBarColours SideBarColours(const QPalette& palette) {
  TSideBarColours colours;
  colours.background = ToQColor(clActiveCaption);
  colours.text = palette.color(QPalette::Active, QPalette::Window);
  colours.mark = colours.background.lighter(170);
  return colours;
}

void TSideBarDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
  const TSideBarColours& colours = colours_;
  const QRect cell = option.rect.adjusted(kPadding, kPadding / 2, -kPadding, -kPadding / 2);
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  if (option.state & QStyle::State_Selected) {
    QColor fill = colours.mark;
    fill.setAlpha(110);
    painter->setPen(QPen(colours.mark, 1));
    painter->setBrush(fill);
    painter->drawRoundedRect(QRectF(cell).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
  }
  // Every icon in one column: centred on the same x, at the same height in its item.
  const QIcon icon = qvariant_cast<QIcon>(index.data(Qt::DecorationRole));
  const QRect icon_rect(cell.center().x() - kIconSize / 2, cell.top() + kPadding, kIconSize,
                        kIconSize);
  icon.paint(painter, icon_rect);
  QFont font = option.font;
  if (option.state & QStyle::State_Selected) font.setBold(true);
  painter->setFont(font);
  painter->setPen(colours.text);
  const QRect text_rect(cell.left(), icon_rect.bottom() + 1, cell.width(),
                        cell.bottom() - icon_rect.bottom());
  painter->drawText(text_rect, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
                    index.data(Qt::DisplayRole).toString());
  // The bar takes the keyboard focus (Tab, then the arrows choose the page): its current item
  // shows it with a dotted frame in the text colour, which reads on the dark background where
  // the style's own focus frame would not.
  if (option.state & QStyle::State_HasFocus) {
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->setPen(QPen(colours.text, 1, Qt::DotLine));
    painter->setBrush(Qt::NoBrush);
    painter->drawRect(cell.adjusted(1, 1, -2, -2));
  }
  painter->restore();
}

QSize TSideBarDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  return {option.rect.width() > 0 ? option.rect.width() : kIconSize, kItemHeight};
}

}  // namespace zelk
