// The parts of the mail intake that need no server: header decoding, subject matching, attachment
// names, the attachments of a parsed message, and the checks of the connection settings.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/codepage/codepage.h"
#include "import/mailmessage.h"
#include "import/uPop3Gateway.h"
#include "pop3_fixture.h"

namespace {

using zelk::TPop3Gateway;
using zelk::mail::DecodeHeaderText;
using zelk::mail::ReceivedMessage;

// Copies glib's encoded buffer into a std::string and then frees it with g_free. The result holds
// no line breaks.
std::string Base64(const std::string& bytes) {
  char* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string result(text);
  g_free(text);
  return result;
}

// The bytes cut into pieces of `piece` bytes, each its own B-encoded word, folded between words.
std::string SplitWords(const std::string& charset, const std::string& bytes, std::size_t piece) {
  std::string header;
  for (std::size_t i = 0; i < bytes.size(); i += piece) {
    // Every word after the first is folded onto a new line. The blank between adjacent encoded
    // words is not part of the text, so the decoder must join the pieces. With piece 3, the 12
    // bytes of kPrivet make four words, and the first word ends after one byte of the second
    // character.
    if (i > 0) header += "\r\n ";
    header += "=?" + charset + "?B?" + Base64(bytes.substr(i, piece)) + "?=";
  }
  return header;
}

const std::string kPrivet = "Привет";
// Too long for one encoded word; the cases below cut it into words of 10, 7 or 5 bytes.
const std::string kLongSubject =
    "Пакеты данных процессингового центра для загрузки в веб-базу: клиенты, карты и транзакции";

// The table fixes these rules: blanks in plain text are kept, and blanks between encoded words are
// dropped. Charset and encoding letters are read in either case, and a "*en" language suffix is
// ignored. An unknown charset, an unclosed word or an encoding other than B or Q is left as it
// stands. Bare 8-bit bytes that are not UTF-8 are read as Windows-1251.
TEST(Pop3HeaderText, DecodesTable) {
  struct Case {
    std::string raw;
    std::string decoded;
  };
  const std::vector<Case> cases = {
      {"ZelkOCData", "ZelkOCData"},
      {"  two  blanks kept ", "  two  blanks kept "},
      {"=?UTF-8?B?SGVsbG8=?= =?UTF-8?B?IHdvcmxk?=", "Hello world"},
      {"=?iso-8859-1?q?Jobbans=F6kan?= - duktig", "Jobbansökan - duktig"},
      {"Re: =?UTF-8?B?" + Base64(kPrivet) + "?=", "Re: " + kPrivet},
      {"=?Windows-1251?B?" + Base64(zelk::cp::Utf8ToCp1251(kPrivet)) + "?=", kPrivet},
      {"=?windows-1251?b?" + Base64(zelk::cp::Utf8ToCp1251(kPrivet)) + "?=", kPrivet},
      // A character split between two words, the first word ending in padding.
      {SplitWords("UTF-8", kPrivet, 3), kPrivet},
      {SplitWords("UTF-8", kLongSubject, 10), kLongSubject},
      {SplitWords("UTF-8", kLongSubject, 7), kLongSubject},
      {SplitWords("Windows-1251", zelk::cp::Utf8ToCp1251(kLongSubject), 5), kLongSubject},
      {"=?UTF-8?Q?a?= b =?UTF-8?Q?c?=", "a b c"},
      {"=?UTF-8?Q?a_b?=\r\n\t=?ISO-8859-1?Q?=E9?=", "a bé"},
      {"=?UTF-8*en?Q?lang?=", "lang"},
      {"=?x-unknown-charset?B?SGk=?=", "=?x-unknown-charset?B?SGk=?="},
      {"=?UTF-8?B?SGk", "=?UTF-8?B?SGk"},
      {"=?UTF-8?X?SGk=?=", "=?UTF-8?X?SGk=?="},
      {zelk::cp::Utf8ToCp1251(kPrivet), kPrivet},  // bare 8-bit text in Windows-1251
      {kPrivet, kPrivet},                          // bare UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeHeaderText(c.raw), c.decoded) << "raw: " << c.raw;
  }
}

// Matching compares decoded text exactly and is case-sensitive. A lowercase "windows-1251" word
// does not match, although DecodeHeaderText decodes such a word. In Q encoding an underscore is a
// space, so "Zelk_OC" does not match. Raw 8-bit bytes inside a Q word do not match either.
TEST(Pop3SubjectMatches, Table) {
  struct Case {
    std::string subject;
    std::string expected;
    bool matches;
  };
  const std::string cp1251Word =
      "=?Windows-1251?B?" + Base64(zelk::cp::Utf8ToCp1251(kPrivet)) + "?=";
  const std::vector<Case> cases = {
      {"ZelkOCData", "ZelkOCData", true},
      {"zelkocdata", "ZelkOCData", false},
      {"ZelkOCData2", "ZelkOCData", false},
      {"", "ZelkOCData", false},
      {"=?Windows-1251?B?WmVsa09DRGF0YQ==?=", "ZelkOCData", true},
      {cp1251Word, kPrivet, true},
      {"=?windows-1251?B?WmVsa09DRGF0YQ==?=", "ZelkOCData", false},
      {"=?Windows-1251?B?WmVsa09DRGF0YQ==?=", "ZelkOCDatA", false},
      {"=?ISO-8859-1?Q?ZelkOCData?=", "ZelkOCData", true},
      {"=?ISO-8859-1?Q?Zelk_OC_Donn=E9es?=", "Zelk OC Données", true},
      {"=?ISO-8859-1?Q?Zelk_OC?=", "Zelk_OC", false},
      {"=?ISO-8859-1?Q?" + kPrivet + "?=", kPrivet, false},  // not representable in Latin-1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TPop3Gateway::SubjectMatches(c.subject, c.expected), c.matches)
        << c.subject << " vs " << c.expected;
  }
}

TEST(Pop3SafeFileName, Table) {
  struct Case {
    std::string name;
    std::size_t max;
    std::string safe;
  };
  // At 400 bytes the stem forces a cut. "ZelkOCClientList_" is 17 bytes and ".zip" is 4, so 234
  // 'a' bytes remain within 255.
  const std::string longStem(400, 'a');
  // "a" + two of these + ".zip" is 9 bytes. A limit of 8 or 7 drops one character to give 7 bytes.
  // A limit of 6 cannot hold half a character, so it gives "a.zip".
  const std::string cyrillic = "\xD0\xB6";  // one character of two bytes
  const std::vector<Case> cases = {
      {"ZelkOCClientList_0001_20241231.zip", 255, "ZelkOCClientList_0001_20241231.zip"},
      {"notes.txt", 255, "notes.txt"},
      // Folder parts: only the last component.
      {"../../etc/passwd", 255, "passwd"},
      {"/etc/cron.d/job", 255, "job"},
      {"C:\\Out\\ZelkOCClientList_2.zip", 255, "ZelkOCClientList_2.zip"},
      {"..\\..\\ZelkOCClientList_3.zip", 255, "ZelkOCClientList_3.zip"},
      {"..zip", 255, "..zip"},
      // Nothing usable left: a name of its own.
      {"..", 255, "attachment"},
      {".", 255, "attachment"},
      {"", 255, "attachment"},
      {"folder/", 255, "attachment"},
      {"a/..", 255, "attachment"},
      {" \t ", 255, "attachment"},
      // Control characters replaced within, dropped at either end, also where they would hide a
      // folder part; the file type after one is kept.
      {"line\nbreak.zip", 255, "line_break.zip"},
      {"tab\t.zip", 255, "tab_.zip"},
      {std::string("ZelkOCClientList_1\0.zip", 23), 255, "ZelkOCClientList_1_.zip"},
      {std::string("ZelkOCClientList_2.zip\0", 23), 255, "ZelkOCClientList_2.zip"},
      {"ZelkOCClientList_3\x01\x7f.zip", 255, "ZelkOCClientList_3__.zip"},
      {"ZelkOCClientList_1\r\n/..\x07.zip", 255, ".._.zip"},
      {"a/..\x07", 255, "attachment"},
      {"  padded.zip  ", 255, "padded.zip"},
      // Cut to the file system's length, the file type kept, never inside a character.
      {std::string(255, 'a'), 255, std::string(255, 'a')},
      {std::string(256, 'a'), 255, std::string(255, 'a')},
      {"ZelkOCClientList_" + longStem + ".zip", 255,
       "ZelkOCClientList_" + std::string(255 - 17 - 4, 'a') + ".zip"},
      {"a" + cyrillic + cyrillic + ".zip", 8, "a" + cyrillic + ".zip"},
      {"a" + cyrillic + cyrillic + ".zip", 7, "a" + cyrillic + ".zip"},
      {"a" + cyrillic + cyrillic + ".zip", 6, "a.zip"},
      {"name." + longStem, 20, std::string("name." + longStem).substr(0, 20)},
  };
  // Besides the exact name, every result must fit within its limit.
  for (const auto& c : cases) {
    const std::string safe = TPop3Gateway::SafeFileName(c.name, c.max);
    EXPECT_EQ(safe, c.safe) << c.name;
    EXPECT_LE(safe.size(), c.max);
  }
}

// The number goes before the file type. 251 'a' bytes plus ".zip" is already 255, so adding "_12"
// cuts three 'a' bytes, leaving 248.
TEST(Pop3SafeFileName, NumberedNamesKeepTheTypeAndTheLength) {
  EXPECT_EQ(TPop3Gateway::NumberedName("ZelkOCClientList_1.zip", 2, 255),
            "ZelkOCClientList_1_2.zip");
  EXPECT_EQ(TPop3Gateway::NumberedName("attachment", 3, 255), "attachment_3");
  EXPECT_EQ(TPop3Gateway::NumberedName(std::string(251, 'a') + ".zip", 12, 255),
            std::string(248, 'a') + "_12.zip");
}

// The two text parts of the inner alternative are not counted as attachments. A part with only
// "attachment" as its disposition counts with an empty name. A forwarded message counts as well,
// and its filename* is percent-decoded from UTF-8.
TEST(Pop3ReceivedMessage, FindsAttachmentsInOrder) {
  const std::string message =
      "From: \"Centre 7\" <centre7@oc.example>\n"
      "Subject: =?UTF-8?B?SGVsbG8=?= =?UTF-8?B?IHdvcmxk?=\n"
      "MIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"outer\"\n\n"
      "--outer\n"
      "Content-Type: multipart/alternative; boundary=\"inner\"\n\n"
      "--inner\n"
      "Content-Type: text/plain\n\nplain body\n"
      "--inner\n"
      "Content-Type: text/html\n\n<p>html body</p>\n"
      "--inner--\n"
      "--outer\n"
      "Content-Type: application/zip; name=\"first.zip\"\n"
      "Content-Transfer-Encoding: base64\n\n" +
      Base64("first content") +
      "\n"
      "--outer\n"
      "Content-Type: application/octet-stream\n"
      "Content-Disposition: attachment; filename*=UTF-8''%D0%BF%D0%B0%D0%BA%D0%B5%D1%82.zip\n"
      "Content-Transfer-Encoding: quoted-printable\n\n"
      "second=3Dcontent\n"
      "--outer\n"
      "Content-Type: application/octet-stream\n"
      "Content-Disposition: attachment\n\n"
      "nameless\n"
      "--outer\n"
      "Content-Type: message/rfc822\n"
      "Content-Disposition: attachment; filename=\"forwarded.eml\"\n\n"
      "Subject: inner\n\ninner body\n"
      "--outer--\n";
  const ReceivedMessage parsed(message);
  EXPECT_EQ(parsed.Subject(), "Hello world");
  EXPECT_EQ(parsed.FromAddress(), "centre7@oc.example");
  EXPECT_EQ(parsed.FromName(), "Centre 7");
  ASSERT_EQ(parsed.AttachmentCount(), 4u);
  EXPECT_EQ(parsed.AttachmentName(0), "first.zip");
  EXPECT_EQ(parsed.AttachmentName(1), "пакет.zip");
  EXPECT_EQ(parsed.AttachmentName(2), "");
  EXPECT_EQ(parsed.AttachmentName(3), "forwarded.eml");

  pop3test::TempDir dir;
  // Creates the file empty and writes the decoded part through a raw descriptor. The descriptor is
  // closed before the file is read back.
  auto content = [&](std::size_t index) {
    const auto path = dir.path() / std::to_string(index);
    pop3test::WriteFile(path, "");
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    parsed.WriteAttachment(index, fd);
    close(fd);
    return pop3test::ReadFile(path);
  };
  EXPECT_EQ(content(0), "first content");
  EXPECT_EQ(content(1), "second=content");  // the line break belongs to the boundary
  // The forwarded message comes out as raw text, so only its body is looked for.
  EXPECT_NE(content(3).find("inner body"), std::string::npos);
}

// An encoded name that holds a NUL comes whole, NUL and file type included, in each form a
// mailer writes; names without one come as the mail library decodes them.
TEST(Pop3ReceivedMessage, NamesKeepWhatFollowsANul) {
  struct Case {
    std::string header;  // the attachment's header lines
    std::string name;
  };
  // Built with an explicit length, because a std::string made from the literal "\0" alone would be
  // empty.
  const std::string nul("\0", 1);
  const std::vector<Case> cases = {
      {"Content-Disposition: attachment; filename*=UTF-8''ZelkOCClientList_1%00.zip\n",
       "ZelkOCClientList_1" + nul + ".zip"},
      {"Content-Disposition: attachment;\n filename*0*=UTF-8''ZelkOCClientList_2%00;\n"
       " filename*1=\".zip\"\n",
       "ZelkOCClientList_2" + nul + ".zip"},
      {"Content-Disposition: attachment; filename=\"=?UTF-8?B?" +
           Base64("ZelkOCClientList_3" + nul + ".zip") + "?=\"\n",
       "ZelkOCClientList_3" + nul + ".zip"},
      {"Content-Type: application/zip; name=\"=?windows-1251?Q?ZelkOCClientList=5F4=00.zip?=\"\n",
       "ZelkOCClientList_4" + nul + ".zip"},
      {"Content-Disposition: attachment; filename*=windows-1251''%EF%E0%EA%E5%F2.zip\n",
       "пакет.zip"},
      {"Content-Disposition: attachment; filename=\"plain name.zip\"\n", "plain name.zip"},
  };
  for (const auto& c : cases) {
    // A case that starts with its own Content-Type keeps it; any other case gets an
    // application/zip type before its header.
    const std::string message =
        "Subject: s\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
        "--b\nContent-Type: text/plain\n\nbody\n--b\n" +
        (c.header.rfind("Content-Type", 0) == 0 ? c.header
                                                : "Content-Type: application/zip\n" + c.header) +
        "\nzip\n--b--\n";
    const ReceivedMessage parsed(message);
    ASSERT_EQ(parsed.AttachmentCount(), 1u) << c.header;
    EXPECT_EQ(parsed.AttachmentName(0), c.name) << c.header;
  }
}

// The prefix and the ".zip" type are matched in either case, and an empty number is accepted. Text
// before the prefix or after ".zip" rejects the name.
TEST(Pop3SafeFileName, PackageNamesAreThoseOfTheQueue) {
  EXPECT_TRUE(TPop3Gateway::IsPackageName("ZelkOCClientList_0000101_20241231.zip"));
  EXPECT_TRUE(TPop3Gateway::IsPackageName("zelkocclientlist_1.ZIP"));
  EXPECT_TRUE(TPop3Gateway::IsPackageName("ZelkOCClientList_.zip"));
  EXPECT_FALSE(TPop3Gateway::IsPackageName("ZelkOCClientList_1.zip.txt"));
  EXPECT_FALSE(TPop3Gateway::IsPackageName("ZelkOCClientList_1"));
  EXPECT_FALSE(TPop3Gateway::IsPackageName("Back"));
  EXPECT_FALSE(TPop3Gateway::IsPackageName("x_ZelkOCClientList_1.zip"));
}

// An empty input parses to an empty subject and no attachments, without throwing.
TEST(Pop3ReceivedMessage, NotAMessage) {
  const ReceivedMessage parsed("");
  EXPECT_EQ(parsed.Subject(), "");
  EXPECT_EQ(parsed.AttachmentCount(), 0u);
}

// The host is checked before the username and the username before the password, so all three empty
// report only the host. Each case logs exactly one line and never creates the import folder.
TEST(Pop3Gateway, MissingSettingIsLoggedAndNothingElse) {
  struct Case {
    std::string host, user, password, line;
  };
  const std::vector<Case> cases = {
      {"", "user", "pass", "Error: ERROR on MailRead (Host pop3 is not set)"},
      {"", "", "", "Error: ERROR on MailRead (Host pop3 is not set)"},
      {"127.0.0.1", "", "pass", "Error: ERROR on MailRead (Username is not set)"},
      {"127.0.0.1", "user", "", "Error: ERROR on MailRead (Password is not set)"},
  };
  for (const auto& c : cases) {
    // A fresh rig per case keeps its log and temporary folder apart from the other cases.
    pop3test::GatewayRig rig;
    rig.gateway.Host = c.host;
    rig.gateway.Port = 110;
    rig.gateway.Username = c.user;
    rig.gateway.Password = c.password;
    EXPECT_FALSE(rig.gateway.Receive());
    EXPECT_EQ(rig.Texts(), std::vector<std::string>{c.line});
    EXPECT_FALSE(std::filesystem::exists(rig.importFolder));
  }
}

}  // namespace
