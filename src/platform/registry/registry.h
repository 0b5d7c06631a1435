// The HKEY_LOCAL_MACHINE registry of the system, kept in one hive file in the Windows ".reg" text
// format (UTF-8). The path comes from the environment variable ZELK_REGISTRY, default
// /etc/zelk/HKLM.reg.
//
// Key paths are written as on Windows ("SOFTWARE\Zelk\DBServer", "/" is accepted as well) and are
// relative to HKEY_LOCAL_MACHINE; key and value names compare without regard to letter case, as on
// Windows, and keep the case they were created with.
//
// Reads see the hive as it was when the key was opened, plus this object's own writes. Every write
// is a read-modify-write of the whole hive under an exclusive lock file, replaced atomically (temp
// file, fsync, rename), so two processes writing different values lose neither and a crash leaves
// the old file whole.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelk::reg {

// The numbers are those of the Windows registry.
enum class ValueType : int { None = 0, Sz = 1, ExpandSz = 2, Binary = 3, DWord = 4 };

const char* TypeName(ValueType t);  // "REG_SZ", "REG_EXPAND_SZ", "REG_BINARY", "REG_DWORD", "REG_NONE"

// A registry operation that failed: a missing value read, a value of another type than read, a
// hive file that does not parse (the message names the file and line), a write that cannot be done.
class RegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The hive file path: $ZELK_REGISTRY or /etc/zelk/HKLM.reg.
std::string HivePath();

enum class Access { Read, ReadWrite };

// The counterpart of a TRegistry object rooted at HKEY_LOCAL_MACHINE: one open key at a time.
class Registry {
 public:
  explicit Registry(Access access = Access::ReadWrite, std::string hive_path = HivePath());
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Opens the key. Without can_create a missing key is not opened (false). With write access the
  // open fails (false) when the hive file or its folder cannot be written. A hive that does not
  // parse raises RegistryError.
  bool OpenKey(const std::string& key, bool can_create);
  bool OpenKeyReadOnly(const std::string& key);
  void CloseKey();
  bool KeyIsOpen() const;
  std::string CurrentPath() const;

  bool KeyExists(const std::string& key);
  // Deletes the key with its values and subkeys; false when it did not exist.
  bool DeleteKey(const std::string& key);
  std::vector<std::string> GetKeyNames() const;    // subkeys of the open key
  std::vector<std::string> GetValueNames() const;  // values of the open key, in stored order

  bool ValueExists(const std::string& name) const;
  ValueType GetDataType(const std::string& name) const;  // None when missing
  bool DeleteValue(const std::string& name);

  // Reads raise RegistryError when the value is missing or has another type:
  std::string ReadString(const std::string& name) const;  // REG_SZ or REG_EXPAND_SZ, unexpanded
  std::int32_t ReadInteger(const std::string& name) const;  // REG_DWORD, signed
  std::string ReadBinaryData(const std::string& name) const;  // REG_BINARY bytes
  // REG_BINARY into a buffer: returns the size; raises when the value is larger than the buffer.
  std::size_t ReadBinaryData(const std::string& name, void* buffer, std::size_t size) const;

  // Writes need write access and an open key; they raise RegistryError when they fail.
  void WriteString(const std::string& name, const std::string& value);
  void WriteExpandString(const std::string& name, const std::string& value);
  void WriteInteger(const std::string& name, std::int32_t value);
  void WriteBinaryData(const std::string& name, const void* data, std::size_t size);
  void WriteBinaryData(const std::string& name, const std::string& bytes) {
    WriteBinaryData(name, bytes.data(), bytes.size());
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::reg
