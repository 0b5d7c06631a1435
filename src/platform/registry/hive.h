// The registry tree in memory and its ".reg" text form, as regedit writes it:
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Zelk\DBServer]
//   "ShemaWeb"="ZELK"
//   "IntervalWeb"=dword:00000005
//   "SMTPPass"=hex:1c,2e,...
//   "Path"=hex(2):25,00,...,00,00
//   @="the default value"
//
// Values keep their Windows byte form (REG_SZ and REG_EXPAND_SZ as UTF-16LE with the terminating
// zero, REG_DWORD as four little-endian bytes), so that values of any type, also those this system
// never writes, survive a rewrite of the file unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::reg::detail {

inline constexpr std::string_view kRootName = "HKEY_LOCAL_MACHINE";
inline constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";

struct Value {
  std::string name;  // "" is the key's default value
  std::uint32_t type = 0;
  std::string data;
};

struct Key {
  std::string name;
  std::vector<Value> values;  // in the order they were first written
  std::vector<Key> subkeys;   // in letter-case-blind order of their names, as Windows lists them

  const Key* FindSubkey(std::string_view name) const;
  Key* FindSubkey(std::string_view name);
  Key& AddSubkey(std::string_view name);  // the existing one when present
  [[nodiscard]] bool RemoveSubkey(std::string_view name);

  const Value* FindValue(std::string_view name) const;
  // A new name is added at the end; an existing value keeps its place and the case of its name.
  void SetValue(std::string_view name, std::uint32_t type, std::string data);
  [[nodiscard]] bool RemoveValue(std::string_view name);
};

// A key path below HKEY_LOCAL_MACHINE split into names; "\" and "/" separate, empty names are
// skipped, so "SMTP\Web\" and "\SMTP\Web" are the same key.
using KeyPath = std::vector<std::string>;
KeyPath SplitKeyPath(std::string_view path);

struct Hive {
  Key root;  // HKEY_LOCAL_MACHINE

  const Key* Find(const KeyPath& path) const;
  Key* Find(const KeyPath& path);
  // Creates the missing keys of the path; raises RegistryError for a name that cannot be stored.
  Key& Create(const KeyPath& path);
  [[nodiscard]] bool Remove(const KeyPath& path);  // false when the key did not exist
  // The path with the names as they are stored ("" for the root); the given names where the key is
  // missing.
  std::string StoredPath(const KeyPath& path) const;
};

// Raises RegistryError for a key or value name that the file cannot hold (line breaks, zero
// characters, invalid UTF-8).
void CheckName(std::string_view name, const char* what);

// Parses the text of a hive file. An empty text is an empty registry. A text that does not parse
// raises RegistryError naming fileName and the line. Accepts a UTF-8 byte-order mark, a UTF-16LE
// text with its mark (regedit's own export), CRLF line ends and regedit's "\" line continuation.
Hive ParseHive(std::string_view text, const std::string& fileName);
std::string FormatHive(const Hive& hive);

}  // namespace zelk::reg::detail
