/*
 * Tests the two XOR scrambles, the registry helpers that store a string of at most 250 bytes as a
 * binary value, the module path functions and the settings key names. The scrambles are checked by
 * their algebra: zeros give back the key, empty text stays empty, the key repeats every 18
 * characters, and scrambling twice restores the text. The binary-string tests run against a
 * temporary hive. One of them reads the value again through a second Registry opened on the hive
 * file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/uZelkCrypto.h"
#include "common/uZelkExport_Constants.h"
#include "platform/registry/registry.h"
#include "temp_hive.h"

namespace zelk {
namespace {

using namespace std::string_literals;

const std::string kKey1 = "!#=<%&,18203wqpomz";
const std::string kKey2 = "(^*'<]\xC4\xD4?)\xDE+vbxnra";

// XOR with zero leaves each key byte unchanged, so an 18-byte zero text returns the whole key;
// this also fixes the key length at 18.
TEST(XorScramble, ZerosGiveTheKeysThemselves) {
  const std::string zeros(18, '\0');
  EXPECT_EQ(XorScramble1(zeros), kKey1);
  EXPECT_EQ(XorScramble2(zeros), kKey2);
}

TEST(XorScramble, EmptyStaysEmpty) {
  EXPECT_EQ(XorScramble1(""), "");
  EXPECT_EQ(XorScramble2(""), "");
}

// The key repeats with period 18, so index 18 uses key index 0: out[18] is 'A' XOR the first key
// character and equals out[0].
TEST(XorScramble, NineteenthCharacterUsesTheFirstKeyCharacterAgain) {
  const std::string text(19, 'A');
  const std::string out = XorScramble2(text);
  ASSERT_EQ(out.size(), 19u);
  EXPECT_EQ(out[18], static_cast<char>('A' ^ '('));
  EXPECT_EQ(out[18], out[0]);
  EXPECT_EQ(XorScramble1(text)[18], static_cast<char>('A' ^ '!'));
}

TEST(XorScramble, KeyCharactersBecomeZeroBytesAndComeBack) {
  // Longer than one key length, with key characters at their own places (-> 0) and high bytes.
  const std::string text = kKey2 + "\xC4\xEF\xF0\xE8\xE2\xE5\xF2"s + "(^*" + "\0"s + "tail";
  // The text starts with kKey2 itself, so its first 18 bytes scramble to zeros. The embedded NUL
  // and the high bytes check that the length is kept whole rather than cut at a zero byte.
  const std::string scrambled = XorScramble2(text);
  ASSERT_EQ(scrambled.size(), text.size());
  EXPECT_EQ(scrambled.substr(0, 18), std::string(18, '\0'));
  // XOR is its own inverse, so a second pass with the same key restores the text.
  EXPECT_EQ(XorScramble2(scrambled), text);
  EXPECT_EQ(XorScramble1(XorScramble1(text)), text);
  // The two keys differ, so the same text scrambles differently under each.
  EXPECT_NE(XorScramble1(text), XorScramble2(text));
}

class BinaryString : public ::testing::Test {
 protected:
  test::TempHive hive_;
  // hive_ is declared before reg_ and so is built first; reg_ is opened on DBServerKey inside it.
  std::unique_ptr<reg::Registry> reg_ = hive_.Open(DBServerKey);
};

TEST_F(BinaryString, TwoHundredFiftyBytesWithZerosSurvive) {
  std::string value;
  // 250 bytes, the limit: every seventh byte (i = 0, 7, 14, ...) is zero, and the rest run from
  // 201 to 249, all above 127.
  for (int i = 0; i < 250; ++i) value += static_cast<char>(i % 7 == 0 ? 0 : 200 + i % 50);
  WriteBinaryString(*reg_, "Secret", value);
  EXPECT_EQ(reg_->GetDataType("Secret"), reg::ValueType::Binary);
  EXPECT_EQ(ReadBinaryString(*reg_, "Secret"), value);

  // And from the file, through a fresh registry object.
  reg::Registry again(reg::Access::Read, hive_.path());
  ASSERT_TRUE(again.OpenKeyReadOnly(std::string(DBServerKey)));
  EXPECT_EQ(ReadBinaryString(again, "Secret"), value);
}

// 251 bytes is one over the limit. The write throws before touching the stored value, whether or
// not the value already exists.
TEST_F(BinaryString, LongerTextIsRefusedAndNothingIsWritten) {
  WriteBinaryString(*reg_, "Secret", "old");
  EXPECT_THROW(WriteBinaryString(*reg_, "Secret", std::string(251, 'x')), reg::RegistryError);
  EXPECT_EQ(ReadBinaryString(*reg_, "Secret"), "old");
  EXPECT_THROW(WriteBinaryString(*reg_, "Fresh", std::string(251, 'x')), reg::RegistryError);
  EXPECT_FALSE(reg_->ValueExists("Fresh"));
}

TEST_F(BinaryString, MissingAndEmptyValuesReadEmpty) {
  EXPECT_EQ(ReadBinaryString(*reg_, "Missing"), "");
  WriteBinaryString(*reg_, "Empty", "");
  EXPECT_TRUE(reg_->ValueExists("Empty"));
  EXPECT_EQ(reg_->GetDataType("Empty"), reg::ValueType::Binary);
  EXPECT_EQ(ReadBinaryString(*reg_, "Empty"), "");
}

// Reading enforces the same rules: a binary value over 250 bytes, a string or an integer each
// throws rather than reading as text.
TEST_F(BinaryString, OversizedOrNonBinaryValueRaises) {
  reg_->WriteBinaryData("Big", std::string(251, 'x'));
  reg_->WriteString("Text", "abc");
  reg_->WriteInteger("Number", 1);
  EXPECT_THROW(ReadBinaryString(*reg_, "Big"), reg::RegistryError);
  EXPECT_THROW(ReadBinaryString(*reg_, "Text"), reg::RegistryError);
  EXPECT_THROW(ReadBinaryString(*reg_, "Number"), reg::RegistryError);
}

TEST(ModulePath, IsThisProgramAndItsFolder) {
  const std::filesystem::path path = GetModulePath();
  EXPECT_TRUE(path.is_absolute());
  EXPECT_EQ(path.filename(), "settings_test_crypto");
  // The folder is the executable's parent path with a trailing "/".
  EXPECT_EQ(GetModuleFolder(), path.parent_path().string() + "/");
}

TEST(Keys, MailKeysLieUnderTheSettingsKey) {
  EXPECT_EQ(DBServerKey, "SOFTWARE\\Zelk\\DBServer");
  EXPECT_EQ(WebScheduleKey, "SOFTWARE\\Zelk\\DBServer\\Web_Schedule");
  // MailKey builds DBServerKey, then the protocol, then the side, each after a backslash, and ends
  // with a backslash.
  EXPECT_EQ(MailKey("SMTP", "Web"), SMTPWebKey);
  EXPECT_EQ(MailKey("POP3", "Web"), POP3WebKey);
  EXPECT_EQ(MailKey("SMTP", "OC"), "SOFTWARE\\Zelk\\DBServer\\SMTP\\OC\\");
}

}  // namespace
}  // namespace zelk
