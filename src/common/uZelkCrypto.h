// The XOR scrambler with its two fixed keys, short texts kept as binary registry values, and the
// path of the running program.
//
// Every text here is a Windows-1251 byte string with an explicit length: a zero byte is an ordinary
// character (a character equal to the key character at its place scrambles to zero).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelk::reg {
class Registry;
}

namespace zelk {

// S combined byte by byte with key 1 ("!#=<%&,18203wqpomz"), repeated over its length. Each
// function is its own inverse. Key 1 turns the stored mail-subject constant into the zip password
// of the packages exchanged with the processing centres.
std::string XorScramble1(std::string_view S);
// The same with key 2 ("(^*'<]ДФ?)Ю+vbxnra" in Windows-1251), which protects the logins and
// passwords kept in the registry.
std::string XorScramble2(std::string_view S);

// The most bytes a binary registry string holds.
inline constexpr std::size_t kBinaryStringMax = 250;

// Writes Value's bytes as the REG_BINARY value Name of the key that Reg has open (no terminator, no
// length prefix; an empty Value writes an empty binary value). A Value longer than 250 bytes is
// refused with RegistryError and nothing is written: cutting it would store a different secret.
void WriteBinaryString(reg::Registry& Reg, const std::string& Name, std::string_view Value);
// The bytes of the binary value Name; empty when the value does not exist. A value that is not
// binary or is longer than 250 bytes raises the registry's RegistryError.
std::string ReadBinaryString(const reg::Registry& Reg, const std::string& Name);

// Full path of the running program file.
std::string GetModulePath();
// The folder of the running program file, ending in "/".
std::string GetModuleFolder();

}  // namespace zelk
