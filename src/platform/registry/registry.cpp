#include "platform/registry/registry.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

#include "platform/registry/hive.h"
#include "platform/registry/hivefile.h"
#include "platform/registry/text.h"

namespace zelk::reg {
namespace {

using detail::Hive;
using detail::Key;
using detail::KeyPath;

constexpr const char* kDefaultHivePath = "/etc/zelk/HKLM.reg";

std::uint32_t TypeNumber(ValueType t) {
  return static_cast<std::uint32_t>(t);
}

std::string Quoted(const std::string& name) {
  return "'" + name + "'";
}

// The read error of a value of another type, with the type (or types) the reader takes.
std::string InvalidType(const std::string& name, ValueType t1, ValueType t2) {
  std::string expected = TypeName(t1);
  if (t2 != t1) expected += std::string(" or ") + TypeName(t2);
  return "Invalid data type for " + Quoted(name) + ": " + expected + " expected";
}

// A string value as Windows keeps it: UTF-16LE with the terminating zero.
std::string StringData(const std::string& name, const std::string& text) {
  try {
    return detail::Utf8ToUtf16Le(text) + std::string(2, '\0');
  } catch (const RegistryError& e) {
    throw RegistryError("Failed to set data for " + Quoted(name) + ": " + e.what());
  }
}

}  // namespace

const char* TypeName(ValueType t) {
  switch (static_cast<std::uint32_t>(t)) {
    case 0:
      return "REG_NONE";
    case 1:
      return "REG_SZ";
    case 2:
      return "REG_EXPAND_SZ";
    case 3:
      return "REG_BINARY";
    case 4:
      return "REG_DWORD";
    case 5:
      return "REG_DWORD_BIG_ENDIAN";
    case 6:
      return "REG_LINK";
    case 7:
      return "REG_MULTI_SZ";
    case 8:
      return "REG_RESOURCE_LIST";
    case 9:
      return "REG_FULL_RESOURCE_DESCRIPTOR";
    case 10:
      return "REG_RESOURCE_REQUIREMENTS_LIST";
    case 11:
      return "REG_QWORD";
    default:
      return "REG_UNKNOWN";
  }
}

std::string HivePath() {
  const char* env = std::getenv("ZELK_REGISTRY");
  return env && *env ? std::string(env) : std::string(kDefaultHivePath);
}

struct Registry::Impl {
  Access access;
  std::string path;
  Hive hive;  // the snapshot that reads look at
  bool open = false;
  bool writable = false;  // the open key may be written
  KeyPath current;
  // The changes of a batched update, in their order; none outside one.
  std::optional<std::vector<std::function<bool(Hive&)>>> batch;
  // Reads keep the one version of the file read first (ReadOneVersion); before_batch is that
  // version as it was when a batched update began, for its cancel.
  bool one_version = false;
  std::optional<Hive> before_batch;
  std::optional<std::chrono::milliseconds> lock_wait;

  // The hive as it is now, with the changes of a batched update applied; with one version, the
  // version already read.
  void Load() {
    if (one_version) return;
    hive = detail::LoadHive(path);
    if (batch) {
      for (const auto& change : *batch) change(hive);
    }
  }

  // Applies a change (true: it changed something): at once, in one locked rewrite of the hive, or
  // within a batched update to the snapshot, kept for the commit. A change that is kept outlives
  // the call, so it holds copies of what it needs.
  bool Change(std::function<bool(Hive&)> change) {
    if (batch) {
      const bool changed = change(hive);
      if (changed) batch->push_back(std::move(change));
      return changed;
    }
    // A lock that another process kept past the wait is not waited for again by this object:
    // its later writes fail at once, so that a start that writes several values is held up once.
    if (lockTimedOut) throw RegistryBusy(*lockTimedOut);
    bool changed = false;
    Hive now;
    try {
      now = detail::UpdateHive(
          path, [&](Hive& h) { return changed = change(h); }, lock_wait);
    } catch (const RegistryBusy& e) {
      lockTimedOut = e.what();
      throw;
    }
    if (one_version) {
      change(hive);  // the own write, on the version that the reads keep
    } else {
      hive = std::move(now);
    }
    return changed;
  }
  std::optional<std::string> lockTimedOut;  // why the hive's lock was not got

  const Key* CurrentKey() const { return open ? hive.Find(current) : nullptr; }

  const detail::Value* Find(const std::string& name) const {
    const Key* key = CurrentKey();
    return key ? key->FindValue(name) : nullptr;
  }

  const detail::Value& Get(const std::string& name, ValueType t1, ValueType t2) const {
    const detail::Value* v = Find(name);
    if (!v) throw RegistryError("Failed to get data for " + Quoted(name));
    if (v->type != TypeNumber(t1) && v->type != TypeNumber(t2))
      throw RegistryError(InvalidType(name, t1, t2));
    return *v;
  }

  void RequireWriteAccess() const {
    if (access != Access::ReadWrite)
      throw RegistryError("the registry " + path + " is open for reading only");
  }

  void SetValue(const std::string& name, ValueType type, std::string data) {
    if (!open) throw RegistryError("Failed to set data for " + Quoted(name) + ": no key is open");
    if (!writable)
      throw RegistryError("Failed to set data for " + Quoted(name) + ": the key " +
                          hive.StoredPath(current) + " is open for reading only");
    Change([key = current, name, number = TypeNumber(type), data = std::move(data)](Hive& h) {
      h.Create(key).SetValue(name, number, data);
      return true;
    });
  }
};

Registry::Registry(Access access, std::string hivePath) : impl_(std::make_unique<Impl>()) {
  impl_->access = access;
  impl_->path = std::move(hivePath);
}

Registry::~Registry() = default;

bool Registry::OpenKey(const std::string& key, bool canCreate) {
  CloseKey();
  KeyPath path = detail::SplitKeyPath(key);
  impl_->Load();
  if (impl_->access == Access::ReadWrite && !detail::HiveWritable(impl_->path)) return false;
  if (!impl_->hive.Find(path)) {
    if (!canCreate || impl_->access != Access::ReadWrite) return false;
    for (const std::string& name : path) detail::CheckName(name, "key");
    try {
      impl_->Change([path](Hive& h) {
        if (h.Find(path)) return false;
        h.Create(path);
        return true;
      });
    } catch (const detail::WriteFailure&) {
      return false;
    }
  }
  impl_->open = true;
  impl_->writable = impl_->access == Access::ReadWrite;
  impl_->current = std::move(path);
  return true;
}

bool Registry::OpenKeyReadOnly(const std::string& key) {
  CloseKey();
  KeyPath path = detail::SplitKeyPath(key);
  impl_->Load();
  if (!impl_->hive.Find(path)) return false;
  impl_->open = true;
  impl_->writable = false;
  impl_->current = std::move(path);
  return true;
}

void Registry::CloseKey() {
  impl_->open = false;
  impl_->writable = false;
  impl_->current.clear();
}

bool Registry::KeyIsOpen() const {
  return impl_->open;
}

std::string Registry::CurrentPath() const {
  return impl_->open ? impl_->hive.StoredPath(impl_->current) : std::string();
}

void Registry::ReadOneVersion() {
  impl_->Load();
  impl_->one_version = true;
}

void Registry::SetLockWait(std::chrono::milliseconds limit) {
  impl_->lock_wait = limit;
}

bool Registry::KeyExists(const std::string& key) {
  const KeyPath path = detail::SplitKeyPath(key);
  if (impl_->one_version) return impl_->hive.Find(path) != nullptr;
  return detail::LoadHive(impl_->path).Find(path) != nullptr;
}

bool Registry::DeleteKey(const std::string& key) {
  impl_->RequireWriteAccess();
  const KeyPath path = detail::SplitKeyPath(key);
  if (path.empty()) throw RegistryError("HKEY_LOCAL_MACHINE itself cannot be deleted");
  return impl_->Change([path](Hive& h) { return h.Remove(path); });
}

std::vector<std::string> Registry::GetKeyNames() const {
  std::vector<std::string> names;
  if (const Key* key = impl_->CurrentKey())
    for (const Key& sub : key->subkeys) names.push_back(sub.name);
  return names;
}

std::vector<std::string> Registry::GetValueNames() const {
  std::vector<std::string> names;
  if (const Key* key = impl_->CurrentKey())
    for (const detail::Value& v : key->values) names.push_back(v.name);
  return names;
}

bool Registry::ValueExists(const std::string& name) const {
  return impl_->Find(name) != nullptr;
}

ValueType Registry::GetDataType(const std::string& name) const {
  const detail::Value* v = impl_->Find(name);
  return v ? static_cast<ValueType>(v->type) : ValueType::None;
}

int Registry::GetDataSize(const std::string& name) const {
  const detail::Value* v = impl_->Find(name);
  return v ? static_cast<int>(v->data.size()) : -1;
}

bool Registry::DeleteValue(const std::string& name) {
  if (!impl_->open) return false;
  if (!impl_->writable)
    throw RegistryError("Failed to delete " + Quoted(name) + ": no key is open for writing");
  return impl_->Change([current = impl_->current, name](Hive& h) {
    Key* key = h.Find(current);
    return key && key->RemoveValue(name);
  });
}

std::string Registry::ReadString(const std::string& name) const {
  const std::string& data = impl_->Get(name, ValueType::Sz, ValueType::ExpandSz).data;
  std::string_view units(data.data(), data.size() & ~std::size_t{1});
  if (units.size() >= 2 && units[units.size() - 1] == '\0' && units[units.size() - 2] == '\0')
    units.remove_suffix(2);  // the terminating zero
  return detail::Utf16LeToUtf8(units);
}

std::int32_t Registry::ReadInteger(const std::string& name) const {
  const std::string& data = impl_->Get(name, ValueType::DWord, ValueType::DWord).data;
  if (data.size() != 4) throw RegistryError(InvalidType(name, ValueType::DWord, ValueType::DWord));
  std::uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(data[i]);
  return static_cast<std::int32_t>(n);
}

std::string Registry::ReadBinaryData(const std::string& name) const {
  return impl_->Get(name, ValueType::Binary, ValueType::Binary).data;
}

std::size_t Registry::ReadBinaryData(const std::string& name, void* buffer,
                                     std::size_t size) const {
  const std::string& data = impl_->Get(name, ValueType::Binary, ValueType::Binary).data;
  if (data.size() > size)
    throw RegistryError("Failed to get data for " + Quoted(name) + ": the value holds " +
                        std::to_string(data.size()) + " bytes, the buffer " + std::to_string(size));
  if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
  return data.size();
}

std::string Registry::ReadRawData(const std::string& name) const {
  const detail::Value* v = impl_->Find(name);
  if (!v) throw RegistryError("Failed to get data for " + Quoted(name));
  return v->data;
}

void Registry::WriteString(const std::string& name, const std::string& value) {
  impl_->SetValue(name, ValueType::Sz, StringData(name, value));
}

void Registry::WriteExpandString(const std::string& name, const std::string& value) {
  impl_->SetValue(name, ValueType::ExpandSz, StringData(name, value));
}

void Registry::WriteInteger(const std::string& name, std::int32_t value) {
  const auto n = static_cast<std::uint32_t>(value);
  std::string data(4, '\0');
  for (int i = 0; i < 4; ++i) data[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  impl_->SetValue(name, ValueType::DWord, std::move(data));
}

void Registry::WriteBinaryData(const std::string& name, const void* data, std::size_t size) {
  std::string bytes(size, '\0');
  if (size != 0) std::memcpy(bytes.data(), data, size);
  impl_->SetValue(name, ValueType::Binary, std::move(bytes));
}

void Registry::BeginUpdate() {
  impl_->RequireWriteAccess();
  if (impl_->batch) throw RegistryError("an update of the registry " + impl_->path + " is open");
  impl_->batch.emplace();
  if (impl_->one_version) impl_->before_batch = impl_->hive;
}

void Registry::CommitUpdate() {
  if (!impl_->batch) throw RegistryError("no update of the registry " + impl_->path + " is open");
  const std::vector<std::function<bool(Hive&)>> changes = std::move(*impl_->batch);
  impl_->batch.reset();
  if (changes.empty()) return;
  try {
    Hive now = detail::UpdateHive(
        impl_->path,
        [&](Hive& h) {
          bool changed = false;
          for (const auto& change : changes) changed = change(h) || changed;
          return changed;
        },
        impl_->lock_wait);
    // With one version the reads keep it, the update's changes applied to it already.
    if (!impl_->one_version) impl_->hive = std::move(now);
    impl_->before_batch.reset();
  } catch (...) {
    CancelUpdate();  // the snapshot back to the file as it is
    throw;
  }
}

void Registry::CancelUpdate() {
  impl_->batch.reset();
  if (impl_->one_version && impl_->before_batch) {
    impl_->hive = std::move(*impl_->before_batch);
    impl_->before_batch.reset();
    return;
  }
  try {
    impl_->hive = detail::LoadHive(impl_->path);
  } catch (const RegistryError&) {
    // A hive that no longer parses: the next open reports it.
    impl_->hive = Hive{};
  }
}

bool Registry::Updating() const {
  return impl_->batch.has_value();
}

}  // namespace zelk::reg
