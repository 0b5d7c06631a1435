// zelk-reg: the command-line twin of Windows "reg" for the system's registry hive.
#include <charconv>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/number/integer.h"
#include "common/settings.h"
#include "platform/registry/registry.h"
#include "platform/registry/text.h"

namespace {

using zelk::reg::Access;
using zelk::reg::Registry;
using zelk::reg::RegistryError;
using zelk::reg::ValueType;

constexpr const char* kUsage = R"(Usage:
  zelk-reg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]
  zelk-reg query KEY [/v NAME | /ve]
  zelk-reg delete KEY [/v NAME | /ve] [/f]
  zelk-reg scramble

  KEY   HKLM\SOFTWARE\Zelk\DBServer or HKEY_LOCAL_MACHINE\SOFTWARE\Zelk\DBServer
  /v    the value name; /ve the key's default value
  /t    REG_SZ (the default), REG_EXPAND_SZ, REG_DWORD or REG_BINARY
  /d    the data: text; for REG_DWORD a number in decimal (-2147483648 to 4294967295) or in
        hex with 0x; for REG_BINARY hex digits, two per byte ("0102ff"); empty when left out
  /f    accepted for compatibility: zelk-reg never asks before it overwrites or deletes

  add without /v or /ve creates the key. delete without /v or /ve deletes the key with all its
  values and subkeys. query prints the key, its values as "    NAME    TYPE    DATA" (REG_DWORD
  as 0x hex, REG_BINARY as upper-case hex digits) and its subkeys.

  scramble stores every login, password and key of the settings that is held as text (written
  with /t REG_SZ) scrambled, as the services keep them, and names each one it converted. Run it
  after writing a password as text where the services may not rewrite the file themselves.

  The hive file is $ZELK_REGISTRY, or /etc/zelk/HKLM.reg when that is not set.
  Exit status: 0 on success, 1 on an error (one line on stderr starting with "ERROR:"), 2 for a
  wrong command line (with this usage).
)";

// Shared by a missing key and a missing value, since neither case is told apart in the output.
constexpr const char* kNotFound =
    "The system was unable to find the specified registry key or value.";

// A failure that ends the program with "ERROR: " + the message and exit status 1.
struct Failure {
  std::string message;
};

// A wrong command line: "ERROR: " + the message, the usage, and exit status 2.
struct Misuse {
  std::string message;
};

enum class Op { Add, Query, Delete, Scramble };

// The parsed command line. The *_given flags tell a left-out option from an empty one, refuse a
// second /t or /d, and require a value name.
struct Command {
  Op op = Op::Query;
  std::string key;                  // below HKEY_LOCAL_MACHINE, "" for the root
  std::optional<std::string> name;  // the value; "" for the default value
  ValueType type = ValueType::Sz;
  bool type_given = false;
  std::string data;
  bool data_given = false;
};

// Only ASCII letters change case; other bytes pass unchanged.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// "HKLM\SOFTWARE\Zelk" -> "SOFTWARE\Zelk".
std::string KeyBelowRoot(const std::string& full) {
  // Either slash separates the root, and the root is compared in upper case. "hklm/SOFTWARE\Zelk"
  // gives "SOFTWARE\Zelk", and "HKLM" alone gives "", the root itself.
  const std::size_t sep = full.find_first_of("\\/");
  const std::string root = Upper(full.substr(0, sep));
  if (root != "HKLM" && root != "HKEY_LOCAL_MACHINE")
    throw Misuse{"Invalid key name: " + full + " (only HKLM is kept)."};
  return sep == std::string::npos ? std::string() : full.substr(sep + 1);
}

ValueType ParseType(const std::string& text) {
  const std::string t = Upper(text);
  if (t == "REG_SZ") return ValueType::Sz;
  if (t == "REG_EXPAND_SZ") return ValueType::ExpandSz;
  if (t == "REG_DWORD") return ValueType::DWord;
  if (t == "REG_BINARY") return ValueType::Binary;
  throw Misuse{"Invalid type: " + text + "."};
}

Command ParseCommand(const std::vector<std::string>& args) {
  Command cmd;
  // scramble is recognised only as the sole argument. With more, it ends as an invalid operation.
  if (args.size() == 1 && Lower(args[0]) == "scramble") {
    cmd.op = Op::Scramble;
    return cmd;
  }
  if (args.size() < 2) throw Misuse{"Invalid syntax."};
  const std::string op = Lower(args[0]);
  if (op == "add") {
    cmd.op = Op::Add;
  } else if (op == "query") {
    cmd.op = Op::Query;
  } else if (op == "delete") {
    cmd.op = Op::Delete;
  } else {
    throw Misuse{"Invalid operation: " + args[0] + "."};
  }
  cmd.key = KeyBelowRoot(args[1]);
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An option starts with '/' or '-' and is matched case-insensitively. A lone "/" or a plain
    // word yields an empty opt and is rejected as unexpected.
    const std::string opt =
        arg.size() >= 2 && (arg[0] == '/' || arg[0] == '-') ? Lower(arg.substr(1)) : std::string();
    // Takes the next argument and moves i past it, so the loop does not read it again as an
    // option.
    auto operand = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw Misuse{"Invalid syntax: " + arg + " needs a value."};
      return args[++i];
    };
    // Tested first, so /v after /ve, or /ve after /v, is refused.
    if ((opt == "v" || opt == "ve") && cmd.name) {
      throw Misuse{"Invalid syntax: /v or /ve given twice."};
    } else if (opt == "v") {
      cmd.name = operand();
    } else if (opt == "ve") {
      cmd.name = "";
    } else if (opt == "t" && cmd.op == Op::Add && !cmd.type_given) {
      cmd.type = ParseType(operand());
      cmd.type_given = true;
    } else if (opt == "d" && cmd.op == Op::Add && !cmd.data_given) {
      cmd.data = operand();
      cmd.data_given = true;
    } else if (opt == "f" && cmd.op != Op::Query) {
      // Nothing to confirm: there is no prompt.
    } else {
      throw Misuse{"Invalid syntax: unexpected " + arg + "."};
    }
  }
  // Type and data describe a value, so without /v or /ve they would be silently lost.
  if ((cmd.type_given || cmd.data_given) && !cmd.name)
    throw Misuse{"Invalid syntax: /t and /d need /v or /ve."};
  return cmd;
}

std::uint32_t ParseDWord(const std::string& text) {
  // "0x" and hex digits, or a decimal that may be negative (taken as its 32-bit pattern).
  std::optional<std::int64_t> n;
  // A text of exactly "0x" fails the length test and then fails the decimal parse, so it is
  // misuse. Hex is parsed as uint32, so an overflow fails in the parse.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    n = zelk::TryParseInteger<std::uint32_t>(std::string_view(text).substr(2),
                                             {zelk::Blanks::None, zelk::Signs::None, 16});
  } else {
    n = zelk::TryParseInteger<std::int64_t>(text, {zelk::Blanks::None, zelk::Signs::MinusOnly});
  }
  // "-1" is in range and becomes 0xFFFFFFFF. "4294967296" and "-2147483649" are refused.
  if (!n || *n < INT32_MIN || *n > UINT32_MAX)
    throw Misuse{"Invalid REG_DWORD data: \"" + text + "\"."};
  return static_cast<std::uint32_t>(*n);
}

// An empty text gives zero bytes, which is how REG_BINARY without /d is stored.
std::string ParseBinary(const std::string& text) {
  auto digit = [&](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw Misuse{"Invalid REG_BINARY data: \"" + text + "\" (hex digits expected)."};
  };
  if (text.size() % 2 != 0)
    throw Misuse{"Invalid REG_BINARY data: \"" + text + "\" (two hex digits per byte)."};
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); i += 2)
    bytes += static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1]));
  return bytes;
}

std::string HexUpper(const std::string& bytes) {
  // Two upper-case digits per byte, high nibble first: the byte 0x0a prints as "0A".
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char b : bytes) {
    out += kDigits[static_cast<unsigned char>(b) >> 4];
    out += kDigits[static_cast<unsigned char>(b) & 0xF];
  }
  return out;
}

std::string FullPath(const std::string& key) {
  return key.empty() ? "HKEY_LOCAL_MACHINE" : "HKEY_LOCAL_MACHINE\\" + key;
}

// Strings print as text. A DWORD prints as a number only when it is 4 bytes long; a DWORD of any
// other size, and every other type, prints its raw bytes in hex.
std::string DataText(const Registry& reg, const std::string& name) {
  const ValueType type = reg.GetDataType(name);
  switch (type) {
    case ValueType::Sz:
    case ValueType::ExpandSz:
      return reg.ReadString(name);
    case ValueType::DWord:
      if (reg.GetDataSize(name) == 4) {
        char buf[16];
        const auto n = static_cast<std::uint32_t>(reg.ReadInteger(name));
        // to_chars writes lower-case digits with no padding, so 255 prints as "0xff". At most 8
        // digits fit easily in the buffer.
        const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, 16);
        return "0x" + std::string(buf, end);
      }
      break;
    default:
      break;
  }
  return HexUpper(reg.ReadRawData(name));
}

void PrintValue(const Registry& reg, const std::string& name) {
  std::cout << "    " << (name.empty() ? "(Default)" : name) << "    "
            << zelk::reg::TypeName(reg.GetDataType(name)) << "    " << DataText(reg, name) << "\n";
}

void Query(const Command& cmd) {
  Registry reg(Access::Read);
  // A key that cannot be opened for reading, and a named value that does not exist, both give
  // kNotFound.
  if (!reg.OpenKey(cmd.key, false)) throw Failure{kNotFound};
  if (cmd.name && !reg.ValueExists(*cmd.name)) throw Failure{kNotFound};
  std::cout << "\n" << FullPath(reg.CurrentPath()) << "\n";
  if (cmd.name) {
    // The value is printed under its stored spelling, not the one typed, for each name that
    // SameName matches.
    for (const std::string& name : reg.GetValueNames())  // shown as stored
      if (zelk::reg::detail::SameName(name, *cmd.name)) PrintValue(reg, name);
    std::cout << "\n";
    return;
  }
  for (const std::string& name : reg.GetValueNames()) PrintValue(reg, name);
  const std::vector<std::string> subkeys = reg.GetKeyNames();
  // The blank line before the subkeys appears only when there are any.
  if (!subkeys.empty()) std::cout << "\n";
  // Subkeys are printed as full paths built from the opened key's own path.
  const std::string prefix = reg.CurrentPath().empty() ? "" : reg.CurrentPath() + "\\";
  for (const std::string& sub : subkeys) std::cout << FullPath(prefix + sub) << "\n";
}

[[noreturn]] void AccessDenied() {
  throw Failure{"Access is denied: cannot write the registry file " + zelk::reg::HivePath() + "."};
}

void Add(const Command& cmd) {
  // The data is checked before anything is written.
  std::uint32_t dword = 0;
  std::string binary;
  if (cmd.name && cmd.type == ValueType::DWord && cmd.data_given) dword = ParseDWord(cmd.data);
  if (cmd.name && cmd.type == ValueType::Binary) binary = ParseBinary(cmd.data);

  Registry reg(Access::ReadWrite);
  // Opening with creation on; a failure here is reported as the hive not being writable.
  if (!reg.OpenKey(cmd.key, true)) AccessDenied();
  // Without a value name, only the key is created or kept.
  if (cmd.name) {
    switch (cmd.type) {
      case ValueType::ExpandSz:
        reg.WriteExpandString(*cmd.name, cmd.data);
        break;
      case ValueType::DWord:
        // The value is stored through its 32-bit signed pattern: 4294967295 is written as -1.
        reg.WriteInteger(*cmd.name, static_cast<std::int32_t>(dword));
        break;
      case ValueType::Binary:
        reg.WriteBinaryData(*cmd.name, binary);
        break;
      // Covers REG_SZ, the type used when /t is left out.
      default:
        reg.WriteString(*cmd.name, cmd.data);
        break;
    }
  }
  std::cout << "The operation completed successfully.\n";
}

void Delete(const Command& cmd) {
  Registry reg(Access::ReadWrite);
  // Checked first, so a missing key reads as not found rather than as access denied.
  if (!reg.KeyExists(cmd.key)) throw Failure{kNotFound};
  if (cmd.name) {
    if (!reg.OpenKey(cmd.key, false)) AccessDenied();
    if (!reg.DeleteValue(*cmd.name)) throw Failure{kNotFound};
  } else {
    // A key that is empty or made only of separators is the root, and it is refused.
    if (cmd.key.find_first_not_of("\\/") == std::string::npos)
      throw Failure{"HKEY_LOCAL_MACHINE itself cannot be deleted."};
    if (!reg.DeleteKey(cmd.key)) throw Failure{kNotFound};
  }
  std::cout << "The operation completed successfully.\n";
}

// Every secret of the settings held as text, stored scrambled.
void Scramble() {
  Registry reg(Access::ReadWrite);
  for (const zelk::SecretInClear& found : zelk::SecretsInClear(reg)) {
    if (!reg.OpenKey(found.key, false)) AccessDenied();
    zelk::WriteSecret(reg, found.id, reg.ReadString(found.name));
    std::cout << FullPath(found.key) << "\\" << found.name << ": stored scrambled\n";
  }
  std::cout << "The operation completed successfully.\n";
}

}  // namespace

// Help is recognised only as the first argument. "/h" matches in any case, the other forms only
// exactly.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "/?" || args[0] == "-?" || args[0] == "-h" ||
                        args[0] == "--help" || Lower(args[0]) == "/h")) {
    std::cout << kUsage;
    return 0;
  }
  try {
    const Command cmd = ParseCommand(args);
    switch (cmd.op) {
      case Op::Add:
        Add(cmd);
        break;
      case Op::Query:
        Query(cmd);
        break;
      case Op::Delete:
        Delete(cmd);
        break;
      case Op::Scramble:
        Scramble();
        break;
    }
    return 0;
  } catch (const Misuse& m) {
    std::cerr << "ERROR: " << m.message << "\n" << kUsage;
    return 2;
  } catch (const Failure& f) {
    std::cerr << "ERROR: " << f.message << "\n";
  } catch (const RegistryError& e) {
    std::cerr << "ERROR: " << e.what() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << "\n";
  }
  return 1;
}
