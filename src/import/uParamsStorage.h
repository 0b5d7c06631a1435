// The import service's settings, read once when the service starts into a value that the service
// owns and hands to what needs it, and the per-package timing sums of its summary lines.
//
// Every value is read by the import service's rule of the settings contract (common/settings.h);
// what it shares with the export service is read by common/servicesettings.h; this unit only knows
// the keys and what the import adds beyond the table: its folders, the mail subject of the package
// mails, and the computer's name. The mailbox port is cut to 16 bits.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "common/servicesettings.h"

namespace zelk::reg {
class Registry;
}

namespace zelk {

class TParamsStorage : public TSharedSettings, public TMailboxSettings {
 public:
  std::string ComputerName;
  std::string FolderWebImport;  // ends in "/" (one is appended to a stored folder unconditionally)
  std::string FolderWebInSrvc;  // as stored; empty: the log goes to the program's folder
  std::string FolderSharing;    // ends in "/"
  // Seconds that a zip of the sharing folder must stay closed and unchanged before it is taken.
  int SharingQuietPeriod = 0;
  bool Pop3Enable = false;
  // The subject that package mails must carry; XorScramble1 of its Windows-1251 form is the
  // password of the package zips.
  std::string MailSubject;

  // Fills every field from one version of the registry. ProgramFolder (ending in "/") is where the
  // default sharing and import folders go. Raises reg::RegistryError when a value has another
  // stored type than the contract's (the fields read before it keep their new values). A settings
  // key that cannot be opened gives the defaults; a mailbox key that cannot be opened leaves the
  // POP3 fields empty and the port 0.
  void Load();
  void Load(const std::string& ProgramFolder);

  // The binary registry strings (at most 250 bytes) of the key that Registry has open.
  // WriteBinaryString always returns an empty text and raises when the value cannot be written.
  static std::string ReadBinaryString(const reg::Registry& Registry, const std::string& Name);
  static std::string WriteBinaryString(reg::Registry& Registry, const std::string& Name,
                                       const std::string& Value);
  // Full path of the program file.
  static std::string GetModulePath();
  // The computer's name; empty when it cannot be had. Never raises.
  static std::string ReadComputerName();
};

// Milliseconds spent per kind of work, summed per package. Names compare with exact case. Used by
// one thread (the package thread): no lock.
class TTimeCounter {
 public:
  void Add(const std::string& Name, std::int32_t Ms);
  void Clear();
  std::int32_t GetMs(const std::string& Name) const;
  // "0" below one second, otherwise "<minutes> min <seconds> sec" of the whole seconds.
  std::string AsText(const std::string& Name) const;

 private:
  std::unordered_map<std::string, std::int32_t> sums_;
};

extern TTimeCounter TimeCounter;

}  // namespace zelk
