// The value types and the errors of the registry, apart from the registry itself, so that the
// hive's parser and the text checks below it can raise them.
#pragma once

#include <stdexcept>
#include <string>

namespace zelk::reg {

// The numbers are those of the Windows registry.
enum class ValueType : int { None = 0, Sz = 1, ExpandSz = 2, Binary = 3, DWord = 4 };

// A registry operation that failed: a missing value read, a value of another type than read, a
// hive file that does not parse (the message names the file and line), a write that cannot be done.
class RegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A write that could not be done: no write rights, a full disk, a file-size limit, a folder that
// cannot be made. code() is the system's error number of the step that failed; 0 when the rights
// were found missing before anything was tried.
class RegistryWriteError : public RegistryError {
 public:
  RegistryWriteError(const std::string& what, int code) : RegistryError(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// Another process held the hive's lock for longer than the registry's lock wait: nothing was
// written. A busy hive is no missing right, so an open that creates a key raises it too.
class RegistryBusy : public RegistryError {
 public:
  using RegistryError::RegistryError;
};

}  // namespace zelk::reg
