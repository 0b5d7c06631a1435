// The registry layer through its public interface and the hive file it keeps.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.h"
#include "platform/registry/registry.h"

namespace zelk::reg {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

const std::string kKey = "SOFTWARE\\Zelk\\DBServer";
const std::string kHeader = "Windows Registry Editor Version 5.00\n\n";

// Builds a byte string from ints so that zero bytes and bytes above 0x7f can be listed; Bytes({0,
// 0xff}) is two bytes.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// The UTF-16 length of a UTF-8 text.
int Utf16Units(const std::string& utf8) {
  // Counts each byte that is not a 10xxxxxx continuation byte as one unit, plus one more for
  // four-byte lead bytes. For example, "😀" (F0 9F 98 80) gives 2 units, and each Cyrillic letter
  // (two bytes) gives 1.
  int units = 0;
  for (char c : utf8) {
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) != 0x80) ++units;  // a character starts here
    if (b >= 0xF0) ++units;           // outside the BMP: a surrogate pair
  }
  return units;
}

// Each test gets a fresh temporary folder, so no hive carries over between tests.
class RegistryTest : public ::testing::Test {
 protected:
  std::string Text() const { return ReadFile(hive_); }

  TempDir dir_;
  // dir_ is declared before hive_ because hive_ is initialised from it; with the order swapped,
  // hive_ would read an unconstructed TempDir.
  std::string hive_ = dir_ / "etc/zelk/HKLM.reg";  // its folders do not exist yet
};

// ---------------------------------------------------------------------------------------------
// Values round-trip through the file

const std::vector<std::string> kTexts = {
    "",
    "ZELK",
    "with \"quotes\" and \\back\\slashes\\",
    "C:\\",
    "Кириллица: Ёлка и ёжик",
    "line 1\nline 2\r\n",
    std::string("zero\0inside", 11),
    "tab\tand 😀",
};

// The empty name is the key's default value, which the file writes as @.
const std::vector<std::string> kNames = {
    "",  // the key's default value
    "Plain",
    "Quote\"d \\ name\\",
    "Имя значения",
};

// 2 types times 4 names times 8 texts gives 64 round trips. Each uses a new reader, so every value
// comes back from the file rather than from the writer's memory.
TEST_F(RegistryTest, StringsRoundTripAsSzAndExpandSz) {
  for (const ValueType type : {ValueType::Sz, ValueType::ExpandSz}) {
    for (const std::string& name : kNames) {
      for (const std::string& text : kTexts) {
        SCOPED_TRACE(std::string(TypeName(type)) + " name [" + name + "] text [" + text + "]");
        {
          Registry w(Access::ReadWrite, hive_);
          ASSERT_TRUE(w.OpenKey(kKey, true));
          type == ValueType::Sz ? w.WriteString(name, text) : w.WriteExpandString(name, text);
        }
        Registry r(Access::Read, hive_);
        ASSERT_TRUE(r.OpenKey(kKey, false));
        EXPECT_EQ(r.GetDataType(name), type);
        EXPECT_EQ(r.ReadString(name), text);
        // The size counts UTF-16 bytes plus a two-byte terminator: "ZELK" is 4 units, so 2 * 4 + 2
        // = 10; the empty text gives 2.
        EXPECT_EQ(r.GetDataSize(name), 2 * Utf16Units(text) + 2) << "UTF-16 and the terminator";
      }
    }
  }
}

TEST_F(RegistryTest, DWordsRoundTripSigned) {
  // The extremes and -1 check the sign: -1 is stored as dword:ffffffff and must read back as -1,
  // not 4294967295.
  for (const std::int32_t n : {0, 1, 42, -1, -2, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(n);
    {
      Registry w(Access::ReadWrite, hive_);
      ASSERT_TRUE(w.OpenKey(kKey, true));
      w.WriteInteger("IntervalWeb", n);
    }
    Registry r(Access::Read, hive_);
    ASSERT_TRUE(r.OpenKey(kKey, false));
    EXPECT_EQ(r.GetDataType("IntervalWeb"), ValueType::DWord);
    EXPECT_EQ(r.ReadInteger("IntervalWeb"), n);
  }
}

TEST_F(RegistryTest, BinaryRoundTripsWithZeroBytes) {
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
  // The cases are: empty, a lone zero, zeros at both ends, all 256 byte values, 250 zeros that
  // exactly fill the buffer below, and 1024 bytes.
  const std::vector<std::string> cases = {
      "",
      Bytes({0}),
      Bytes({0, 1, 0xff, 0}),
      all_bytes,
      std::string(250, '\0'),
      all_bytes + all_bytes + all_bytes + all_bytes,  // many continued lines
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    {
      Registry w(Access::ReadWrite, hive_);
      ASSERT_TRUE(w.OpenKey(kKey, true));
      w.WriteBinaryData("SMTPPass", bytes);
    }
    Registry r(Access::Read, hive_);
    ASSERT_TRUE(r.OpenKey(kKey, false));
    EXPECT_EQ(r.GetDataType("SMTPPass"), ValueType::Binary);
    EXPECT_EQ(r.ReadBinaryData("SMTPPass"), bytes);
    // The buffer form copies only when the data fits. The 256- and 1024-byte cases exceed 250 and
    // must raise RegistryError instead of being cut short.
    char buffer[250];
    if (bytes.size() <= sizeof buffer) {
      ASSERT_EQ(r.ReadBinaryData("SMTPPass", buffer, sizeof buffer), bytes.size());
      EXPECT_EQ(std::string(buffer, bytes.size()), bytes);
    } else {
      EXPECT_THROW(r.ReadBinaryData("SMTPPass", buffer, sizeof buffer), RegistryError);
    }
  }
}

// The file is what regedit writes, line by line.
TEST_F(RegistryTest, FileHasRegeditForm) {
  {
    Registry w(Access::ReadWrite, hive_);
    ASSERT_TRUE(w.OpenKey(kKey, true));
    w.WriteString("ShemaWeb", "ZELK");
    w.WriteString("Q\"\\", "C:\\Temp\\\"x\"");
    w.WriteInteger("IntervalWeb", 42);
    w.WriteInteger("Minus", -1);
    w.WriteBinaryData("SMTPPass", Bytes({1, 2, 0xff}));
    w.WriteBinaryData("Empty", "");
    w.WriteExpandString("Path", "%A%");
    w.WriteString("", "default");
    w.WriteString("Lines", "a\nb");
    w.WriteString("Имя", "Значение");
  }
  // The parent keys get empty sections of their own, and values keep their write order. 42 becomes
  // dword:0000002a and -1 becomes ffffffff. REG_EXPAND_SZ goes out as hex(2) UTF-16LE with its
  // terminator: %A% gives 25,00,41,00,25,00,00,00. A text with a line break goes out as hex(1)
  // bytes instead of quoted. Non-ASCII text stays quoted as UTF-8.
  EXPECT_EQ(Text(), kHeader +
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n"
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zelk]\n\n"
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zelk\\DBServer]\n"
                        "\"ShemaWeb\"=\"ZELK\"\n"
                        "\"Q\\\"\\\\\"=\"C:\\\\Temp\\\\\\\"x\\\"\"\n"
                        "\"IntervalWeb\"=dword:0000002a\n"
                        "\"Minus\"=dword:ffffffff\n"
                        "\"SMTPPass\"=hex:01,02,ff\n"
                        "\"Empty\"=hex:\n"
                        "\"Path\"=hex(2):25,00,41,00,25,00,00,00\n"
                        "@=\"default\"\n"
                        "\"Lines\"=hex(1):61,00,0a,00,62,00,00,00\n"
                        "\"Имя\"=\"Значение\"\n\n");
}

TEST_F(RegistryTest, LongHexIsContinuedAndReadBack) {
  {
    Registry w(Access::ReadWrite, hive_);
    ASSERT_TRUE(w.OpenKey(kKey, true));
    // 100 bytes give "5a," 100 times, too long for one line, so the writer must break it.
    w.WriteBinaryData("Big", std::string(100, '\x5a'));
  }
  const std::string text = Text();
  // Each continued line ends with ",\" and the next one starts with two spaces, as in regedit's
  // output.
  EXPECT_THAT(text, HasSubstr(",\\\n  5a,"));
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    EXPECT_LE(end - start, 80u) << text.substr(start, end - start);
    start = end + 1;
  }
}

// A file exported by regedit: BOM, CRLF, comments, continued hex lines, the default value and
// types this system never writes, which survive a rewrite byte for byte.
TEST_F(RegistryTest, ReadsRegeditExportAndKeepsForeignTypes) {
  fs::create_directories(fs::path(hive_).parent_path());
  // The file has a UTF-8 BOM, CRLF endings, a comment line, uppercase hex in the dword, a hex(2)
  // value split over two lines, and REG_MULTI_SZ (7) and REG_QWORD (b) values the write side never
  // produces.
  const std::string exported =
      "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
      "\r\n"
      "; exported by hand\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zelk\\DBServer]\r\n"
      "@=\"Default text\"\r\n"
      "\"FolderWebExport\"=\"C:\\\\Program Files\\\\Zelk\\\\Export\"\r\n"
      "\"IntervalWeb\"=dword:0000012C\r\n"
      "\"Path\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,\\\r\n"
      "  74,00,25,00,5c,00,7a,00,00,00\r\n"
      "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
      "\"Quad\"=hex(b):01,00,00,00,00,00,00,00\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zelk\\DBServer\\SMTP\\Web]\r\n"
      "\"SMTPPort\"=dword:00000019\r\n";
  WriteFile(hive_, exported);

  Registry r(Access::ReadWrite, hive_);
  ASSERT_TRUE(r.OpenKey(kKey, false));
  EXPECT_EQ(r.ReadString(""), "Default text");
  EXPECT_EQ(r.ReadString("FolderWebExport"), "C:\\Program Files\\Zelk\\Export");
  // Uppercase hex is accepted: 0x12C is 300.
  EXPECT_EQ(r.ReadInteger("IntervalWeb"), 300);
  EXPECT_EQ(r.GetDataType("Path"), ValueType::ExpandSz);
  // The two halves of the continued hex(2) line, joined across the CRLF, decode into one text.
  EXPECT_EQ(r.ReadString("Path"), "%SystemRoot%\\z");
  EXPECT_STREQ(TypeName(r.GetDataType("Multi")), "REG_MULTI_SZ");
  EXPECT_STREQ(TypeName(r.GetDataType("Quad")), "REG_QWORD");
  // Only REG_SZ and REG_EXPAND_SZ can be read as a string; the foreign type is kept but refused
  // here.
  EXPECT_THROW(r.ReadString("Multi"), RegistryError);
  // SMTP has no section of its own, yet it is listed because SMTP\Web needs it. KeyExists also
  // accepts a trailing backslash.
  EXPECT_EQ(r.GetKeyNames(), std::vector<std::string>{"SMTP"});
  EXPECT_TRUE(r.KeyExists(kKey + "\\SMTP\\Web\\"));

  // After the rewrite, the foreign types must appear unchanged, the line endings become LF and no
  // BOM is written.
  r.WriteString("ShemaWeb", "ZELK");  // rewrites the whole file
  const std::string text = Text();
  EXPECT_THAT(text, HasSubstr("\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"));
  EXPECT_THAT(text, HasSubstr("\"Quad\"=hex(b):01,00,00,00,00,00,00,00\n"));
  EXPECT_THAT(text, Not(HasSubstr("\r")));
  EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n", 0), 0u) << "no BOM written";
  Registry again(Access::Read, hive_);
  ASSERT_TRUE(again.OpenKey(kKey, false));
  EXPECT_EQ(again.ReadString("Path"), "%SystemRoot%\\z");
  EXPECT_EQ(again.ReadRawData("Multi"), Bytes({0x61, 0, 0, 0, 0x62, 0, 0, 0, 0, 0}));
  // The value names keep their order from the file, and the newly written value goes last.
  EXPECT_EQ(again.GetValueNames(), (std::vector<std::string>{"", "FolderWebExport", "IntervalWeb",
                                                             "Path", "Multi", "Quad", "ShemaWeb"}));
}

TEST_F(RegistryTest, ReadsUtf16ExportOfRegedit) {
  fs::create_directories(fs::path(hive_).parent_path());
  const std::string utf8 =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zelk\\DBServer]\r\n\"ShemaWeb\"=\"Схема\"\r\n";
  // UTF-16LE with its mark, as regedit saves by default.
  std::string utf16 = "\xFF\xFE";
  // ASCII bytes become one byte plus a zero. A two-byte UTF-8 sequence joins its 5 and 6 payload
  // bits and goes out low byte first: С is D0 A1, giving (0x10 << 6) | 0x21 = 0x421, written as 21
  // 04.
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      utf16 += utf8[i];
      utf16 += '\0';
      ++i;
    } else {  // two-byte sequences only in this text
      const unsigned cp = ((b & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F);
      utf16 += static_cast<char>(cp & 0xFF);
      utf16 += static_cast<char>(cp >> 8);
      i += 2;
    }
  }
  WriteFile(hive_, utf16);
  Registry r(Access::Read, hive_);
  ASSERT_TRUE(r.OpenKey(kKey, false));
  EXPECT_EQ(r.ReadString("ShemaWeb"), "Схема");
}

// ---------------------------------------------------------------------------------------------
// A broken file

struct BrokenCase {
  const char* what;
  std::string text;
  // The 1-based line the error must name.
  int line;
};

TEST_F(RegistryTest, ParseErrorNamesFileAndLineAndFileIsNeverOverwritten) {
  const std::string section = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zelk\\DBServer]\n";
  const std::vector<BrokenCase> cases = {
      {"no header", "REGEDIT4\n\n" + section, 1},
      {"value outside a key", kHeader + "\"x\"=\"y\"\n", 3},
      {"bad dword", kHeader + section + "\"x\"=dword:xyz\n", 4},
      {"dword too long", kHeader + section + "\"x\"=dword:123456789\n", 4},
      {"another root", kHeader + "[HKEY_CURRENT_USER\\Software]\n", 3},
      {"unclosed section", kHeader + "[HKEY_LOCAL_MACHINE\\SOFTWARE\n", 3},
      {"empty key name", kHeader + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\\\Zelk]\n", 3},
      {"deletion", kHeader + "[-HKEY_LOCAL_MACHINE\\SOFTWARE]\n", 3},
      {"value deletion", kHeader + section + "\"x\"=-\n", 4},
      {"unterminated text", kHeader + section + "\"x\"=\"abc\n", 4},
      {"single backslash", kHeader + section + "\"x\"=\"C:\\Temp\"\n", 4},
      {"text after string", kHeader + section + "\"x\"=\"a\" b\n", 4},
      {"bad hex on continued line", kHeader + section + "\"b\"=hex:01,02,\\\n  03,zz\n", 5},
      {"continuation at the end", kHeader + section + "\"b\"=hex:01,\\\n", 4},
      {"bad hex type", kHeader + section + "\"b\"=hex(zz):01\n", 4},
      {"unknown data", kHeader + section + "\"b\"=qword:1\n", 4},
      {"invalid UTF-8", kHeader + section + "\"x\"=\"\xC0\xAF\"\n", 4},
      {"stray text", kHeader + section + "\n\nx=1\n", 6},
  };
  fs::create_directories(fs::path(hive_).parent_path());
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a valid hive that w opens, so the failure comes from the write
    // re-reading the file that was replaced after the open.
    WriteFile(hive_, kHeader + section);
    Registry w(Access::ReadWrite, hive_);
    ASSERT_TRUE(w.OpenKey(kKey, false));

    WriteFile(hive_, c.text);
    const std::string where = hive_ + ": line " + std::to_string(c.line) + ":";
    try {
      w.WriteString("ShemaWeb", "ZELK");
      ADD_FAILURE() << "the write went through";
    } catch (const RegistryError& e) {
      EXPECT_THAT(e.what(), HasSubstr(where));
    }
    // A write that meets a broken file must leave it byte for byte as it is, so nothing written by
    // hand is lost.
    EXPECT_EQ(Text(), c.text) << "the broken file was changed";

    Registry r(Access::Read, hive_);
    try {
      (void)r.OpenKey(kKey, false);
      ADD_FAILURE() << "the open went through";
    } catch (const RegistryError& e) {
      EXPECT_THAT(e.what(), HasSubstr(where));
    }
    // A fresh reader fails the same way on every call, not only on the first open.
    EXPECT_THROW(r.KeyExists(kKey), RegistryError);
  }
}

TEST_F(RegistryTest, EmptyFileIsAnEmptyRegistry) {
  fs::create_directories(fs::path(hive_).parent_path());
  // A zero-byte file, without even the header, is accepted as a registry with no keys: the open
  // without create fails and the open with create succeeds.
  WriteFile(hive_, "");
  Registry r(Access::ReadWrite, hive_);
  EXPECT_FALSE(r.OpenKey(kKey, false));
  ASSERT_TRUE(r.OpenKey(kKey, true));
  r.WriteInteger("OraHomeWeb", 0);
  EXPECT_THAT(Text(), HasSubstr("\"OraHomeWeb\"=dword:00000000"));
}

// Reading is linear in the hive's size: 32,000 sibling keys listed in reverse order and a key of
// 32,000 values, which took minutes when each key and value was looked for among all the others,
// are read well within a generous deadline.
TEST_F(RegistryTest, LargeHiveIsReadInTimeLinearInItsSize) {
  constexpr int kMany = 32000;
  std::string text = kHeader;
  const auto name = [](const char* prefix, int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%05d", prefix, i);
    return std::string(buf);
  };
  // The keys are written in reverse order, so a reader that sorted by inserting into a list would
  // do quadratic work.
  for (int i = kMany - 1; i >= 0; --i)
    text +=
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Many\\" + name("Key", i) + "]\n\"V\"=dword:00000001\n\n";
  text += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Values]\n";
  for (int i = 0; i < kMany; ++i) text += "\"" + name("Value", i) + "\"=\"x\"\n";
  // A key and a value named again, in other letter case: the same key and value.
  text += "\n[hkey_local_machine\\software\\MANY\\KEY00007]\n\"v\"=dword:00000007\n";
  text += "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\VALUES]\n\"VALUE00003\"=\"y\"\n";
  fs::create_directories(fs::path(hive_).parent_path());
  WriteFile(hive_, text);

  const auto start = std::chrono::steady_clock::now();
  Registry r(Access::Read, hive_);
  ASSERT_TRUE(r.OpenKey("SOFTWARE\\Many", false));
  const std::vector<std::string> keys = r.GetKeyNames();
  ASSERT_TRUE(r.OpenKey("SOFTWARE\\Values", false));
  const std::vector<std::string> values = r.GetValueNames();
  // The deadline covers only the parse and the two listings.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  ASSERT_EQ(keys.size(), std::size_t{kMany});
  // The key names come back sorted even though the file listed them in reverse.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.front(), "Key00000");
  ASSERT_EQ(values.size(), std::size_t{kMany});
  // The value names keep file order, and the case-changed duplicate adds no entry, so there are
  // still 32,000.
  EXPECT_EQ(values[3], "Value00003");
  EXPECT_EQ(r.ReadString("value00003"), "y");
  ASSERT_TRUE(r.OpenKey("SOFTWARE\\Many\\Key00007", false));
  // The later spelling "v" updated the value but kept its first spelling "V".
  EXPECT_EQ(r.GetValueNames(), (std::vector<std::string>{"V"}));
  EXPECT_EQ(r.ReadInteger("V"), 7);
}

// ---------------------------------------------------------------------------------------------
// Keys, names and access

TEST_F(RegistryTest, NamesIgnoreLetterCaseAndKeepTheirOwn) {
  Registry w(Access::ReadWrite, hive_);
  // Letter case is ignored for Cyrillic too: ё matches Ё and the key path opens below.
  ASSERT_TRUE(w.OpenKey(kKey + "\\Ключ Ёж", true));
  w.WriteString("ShemaWeb", "one");
  // This overwrites ShemaWeb but keeps the first spelling, as the listing below shows.
  w.WriteString("SHEMAWEB", "two");  // the same value
  w.WriteInteger("Значение", 7);

  Registry r(Access::Read, hive_);
  // A forward slash works as a separator and a trailing backslash is dropped; CurrentPath gives
  // the stored spelling.
  ASSERT_TRUE(r.OpenKey("software/zelk\\DBSERVER\\кЛЮЧ ёЖ\\", false));
  EXPECT_EQ(r.CurrentPath(), kKey + "\\Ключ Ёж");
  EXPECT_EQ(r.GetValueNames(), (std::vector<std::string>{"ShemaWeb", "Значение"}));
  EXPECT_EQ(r.ReadString("shemaweb"), "two");
  EXPECT_EQ(r.ReadInteger("ЗНАЧЕНИЕ"), 7);
  // A leading backslash is accepted and means the root.
  EXPECT_TRUE(r.KeyExists("\\SOFTWARE\\ZELK"));
  EXPECT_FALSE(r.KeyExists("SOFTWARE\\Zelk\\Other"));
}

TEST_F(RegistryTest, SubkeysAreListedAndDeletedWithTheirContent) {
  Registry w(Access::ReadWrite, hive_);
  // Creating SMTP\Web creates SMTP too. The loop leaves POP3\Web open, so POP3Port goes there.
  for (const char* sub : {"Web_Schedule", "SMTP\\Web", "alpha", "POP3\\Web"})
    ASSERT_TRUE(w.OpenKey(kKey + "\\" + sub, true));
  w.WriteInteger("POP3Port", 110);
  ASSERT_TRUE(w.OpenKey(kKey, false));
  // The order ignores letter case: a plain byte sort would put "alpha" after "Web_Schedule".
  EXPECT_EQ(w.GetKeyNames(), (std::vector<std::string>{"alpha", "POP3", "SMTP", "Web_Schedule"}));

  // Deleting POP3 removes its subkey and the value below it; the second delete finds nothing and
  // returns false.
  EXPECT_TRUE(w.DeleteKey(kKey + "\\POP3"));
  EXPECT_FALSE(w.DeleteKey(kKey + "\\POP3"));
  EXPECT_FALSE(w.KeyExists(kKey + "\\POP3\\Web"));
  EXPECT_EQ(w.GetKeyNames(), (std::vector<std::string>{"alpha", "SMTP", "Web_Schedule"}));
  EXPECT_THAT(Text(), Not(HasSubstr("POP3")));
  // The root cannot be deleted, whether it is named as "" or "\".
  EXPECT_THROW((void)w.DeleteKey(""), RegistryError);
  EXPECT_THROW((void)w.DeleteKey("\\"), RegistryError);
}

TEST_F(RegistryTest, DeleteValue) {
  Registry w(Access::ReadWrite, hive_);
  ASSERT_TRUE(w.OpenKey(kKey, true));
  w.WriteString("A", "a");
  w.WriteString("B", "b");
  // Deleting by a name of other letter case removes A.
  EXPECT_TRUE(w.DeleteValue("a"));
  EXPECT_FALSE(w.DeleteValue("A"));
  EXPECT_FALSE(w.ValueExists("A"));
  EXPECT_EQ(w.GetDataType("A"), ValueType::None);
  // A missing value gives type None and size -1 rather than an error.
  EXPECT_EQ(w.GetDataSize("A"), -1);
  Registry r(Access::Read, hive_);
  ASSERT_TRUE(r.OpenKey(kKey, false));
  EXPECT_EQ(r.GetValueNames(), std::vector<std::string>{"B"});
}

TEST_F(RegistryTest, ReadsOfMissingValuesAndOtherTypesRaise) {
  Registry w(Access::ReadWrite, hive_);
  ASSERT_TRUE(w.OpenKey(kKey, true));
  w.WriteString("Text", "1");
  w.WriteInteger("Number", 1);
  w.WriteBinaryData("Bytes", "1");
  w.WriteExpandString("Expand", "%x%");
  EXPECT_EQ(w.ReadString("Expand"), "%x%");

  struct Read {
    const char* what;
    std::function<void()> read;
    std::string message;  // the error's whole text
  };
  // Each message is compared whole. A missing value and a wrong type give different texts, and the
  // expected type names both string types for string reads.
  const std::vector<Read> reads = {
      {"missing string", [&] { w.ReadString("Nope"); }, "Failed to get data for 'Nope'"},
      {"missing integer", [&] { w.ReadInteger("Nope"); }, "Failed to get data for 'Nope'"},
      {"missing binary", [&] { w.ReadBinaryData("Nope"); }, "Failed to get data for 'Nope'"},
      {"integer of text", [&] { w.ReadInteger("Text"); },
       "Invalid data type for 'Text': REG_DWORD expected"},
      {"string of number", [&] { w.ReadString("Number"); },
       "Invalid data type for 'Number': REG_SZ or REG_EXPAND_SZ expected"},
      {"binary of text", [&] { w.ReadBinaryData("Text"); },
       "Invalid data type for 'Text': REG_BINARY expected"},
      {"string of binary", [&] { w.ReadString("Bytes"); },
       "Invalid data type for 'Bytes': REG_SZ or REG_EXPAND_SZ expected"},
      {"integer of binary", [&] { w.ReadInteger("Bytes"); },
       "Invalid data type for 'Bytes': REG_DWORD expected"},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.what);
    try {
      r.read();
      ADD_FAILURE() << "no error";
    } catch (const RegistryError& e) {
      EXPECT_EQ(std::string(e.what()), r.message);
    }
  }
}

TEST_F(RegistryTest, ReadAccessNeverWrites) {
  Registry r(Access::Read, hive_);
  // With Read access, an open that would create fails and the hive is never created.
  EXPECT_FALSE(r.OpenKey(kKey, true));
  EXPECT_FALSE(fs::exists(hive_));
  EXPECT_THROW((void)r.DeleteKey(kKey), RegistryError);

  {
    Registry w(Access::ReadWrite, hive_);
    ASSERT_TRUE(w.OpenKey(kKey, true));
  }
  // Read access may still open an existing key even when asked to create it; only the writes
  // throw.
  ASSERT_TRUE(r.OpenKey(kKey, true));
  EXPECT_THROW(r.WriteString("ShemaWeb", "x"), RegistryError);
  EXPECT_THROW((void)r.DeleteValue("ShemaWeb"), RegistryError);

  Registry w(Access::ReadWrite, hive_);
  // A read-only open on a ReadWrite object makes the writes through it throw too.
  ASSERT_TRUE(w.OpenKeyReadOnly(kKey));
  EXPECT_THROW(w.WriteInteger("IntervalWeb", 1), RegistryError);
  // A failed open leaves no key open at all, not the previous one, so later writes throw and
  // CurrentPath is empty.
  EXPECT_FALSE(w.OpenKeyReadOnly(kKey + "\\Missing"));
  EXPECT_FALSE(w.KeyIsOpen());
  EXPECT_THROW(w.WriteInteger("IntervalWeb", 1), RegistryError) << "no key is open";
  EXPECT_FALSE(w.ValueExists("IntervalWeb"));
  EXPECT_EQ(w.CurrentPath(), "");
  EXPECT_THAT(Text(), Not(HasSubstr("IntervalWeb")));
}

TEST_F(RegistryTest, InvalidTextIsRefusedNotStored) {
  Registry w(Access::ReadWrite, hive_);
  ASSERT_TRUE(w.OpenKey(kKey, true));
  // Text that is not valid UTF-8 is refused before anything reaches the file.
  EXPECT_THROW(w.WriteString("Bad", "\xC4\xD4"), RegistryError);  // Windows-1251, not UTF-8
  // A line break in a value name or a key name is refused, since such a name could not be written
  // as one line.
  EXPECT_THROW(w.WriteString("Two\nLines", "x"), RegistryError);
  EXPECT_THROW((void)w.OpenKey(kKey + "\\Two\nLines", true), RegistryError);
  EXPECT_THAT(Text(), Not(HasSubstr("Bad")));
}

// Reads look at the hive as it was opened; a write merges with what others wrote meanwhile.
TEST_F(RegistryTest, WriteMergesWithOtherWriters) {
  Registry a(Access::ReadWrite, hive_);
  ASSERT_TRUE(a.OpenKey(kKey, true));
  {
    Registry b(Access::ReadWrite, hive_);
    ASSERT_TRUE(b.OpenKey(kKey, true));
    b.WriteString("FromB", "b");
  }
  // a still shows the hive as it was when a opened, without b's write.
  EXPECT_FALSE(a.ValueExists("FromB"));
  a.WriteString("FromA", "a");
  // a's own write merged b's value from the file and refreshed a's view.
  EXPECT_EQ(a.ReadString("FromB"), "b");

  Registry r(Access::Read, hive_);
  ASSERT_TRUE(r.OpenKey(kKey, false));
  EXPECT_EQ(r.ReadString("FromA"), "a");
  EXPECT_EQ(r.ReadString("FromB"), "b");
}

TEST(RegistryPath, ComesFromTheEnvironment) {
  TempDir dir;
  ::setenv("ZELK_REGISTRY", (dir / "x.reg").c_str(), 1);
  // The hive path is read from ZELK_REGISTRY each time; once the variable is removed it falls back
  // to the default below.
  EXPECT_EQ(HivePath(), dir / "x.reg");
  {
    Registry w;  // the path of the environment
    ASSERT_TRUE(w.OpenKey(kKey, true));
  }
  EXPECT_TRUE(fs::exists(dir / "x.reg"));
  ::unsetenv("ZELK_REGISTRY");
  EXPECT_EQ(HivePath(), "/etc/zelk/HKLM.reg");
}

// ---------------------------------------------------------------------------------------------
// The file on disk

TEST_F(RegistryTest, FirstWriteCreatesFoldersAndLeavesNoTemporaryFiles) {
  Registry w(Access::ReadWrite, hive_);
  ASSERT_TRUE(w.OpenKey(kKey, true));
  // Five separate writes, each of which rewrites the file.
  for (int i = 0; i < 5; ++i) w.WriteInteger("N" + std::to_string(i), i);
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(fs::path(hive_).parent_path()))
    files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  // Only the hive and its lock file may remain; a temporary file from any rewrite would show here.
  EXPECT_EQ(files, (std::vector<std::string>{"HKLM.reg", "HKLM.reg.lock"}));
}

TEST_F(RegistryTest, RewriteKeepsModeOwnerAndSymlink) {
  fs::create_directories(fs::path(hive_).parent_path());
  const std::string real = dir_ / "real.reg";
  WriteFile(real, kHeader);
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  // Only root may give a file away, so the owner check runs only as root.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0);
  }
  // The hive path is a symlink to the real file; the write must go through the link, not replace
  // it.
  fs::create_symlink(real, hive_);

  Registry w(Access::ReadWrite, hive_);
  ASSERT_TRUE(w.OpenKey(kKey, true));
  w.WriteString("ShemaWeb", "ZELK");

  EXPECT_TRUE(fs::is_symlink(hive_));
  EXPECT_THAT(ReadFile(real), HasSubstr("\"ShemaWeb\"=\"ZELK\""));
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  // Compares the permission bits together with setuid, setgid and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
  }
}

// Sets the process's umask for its lifetime.
class Umask {
 public:
  // umask returns the previous mask, which the destructor restores; copying is deleted so it is
  // restored exactly once.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t old_;
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions that
// return void.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The hive holds the scrambled passwords: whatever the umask, a write leaves it (and its lock file)
// no more open than the owner's read and write, plus the group's read when the file was given a
// group other than root's. Looser modes are tightened; nothing is loosened.
TEST_F(RegistryTest, HiveModeIsTheOwnersOrItsGroupsWhateverTheUmask) {
  const bool root = ::geteuid() == 0;
  // Another group than root's: the one the services would run as; for a user, the user's own.
  const gid_t services = root ? 65534 : ::getegid();
  ASSERT_NE(services, 0u);
  struct Case {
    const char* what;
    int mode;  // the existing hive's mode; -1: no hive yet
    bool services_group;
    mode_t hive, lock;  // the modes after a write
  };
  // A hive in the services' group keeps at most the group's read, so 0644 and 0660 become 0640
  // while 0600 stays. A new hive is 0600, and the lock file ends with the hive's mode.
  std::vector<Case> cases = {
      {"new hive", -1, false, 0600, 0600},
      {"0644 of the services' group", 0644, true, 0640, 0640},
      {"0640 of the services' group", 0640, true, 0640, 0640},
      {"0660 of the services' group", 0660, true, 0640, 0640},
      {"0600 of the services' group", 0600, true, 0600, 0600},
  };
  if (root) {  // only root can give a file root's group
    // Any hive of root's group ends as 0600, group read included.
    cases.push_back({"0644 of root's group", 0644, false, 0600, 0600});
    cases.push_back({"0666 of root's group", 0666, false, 0600, 0600});
    cases.push_back({"0640 of root's group", 0640, false, 0600, 0600});
  }
  // Both umasks, 0 and 022, must give the same modes, so the modes come from the registry code
  // rather than the process.
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    const Umask umask(mask);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", umask " + std::to_string(mask));
      // The folder name carries the mask and the case, so each run starts from an empty folder.
      const std::string folder = dir_ / ("case" + std::to_string(mask) + c.what);
      fs::create_directories(folder);
      const std::string hive = folder + "/HKLM.reg";
      if (c.mode >= 0) {
        WriteFile(hive, kHeader);
        WriteFile(hive + ".lock", "");  // a lock file left open to everyone
        for (const std::string& f : {hive, hive + ".lock"})
          ASSERT_EQ(::chown(f.c_str(), static_cast<uid_t>(-1), c.services_group ? services : 0), 0);
        // The lock file starts open to everyone, so the check below shows that a write tightens
        // it.
        ASSERT_EQ(::chmod((hive + ".lock").c_str(), 0666), 0);
        ASSERT_EQ(::chmod(hive.c_str(), static_cast<mode_t>(c.mode)), 0);
      }
      Registry w(Access::ReadWrite, hive);
      ASSERT_TRUE(w.OpenKey(kKey + "\\SMTP\\Web", true));
      w.WriteBinaryData("SMTPPass", std::string("\x1c\x2e", 2));
      EXPECT_EQ(ModeOf(hive), c.hive);
      EXPECT_EQ(ModeOf(hive + ".lock"), c.lock);
      struct stat st {};
      ASSERT_EQ(::stat(hive.c_str(), &st), 0);
      // The hive keeps the group it was given; otherwise it has the process's group, which for
      // root is root's.
      EXPECT_EQ(st.st_gid, c.services_group ? services : ::getegid());
      std::vector<std::string> files;
      for (const auto& e : fs::directory_iterator(folder))
        files.push_back(e.path().filename().string());
      std::sort(files.begin(), files.end());
      EXPECT_EQ(files, (std::vector<std::string>{"HKLM.reg", "HKLM.reg.lock"}));
    }
  }
}

// A hive is the owner's alone from the write that makes it, not only once a later write has
// tightened it: here the hive is made by one write (the key's creation) and looked at before any
// other write.
TEST_F(RegistryTest, HiveMadeByOneWriteIsTheOwnersAlone) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    const Umask umask(mask);
    SCOPED_TRACE("umask " + std::to_string(mask));
    const std::string hive = dir_ / ("one" + std::to_string(mask) + "/HKLM.reg");
    Registry w(Access::ReadWrite, hive);
    // Creating the key alone writes the file, as the section check shows, so the modes below come
    // from that single write.
    ASSERT_TRUE(w.OpenKey(kKey + "\\SMTP\\Web", true));
    ASSERT_THAT(ReadFile(hive), HasSubstr("SMTP\\Web]"));
    EXPECT_EQ(ModeOf(hive), 0600u);
    EXPECT_EQ(ModeOf(hive + ".lock"), 0600u);
  }
}

// Where the hive cannot be written, an open for writing fails and nothing is created. Root passes
// every permission test, so the case for root is a path below a regular file, which no one can
// create; the permission cases run in a child that has given up root.
TEST_F(RegistryTest, UnwritableHiveFailsTheOpenForWriting) {
  const std::string blocker = dir_ / "blocker";
  WriteFile(blocker, "a file, not a folder");
  // The first path sits directly below a regular file, the second one folder deeper; neither can
  // be created, even by root.
  for (const std::string& hive : {blocker + "/HKLM.reg", blocker + "/zelk/HKLM.reg"}) {
    SCOPED_TRACE(hive);
    Registry w(Access::ReadWrite, hive);
    EXPECT_FALSE(w.OpenKey(kKey, true));
    EXPECT_FALSE(w.OpenKey(kKey, false));
    // Even the root key fails to open for writing when the hive cannot be made.
    EXPECT_FALSE(w.OpenKey("", false));
    EXPECT_THROW((void)w.DeleteKey(kKey), RegistryError);
    Registry r(Access::Read, hive);
    // Read access treats a hive that cannot exist as empty: the root opens and kKey does not.
    EXPECT_FALSE(r.OpenKey(kKey, false));  // an empty registry to read
    EXPECT_TRUE(r.OpenKey("", false));
  }
  EXPECT_EQ(ReadFile(blocker), "a file, not a folder");
}

TEST_F(RegistryTest, NoWriteRightsFailTheOpenForWriting) {
  // The temporary folder is opened to others so the child, once it is user 65534, can reach the
  // folders inside.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string locked_dir = dir_ / "locked";  // a folder the process may not write
  const std::string open_dir = dir_ / "open";      // a writable folder with a read-only hive
  fs::create_directories(locked_dir);
  fs::create_directories(open_dir);
  for (const std::string& d : {locked_dir, open_dir}) {
    Registry w(Access::ReadWrite, d + "/HKLM.reg");
    // Both hives are written before any rights are removed, so each holds ShemaWeb.
    ASSERT_TRUE(w.OpenKey(kKey, true));
    w.WriteString("ShemaWeb", "ZELK");
  }
  // The locked folder has a hive anyone may write, yet no rights to the folder itself, and writing
  // must still fail. The open folder is writable but its hive is 0444.
  ASSERT_EQ(::chmod(locked_dir.c_str(), 0555), 0);
  ASSERT_EQ(::chmod((locked_dir + "/HKLM.reg").c_str(), 0666), 0);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod((open_dir + "/HKLM.reg").c_str(), 0444), 0);
  const std::string before_locked = ReadFile(locked_dir + "/HKLM.reg");

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // setgroups and setgid need privilege, so they come before setuid; exit code 100 marks a
    // failed switch.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(100);
    int failures = 0;
    // The third case is a hive that does not exist, in a folder that cannot be created.
    for (const std::string& d : {locked_dir, open_dir, locked_dir + "/new"}) {
      const std::string hive = d + "/HKLM.reg";
      Registry w(Access::ReadWrite, hive);
      if (w.OpenKey(kKey, false)) failures |= 1;
      if (w.OpenKey(kKey + "\\New", true)) failures |= 2;
      Registry r(Access::Read, hive);
      if (d != locked_dir + "/new" &&
          !(r.OpenKey(kKey, false) && r.ReadString("ShemaWeb") == "ZELK"))
        failures |= 4;
      // A read-only open must succeed on each existing hive and fail only on the missing one.
      if (w.OpenKeyReadOnly(kKey) == (d == locked_dir + "/new")) failures |= 8;
    }
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 open, 2 create, 4 read, 8 read-only open";
  // The failed writes left the locked hive unchanged and created no new folder.
  EXPECT_EQ(ReadFile(locked_dir + "/HKLM.reg"), before_locked);
  EXPECT_FALSE(fs::exists(locked_dir + "/new"));
  ::chmod(locked_dir.c_str(), 0755);
}

}  // namespace
}  // namespace zelk::reg

namespace zelk::reg {
namespace {

// A hive whose lock another process keeps (one that hangs while it writes): a write waits a
// bounded time and then fails with a line naming the lock file, and a read never waits for it.
// A FIFO in place of the hive or of its lock file is refused at once.
TEST(RegistryWaits, AHeldLockAndAFifoEndTheWaitWithALineNamingTheFile) {
  test::TempDir dir;
  const std::string hive = dir / "HKLM.reg";
  {
    Registry w(Access::ReadWrite, hive);
    ASSERT_TRUE(w.OpenKey("Software\\Zelk", true));
    w.WriteString("Kept", "yes");
  }
  {
    // A second open file description for the lock file conflicts under flock with the registry's
    // own, just as another process would.
    const int held = ::open((hive + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);  // another open file: as another process
    // Read access opens and reads without waiting for the held lock.
    Registry r(Access::Read, hive);
    ASSERT_TRUE(r.OpenKey("Software\\Zelk", false));
    EXPECT_EQ(r.ReadString("Kept"), "yes");
    Registry w(Access::ReadWrite, hive);
    ASSERT_TRUE(w.OpenKey("Software\\Zelk", true));
    const auto start = std::chrono::steady_clock::now();
    try {
      w.WriteString("New", "no");
      ADD_FAILURE() << "written under another's lock";
    } catch (const RegistryBusy& e) {
      // Without its own wait set, a write waits the default 10000 ms, and the message names the
      // lock file.
      EXPECT_THAT(e.what(), HasSubstr("is locked by another program for 10000 ms (its lock file " +
                                      hive + ".lock)"));
    }
    // The same object does not wait a second time: a second wait would take the whole 10 s.
    const auto again = std::chrono::steady_clock::now();
    // After one full wait this object fails at once, well under the 5 s bound.
    EXPECT_THROW(w.WriteString("Other", "no"), RegistryBusy);
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(5));
    const auto took = again - start;
    // The first write waited close to the 10 s default: at least 9 s and under 30 s.
    EXPECT_GE(took, std::chrono::seconds(9));
    EXPECT_LT(took, std::chrono::seconds(30));
    ::close(held);
  }
  // A FIFO replaces first the lock file and then the hive; removing the hive leaves no hive once
  // the loop ends.
  for (const std::string& fifo : {hive + ".lock", hive}) {
    SCOPED_TRACE(fifo);
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    bool wrote = false;
    try {
      Registry w(Access::ReadWrite, hive);
      if (w.OpenKey("Software\\Zelk", true)) {
        w.WriteString("New", "no");
        wrote = true;
      }
    } catch (const RegistryError&) {
    }
    // The write must not complete, whether the open fails or the write throws; a FIFO is never
    // read or written as a hive.
    EXPECT_FALSE(wrote);
    try {
      Registry r(Access::Read, hive);
      (void)r.OpenKey("Software\\Zelk", false);
    } catch (const RegistryError& e) {
      // A read that throws must say the path is not a regular file.
      EXPECT_THAT(e.what(), HasSubstr("not a regular file"));
    }
    fs::remove(fifo);
  }
  Registry r(Access::Read, hive);
  EXPECT_FALSE(r.OpenKey("Software\\Zelk", false)) << "the hive is gone with the FIFO";
}

}  // namespace
}  // namespace zelk::reg
