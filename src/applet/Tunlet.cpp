// The applet library Tunlet.cpl: one applet, the settings of the Zelk web exchange services, behind
// the single export CPlApplet.
#include <cstdint>

#include "common/uOrvikResLib.h"
#include "platform/applet/applet.h"
#include "uCPLMain.h"

namespace {

// The maker's resource library lives as long as the applet library; nothing reads from it.
const zelk::TOrvikResLib res_lib;

}  // namespace

extern "C" __attribute__((visibility("default"))) long CPlApplet(void* parent, unsigned message,
                                                                 std::intptr_t lParam1,
                                                                 std::intptr_t lParam2) {
  static zelk::TamDCOMConfig amDCOMConfig;
  static zelk::cpl::AppletApplication application({&amDCOMConfig});
  return application.Dispatch(parent, message, lParam1, lParam2);
}
