#include "import/uParamsStorage.h"

#include <unistd.h>

#include <array>
#include <climits>

#include "common/settings.h"
#include "common/uZelkCrypto.h"
#include "common/uZelkExport_Constants.h"
#include "platform/registry/registry.h"

namespace zelk {

TTimeCounter TimeCounter;

void TParamsStorage::Load() {
  Load(GetModuleFolder());
}

void TParamsStorage::Load(const std::string& ProgramFolder) {
  using Id = SettingId;
  {
    // Every key from one version of the settings file: a save under way gives all old values
    // or all new ones, never the settings key of one and the mailbox of the other.
    reg::Registry registry(reg::Access::ReadWrite);
    registry.ReadOneVersion();
    const SettingsReader r(registry, Reader::Import);

    // Created when missing, so that it exists after the service has run once with enough rights.
    // Not tested: a key that did not open gives the defaults (no key open, no value).
    (void)OpenSettingsKey(registry, DBServerKey, true);
    FolderWebInSrvc = r.Text(Id::FolderWebInSrvc);
    ReadSharedSettings(r, *this);
    FolderSharing = r.Folder(Id::FolderSharing, ProgramFolder);
    SharingQuietPeriod = r.Number(Id::SharingQuietPeriod);
    FolderWebImport = r.Folder(Id::FolderWebImport, ProgramFolder);
    Pop3Enable = r.Flag(Id::Pop3Enable);
    // The mail subject lives under the mailbox key; this is its value when that key is missing.
    MailSubject = std::string(RuleOf(Id::InMailSubjectConst, Reader::Import).text);
    registry.CloseKey();

    if (OpenSettingsKey(registry, POP3WebKey, true)) {
      ReadMailboxSettings(r, *this);
      POP3Port = static_cast<std::uint16_t>(POP3Port);
      MailSubject = r.Text(Id::InMailSubjectConst);
      registry.CloseKey();
    }
  }
  ComputerName = ReadComputerName();
}

std::string TParamsStorage::ReadBinaryString(const reg::Registry& Registry,
                                             const std::string& Name) {
  return zelk::ReadBinaryString(Registry, Name);
}

std::string TParamsStorage::WriteBinaryString(reg::Registry& Registry, const std::string& Name,
                                              const std::string& Value) {
  zelk::WriteBinaryString(Registry, Name, Value);
  return {};
}

std::string TParamsStorage::GetModulePath() {
  return zelk::GetModulePath();
}

std::string TParamsStorage::ReadComputerName() {
  try {
    std::array<char, HOST_NAME_MAX + 1> name{};
    if (gethostname(name.data(), name.size() - 1) != 0) return {};
    return std::string(name.data());
  } catch (...) {
    return {};
  }
}

void TTimeCounter::Add(const std::string& Name, std::int32_t Ms) {
  auto [it, inserted] = sums_.try_emplace(Name, Ms);
  if (!inserted) {
    // A 32-bit sum, as the summary has always kept it; wraps instead of overflowing.
    it->second = static_cast<std::int32_t>(static_cast<std::uint32_t>(it->second) +
                                           static_cast<std::uint32_t>(Ms));
  }
}

void TTimeCounter::Clear() {
  sums_.clear();
}

std::int32_t TTimeCounter::GetMs(const std::string& Name) const {
  const auto it = sums_.find(Name);
  return it == sums_.end() ? 0 : it->second;
}

std::string TTimeCounter::AsText(const std::string& Name) const {
  const std::int32_t ms = GetMs(Name);
  if (ms < 1000) return "0";
  const std::int32_t s = ms / 1000;
  return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " sec";
}

}  // namespace zelk
