// The applet's pictures, drawn in code: its icon, the side bar's two item images and the timetable
// tool bar's two images.
#pragma once

#include <QImage>

namespace zelk {

// The applet's icon (also the settings form's).
QImage AppletImage();
// The side bar's images: 0 an item that is not selected, 1 the selected one.
QImage SideBarImage(int index);
// The timetable tool bar's images: 0 add, 1 delete.
QImage ToolImage(int index);

}  // namespace zelk
