/*
 * Scrambles byte strings by XOR with one of two fixed keys, stores such strings as raw registry
 * binary values capped at kBinaryStringMax, and locates the running program through the Linux
 * /proc/self/exe link.
 */
#include "common/uZelkCrypto.h"

#include <array>
#include <filesystem>

#include "platform/registry/registry.h"

namespace zelk {

namespace {

constexpr std::size_t kKeyLength = 18;
using Key = std::array<unsigned char, kKeyLength>;

constexpr Key kKey1 = {'!', '#', '=', '<', '%', '&', ',', '1', '8',
                       '2', '0', '3', 'w', 'q', 'p', 'o', 'm', 'z'};
// "(^*'<]ДФ?)Ю+vbxnra": Д, Ф and Ю are the Windows-1251 bytes 0xC4, 0xD4 and 0xDE.
constexpr Key kKey2 = {'(', '^',  '*', '\'', '<', ']', 0xC4, 0xD4, '?',
                       ')', 0xDE, '+', 'v',  'b', 'x', 'n',  'r',  'a'};

std::string Scramble(std::string_view s, const Key& key) {
  std::string out(s);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Byte i uses key[i % 18], so byte 18 reuses key[0]; XOR-ing twice with the same key restores
    // the input.
    out[i] = static_cast<char>(static_cast<unsigned char>(out[i]) ^ key[i % kKeyLength]);
  }
  return out;
}

}  // namespace

std::string XorScramble1(std::string_view S) {
  return Scramble(S, kKey1);
}

std::string XorScramble2(std::string_view S) {
  return Scramble(S, kKey2);
}

void WriteBinaryString(reg::Registry& Reg, const std::string& Name, std::string_view Value) {
  if (Value.size() > kBinaryStringMax) {
    throw reg::RegistryError("Cannot write registry value '" + Name +
                             "': " + std::to_string(Value.size()) + " bytes given, at most " +
                             std::to_string(kBinaryStringMax) + " fit");
  }
  Reg.WriteBinaryData(Name, Value.data(), Value.size());
}

std::string ReadBinaryString(const reg::Registry& Reg, const std::string& Name) {
  if (!Reg.ValueExists(Name)) return {};
  // Sized to the write cap, so any value WriteBinaryString stored fits.
  std::array<char, kBinaryStringMax> buffer{};
  // Raises for a value of another type or one that does not fit the buffer.
  const std::size_t size = Reg.ReadBinaryData(Name, buffer.data(), buffer.size());
  // The explicit size keeps embedded zero bytes.
  return std::string(buffer.data(), size);
}

std::string GetModulePath() {
  // std::filesystem::read_symlink raises filesystem_error when the link cannot be read.
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

std::string GetModuleFolder() {
  std::string folder = std::filesystem::path(GetModulePath()).parent_path().string();
  // A program in "/" gives parent "/", which already ends in '/', so the separator is not doubled.
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace zelk
