#include "common/uOrvikResLib.h"

#include <dlfcn.h>

namespace zelk {

void* ResLibHandle = nullptr;

TOrvikResLib::TOrvikResLib(const char* Name) noexcept {
  ResLibHandle = nullptr;
  handle_ = dlopen(Name, RTLD_LAZY | RTLD_LOCAL);
  if (handle_ == nullptr) {
    dlerror();  // a missing or broken library is not an error: drop the pending message
  }
  ResLibHandle = handle_;
}

TOrvikResLib::~TOrvikResLib() {
  if (handle_ != nullptr) {
    if (dlclose(handle_) != 0) {
      dlerror();
    }
    if (ResLibHandle == handle_) {
      ResLibHandle = nullptr;
    }
  }
}

}  // namespace zelk
