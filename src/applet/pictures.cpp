/*
 * Draws the applet's pictures in code into new transparent ARGB images with QPainter, so no image
 * files are needed. Each function paints a fixed set of shapes on its own square: 32 pixels for
 * the icon and side bar images, 16 for the tool bar ones.
 */
#include "pictures.h"

#include <QPainter>
#include <QPainterPath>

namespace zelk {

QImage AppletImage() {
  QImage image(32, 32, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // A gear-like wheel over a database drum: settings of the web database.
  p.setPen(QPen(QColor(0, 83, 208), 2));
  p.setBrush(QColor(185, 209, 234));
  p.drawEllipse(QRectF(4, 3, 24, 8));
  p.drawRect(QRectF(4, 7, 24, 18));
  p.drawEllipse(QRectF(4, 21, 24, 8));
  p.setBrush(QColor(255, 178, 49));
  p.drawEllipse(QRectF(11, 11, 10, 10));
  return image;
}

QImage SideBarImage(int index) {
  QImage image(32, 32, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // Only index 1 counts as selected. Any other value, 0 or not, gets the grey look of an item that
  // is not selected.
  const bool selected = index == 1;
  p.setPen(QPen(selected ? QColor(255, 178, 49) : QColor(120, 120, 120), 2));
  p.setBrush(selected ? QColor(255, 243, 206) : QColor(222, 223, 214));
  p.drawRoundedRect(QRectF(4, 4, 24, 24), 5, 5);
  if (selected) {
    p.setBrush(QColor(33, 162, 33));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QRectF(11, 11, 10, 10));
  }
  return image;
}

QImage ToolImage(int index) {
  QImage image(16, 16, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setPen(QPen(index == 0 ? QColor(33, 162, 33) : QColor(200, 30, 30), 3));
  p.drawLine(3, 8, 13, 8);
  // Index 0 adds the vertical stroke, making a plus; every other index keeps the single horizontal
  // bar in the other pen colour.
  if (index == 0) p.drawLine(8, 3, 8, 13);
  return image;
}

}  // namespace zelk
