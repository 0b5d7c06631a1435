// The maker's resource library. Nothing in the system reads from it; it is loaded when present so
// that it lives as long as the program, and its absence is no error.
#pragma once

namespace zelk {

// Handle of the loaded resource library, or nullptr when it is not loaded. Set only by OrvikResLib.
extern void* ResLibHandle;

inline constexpr const char* OrvikResLibName = "libOrvikRes.so";

// Loads the resource library by name through the system's library search order and frees it when
// destroyed. A program makes one at start and keeps it until it ends. Loading failures are
// swallowed: ResLibHandle stays nullptr.
class OrvikResLib {
 public:
  explicit OrvikResLib(const char* Name = OrvikResLibName) noexcept;
  ~OrvikResLib();
  OrvikResLib(const OrvikResLib&) = delete;
  OrvikResLib& operator=(const OrvikResLib&) = delete;

  bool Loaded() const noexcept { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
};

}  // namespace zelk
