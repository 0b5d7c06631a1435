// The maker's resource library. Nothing in the system reads from it; it is loaded when present so
// that it lives as long as the program, and its absence is no error.
#pragma once

namespace zelk {

// Handle of the loaded resource library, or nullptr when it is not loaded. Set only by
// TOrvikResLib.
extern void* ResLibHandle;

inline constexpr const char* OrvikResLibName = "libOrvikRes.so";

// Loads the resource library by name through the system's library search order and frees it when
// destroyed. A program makes one at start and keeps it until it ends. Loading failures are
// swallowed: ResLibHandle stays nullptr.
class TOrvikResLib {
 public:
  explicit TOrvikResLib(const char* Name = OrvikResLibName) noexcept;
  ~TOrvikResLib();
  TOrvikResLib(const TOrvikResLib&) = delete;
  TOrvikResLib& operator=(const TOrvikResLib&) = delete;

  bool Loaded() const noexcept { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
};

}  // namespace zelk
