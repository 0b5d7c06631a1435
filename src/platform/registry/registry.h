// The HKEY_LOCAL_MACHINE registry of the system, kept in one hive file in the Windows ".reg" text
// format (UTF-8). The path comes from the environment variable ZELK_REGISTRY, default
// /etc/zelk/HKLM.reg.
//
// Key paths are written as on Windows ("SOFTWARE\Zelk\DBServer", "/" is accepted as well) and are
// always relative to HKEY_LOCAL_MACHINE, also while another key is open; empty names are skipped,
// so "SMTP\Web\" names the key "SMTP\Web". Key and value names compare without regard to letter
// case (Latin, Greek and Cyrillic letters), as on Windows, and keep the case they were created
// with.
//
// Reads see the hive as it was when the key was opened (or last written through this object), plus
// this object's own writes. Every write is a read-modify-write of the whole hive under the
// exclusive lock "<hive>.lock", replaced atomically (temp file, fsync, rename, fsync of the
// folder), so two processes writing different values lose neither and a crash leaves the old file
// whole. A hive that does not parse is never overwritten.
//
// BeginUpdate/CommitUpdate gather the writes of several keys into one such replacement.
//
// A missing hive file is an empty registry; the first write creates it (0600, the owner's alone,
// with its missing folders). A rewrite keeps the owner and group of the existing file (as far as
// the writer may give them) and its mode but what is looser than 0600, or 0640 for a file given a
// group other than root's. Text is UTF-8 both in the program and in the file; string values and
// names must be valid UTF-8.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/registry/errors.h"

namespace zelk::reg {

// "REG_SZ", "REG_EXPAND_SZ", "REG_BINARY", "REG_DWORD", "REG_NONE"; the other Windows type numbers,
// which a hive file may hold but this system never writes, by their Windows names ("REG_MULTI_SZ",
// "REG_QWORD", ...) and "REG_UNKNOWN" for numbers Windows does not define.
const char* TypeName(ValueType t);

// The hive file path: $ZELK_REGISTRY or /etc/zelk/HKLM.reg.
std::string HivePath();

enum class Access { Read, ReadWrite };

// The counterpart of a TRegistry object rooted at HKEY_LOCAL_MACHINE: one open key at a time.
class Registry {
 public:
  explicit Registry(Access access = Access::ReadWrite, std::string hivePath = HivePath());
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Opens the key (closing the one that was open). Without canCreate a missing key is not opened
  // (false). With write access the open fails (false) when the hive file or its folder cannot be
  // written, and creating a missing key writes the hive. A Registry made with Access::Read opens
  // existing keys only. A hive that does not parse raises RegistryError.
  // OpenKeyReadOnly opens an existing key for reading only, whatever the access of the Registry.
  [[nodiscard]] bool OpenKey(const std::string& key, bool canCreate);
  [[nodiscard]] bool OpenKeyReadOnly(const std::string& key);
  void CloseKey();
  bool KeyIsOpen() const;

  // Reads every key from one version of the hive: the file as it is now is read once, and later
  // opens of other keys read no more of it, so that the values a program takes from several keys
  // are all old or all new while another process replaces the file. This object's own writes
  // still go to the file (under its lock) and are seen by its reads.
  void ReadOneVersion();
  // How long a write waits for the hive's lock while another process holds it; a write that does
  // not get it in time raises RegistryBusy and changes nothing. Without it a write waits 10 s.
  // After one RegistryBusy, later writes of this object raise it at once: a program that writes
  // several values is held up once by a lock that another program keeps.
  void SetLockWait(std::chrono::milliseconds limit);
  // The stored path of the open key ("SOFTWARE\Zelk\DBServer", "" for HKEY_LOCAL_MACHINE itself);
  // "" when no key is open.
  std::string CurrentPath() const;

  // KeyExists looks at the hive file as it is now, without the changes of an update under way.
  bool KeyExists(const std::string& key);
  // Deletes the key with its values and subkeys; false when it did not exist. Needs write access;
  // raises RegistryError when the hive cannot be written or the key is HKEY_LOCAL_MACHINE.
  [[nodiscard]] bool DeleteKey(const std::string& key);
  std::vector<std::string> GetKeyNames() const;    // subkeys of the open key
  std::vector<std::string> GetValueNames() const;  // values of the open key, in stored order

  // Values of the open key; "" names the key's default value. With no key open no value exists.
  bool ValueExists(const std::string& name) const;
  // None when missing; a type this system does not write comes back as its Windows number.
  ValueType GetDataType(const std::string& name) const;
  // The size in bytes of the value as Windows keeps it (strings as UTF-16 with the terminating
  // zero); -1 when missing.
  int GetDataSize(const std::string& name) const;
  // False when the value did not exist; a write otherwise.
  [[nodiscard]] bool DeleteValue(const std::string& name);

  // Reads raise RegistryError when the value is missing or has another type:
  std::string ReadString(const std::string& name) const;      // REG_SZ or REG_EXPAND_SZ, unexpanded
  std::int32_t ReadInteger(const std::string& name) const;    // REG_DWORD, signed
  std::string ReadBinaryData(const std::string& name) const;  // REG_BINARY bytes
  // REG_BINARY into a buffer: returns the size; raises when the value is larger than the buffer.
  std::size_t ReadBinaryData(const std::string& name, void* buffer, std::size_t size) const;
  // The bytes of a value of any type as Windows keeps them (REG_SZ and REG_EXPAND_SZ as UTF-16LE
  // with the terminating zero, REG_DWORD as four little-endian bytes); raises when missing.
  std::string ReadRawData(const std::string& name) const;

  // Writes need write access and a key opened for writing; they raise RegistryError when they
  // fail. A string keeps its text exactly, zero characters and line breaks included. A key that
  // another process deleted since it was opened is created again by the write.
  void WriteString(const std::string& name, const std::string& value);
  void WriteExpandString(const std::string& name, const std::string& value);
  void WriteInteger(const std::string& name, std::int32_t value);
  void WriteBinaryData(const std::string& name, const void* data, std::size_t size);
  void WriteBinaryData(const std::string& name, const std::string& bytes) {
    WriteBinaryData(name, bytes.data(), bytes.size());
  }

  // Batched writes: between BeginUpdate and CommitUpdate every change (values written or deleted,
  // keys created by OpenKey or deleted) is kept in this object, where its own reads see it, and
  // CommitUpdate applies them all, in their order, in one read-modify-write of the hive under its
  // lock: one replacement of the file, so that a reader sees all of them or none, and a failed
  // write leaves the file as it was. Values that other writers changed meanwhile and this object
  // did not touch are kept. CancelUpdate, or destroying the object, drops the changes. Needs
  // write access; a second BeginUpdate before the end raises RegistryError. CommitUpdate raises
  // RegistryError when the write fails (the changes are dropped then too).
  void BeginUpdate();
  void CommitUpdate();
  void CancelUpdate();
  bool Updating() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One batched update of a registry for a scope: begins it, and drops it unless Commit ran.
class RegistryUpdate {
 public:
  explicit RegistryUpdate(Registry& registry) : registry_(registry) { registry_.BeginUpdate(); }
  ~RegistryUpdate() {
    if (registry_.Updating()) registry_.CancelUpdate();
  }
  RegistryUpdate(const RegistryUpdate&) = delete;
  RegistryUpdate& operator=(const RegistryUpdate&) = delete;
  void Commit() { registry_.CommitUpdate(); }

 private:
  Registry& registry_;
};

}  // namespace zelk::reg
