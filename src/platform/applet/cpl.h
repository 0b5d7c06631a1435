// The control-panel applet interface: how a host program (zelk-control) talks to an applet library
// (*.cpl). An applet library exports one C function, CPlApplet, and the host drives it with the
// messages below, in the order of the Windows Control Panel:
//
//   CPL_INIT                         once after loading; non-zero: the applet can run
//   CPL_GETCOUNT                     the number of applets the library holds
//   CPL_INQUIRE / CPL_NEWINQUIRE     per applet: its name, description and icon
//   CPL_DBLCLK                       the user opens applet lParam1 (lParam2: its data value)
//   CPL_STOP, CPL_EXIT               per applet, then once before unloading
//
// The message numbers follow the Windows model, so that a reader who knows it recognises them; the
// records are this system's own. Texts in the records are UTF-8.
#pragma once

#include <cstdint>

namespace zelk::cpl {

enum CplMessage : unsigned {
  CPL_INIT = 1,
  CPL_GETCOUNT = 2,
  CPL_INQUIRE = 3,
  CPL_SELECT = 4,
  CPL_DBLCLK = 5,
  CPL_STOP = 6,
  CPL_EXIT = 7,
  CPL_NEWINQUIRE = 8,
  CPL_STARTWPARMS = 10,
};

// The answer to CPL_INQUIRE (lParam2 points to one): resource ids of the name, the description and
// the icon. All of them 0 means "dynamic": ask with CPL_NEWINQUIRE.
struct CplInfo {
  std::int32_t icon_id = 0;
  std::int32_t name_id = 0;
  std::int32_t info_id = 0;
  std::intptr_t data = 0;
};

// Characters (not bytes) that the host shows of an applet's name and description.
inline constexpr int kMaxNameChars = 31;
inline constexpr int kMaxInfoChars = 63;

// The answer to CPL_NEWINQUIRE (lParam2 points to one; the host sets `size`). The texts are
// zero-terminated UTF-8, cut at a character boundary to the limits above (the buffers hold the
// longest UTF-8 form of those characters).
struct NewCplInfo {
  std::uint32_t size = sizeof(NewCplInfo);
  std::uint32_t flags = 0;
  std::intptr_t data = 0;  // handed back with CPL_DBLCLK
  // The applet's icon as a QImage* that the applet owns while it is loaded, or null. Host and
  // applet share one Qt.
  const void* icon = nullptr;
  char name[kMaxNameChars * 4 + 1] = {};
  char info[kMaxInfoChars * 4 + 1] = {};
};

// The applet library's entry. parent: the host's window (a QWidget*), or null.
using CplAppletProc = long (*)(void* parent, unsigned message, std::intptr_t lParam1,
                               std::intptr_t lParam2);

inline constexpr const char* kCplAppletSymbol = "CPlApplet";

}  // namespace zelk::cpl
