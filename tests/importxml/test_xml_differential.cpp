// The reader against libexpat: on the fuzz corpus, on files built at random in every encoding the
// centres write and on those files damaged at random, both parsers accept a file with the same
// values or both refuse it (see xml_differential.h).
#include <gtest/gtest.h>
#include <iconv.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "xml_differential.h"
#include "xml_fixture.h"

using namespace zelk;
using zelk::testing::TempDir;
using zelk::testing::WriteIn;
using zelk::testing::XmlReading;

namespace {

// Shows at most the first 600 bytes of a file in a failure message: bytes from 0x20 to 0x7E stay
// as they are, and every other byte becomes a backslash, x and two uppercase hex digits. For
// example, a tab byte becomes "\x09".
std::string Printable(std::string_view bytes) {
  std::string out;
  for (const char c : bytes.substr(0, 600)) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) {
      out += c;
    } else {
      // Eight bytes hold the four characters of an escape plus the terminator.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    }
  }
  return out;
}

// Judges one file: the tree and the reader of one node at a time (with and without reading ahead)
// read it alike, and the reader agrees with libexpat. Empty when all hold.
std::string Judge(const TempDir& folder, const std::string& bytes, XmlReading* reading = nullptr) {
  // Every call writes to the same name in the folder.
  const std::string file = WriteIn(folder, "data.xml", bytes);
  const XmlReading tree = zelk::testing::ReadWithTree(file);
  // The tree's reading is handed back before any comparison, so the caller gets it even when a
  // disagreement is returned.
  if (reading) *reading = tree;
  // The one-node reader runs twice, once without and once with reading ahead. The first way that
  // differs from the tree ends the judging, with the first 300 characters of each content in the
  // message.
  for (const bool ahead : {false, true}) {
    const XmlReading items = zelk::testing::ReadWithItems(file, ahead);
    if (items.accepted != tree.accepted || items.content != tree.content)
      return "the two ways of the reader differ: " + tree.content.substr(0, 300) + " / " +
             items.content.substr(0, 300);
  }
  // The tree is compared with libexpat only when both one-node readings match it. The verdict is
  // whatever Disagreement returns.
  return zelk::testing::Disagreement(tree, zelk::testing::ReadWithExpat(bytes));
}

// UTF-8 text in another encoding; empty when a character has no place there.
bool Convert(const std::string& utf8, const std::string& encoding, std::string& out) {
  // An encoding pair that iconv does not support yields (iconv_t)-1, and the function then returns
  // false without touching out.
  iconv_t cd = iconv_open(encoding.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string in = utf8;
  // There is only one iconv call, so the buffer must take all the output at once. A full buffer
  // would make iconv stop and the conversion would count as failed. For example, 3 input bytes get
  // 28 bytes of room.
  out.assign(in.size() * 4 + 16, '\0');
  char* inp = in.data();
  char* outp = out.data();
  std::size_t inLeft = in.size(), outLeft = out.size();
  // iconv returns (size_t)-1 on a character the target lacks, on a cut sequence or on a full
  // buffer. Any of these makes the result false.
  const bool ok = iconv(cd, &inp, &inLeft, &outp, &outLeft) != static_cast<std::size_t>(-1);
  iconv_close(cd);
  // Whatever happens, out is trimmed to the bytes actually written, which is the room given minus
  // what is left.
  out.resize(out.size() - outLeft);
  return ok;
}

// One configuration of the generated files. Only the UTF-8 entries leave declared false.
struct Encoding {
  std::string name;    // for iconv and the declaration
  bool declared;       // an XML declaration names it
  bool byteOrderMark;  // a UTF-8 byte order mark first
};

// Random documents of the shape of the data files, with every kind of text the reader keeps.
class Generator {
 public:
  // A fixed seed gives the same sequence of documents each time the same configuration is built.
  Generator(const Encoding& encoding, unsigned seed) : encoding_(encoding), random_(seed) {
    // The characters: those of the pool that the encoding has.
    const char* pool[] = {"a",
                          "Z",
                          "0",
                          "7",
                          " ",
                          " ",
                          "\t",
                          "\r",
                          "\n",
                          "\r\n",
                          ",",
                          ".",
                          "-",
                          "'",
                          "\"",
                          "&",
                          "<",
                          ">",
                          "]",
                          "?",
                          "=",
                          "/",
                          "\xD0\x96",
                          "\xD0\xB6",
                          "\xD0\x9F",
                          "\xD1\x91",
                          "\xD0\x81",
                          "\xD1\x8F",
                          "\xC3\xA9",
                          "\xC3\xBC",
                          "\xC3\x9F",
                          "\xE2\x82\xAC",
                          "\xE2\x84\x96",
                          "\xF0\x9F\x98\x80",
                          "\xC2\xA0",
                          "\xC2\x85",
                          "\x7F"};
    // Each pool entry is tried through Convert, and entries the encoding cannot hold are left out.
    // chars_ keeps the UTF-8 form, because the whole document is converted once at the end.
    for (const char* c : pool) {
      std::string converted;
      if (Convert(c, encoding_.name, converted)) chars_.push_back(c);
    }
  }

  // A whole document in the encoding.
  std::string Document() {
    std::string doc;
    if (encoding_.declared) {
      // The declaration uses the same name that is given to iconv, and picks its quote at random.
      const std::string quote = Chance(2) ? "'" : "\"";
      doc += "<?xml version=" + quote + "1.0" + quote + " encoding=" + quote + encoding_.name +
             quote + "?>" + Pick({"", "\n", "\r\n"});
    }
    // Text avoids '-' inside comments and '?' inside the processing instruction, so neither can
    // end early.
    if (Chance(3)) doc += "<!--" + Text(false, '-') + "-->\n";
    if (Chance(4)) doc += "<?app " + Text(false, '?') + "?>";
    doc += Element(0, "ClientData");
    if (Chance(3)) doc += "\n<!-- end " + Text(false, '-') + "-->";
    if (Chance(2)) doc += "\n";
    std::string bytes;
    // The document is built in UTF-8 and converted in one go. A failed conversion marks the test
    // failed but still returns what was converted.
    if (!Convert(doc, encoding_.name, bytes)) ADD_FAILURE() << "cannot convert " << doc;
    // The byte order mark is added after conversion as raw bytes.
    return (encoding_.byteOrderMark ? "\xEF\xBB\xBF" : "") + bytes;
  }

  // The document damaged once: cut, a byte changed, or bytes put in.
  std::string Damaged(std::string bytes) {
    // The position runs from 0 to the size inclusive. A cut can therefore keep everything and an
    // insertion can go at the very end.
    const std::size_t at = random_() % (bytes.size() + 1);
    switch (random_() % 4) {
      case 0:
        return bytes.substr(0, at);
      case 1:
        // When the position is the end, or the new byte equals the old one, the damaged document
        // is the same as the whole one.
        if (at < bytes.size()) bytes[at] = static_cast<char>(random_() % 256);
        return bytes;
      case 2:
        return bytes.insert(at, 1, static_cast<char>(random_() % 256));
      default:
        // Inserts one of a fixed set of byte strings and markup fragments.
        return bytes.insert(at, Pick({"\xC0\xBC", "\xED\xA0\x80", "\x01", "\x98", "\xEF\xBF\xBE",
                                      "\xD0", "]]>", "<!--", "&", "\xE2\x82"}));
    }
  }

 private:
  // True once in `in` draws; for example, Chance(5) holds about a fifth of the time.
  bool Chance(unsigned in) { return random_() % in == 0; }
  std::string Pick(std::initializer_list<const char*> options) {
    return *(options.begin() + random_() % options.size());
  }

  // Text of random characters; markup characters escaped (`escape`) or `avoid` replaced.
  std::string Text(bool escape, char avoid = 0) {
    std::string out;
    // From 0 to 11 characters, so a text can be empty.
    const std::size_t length = random_() % 12;
    for (std::size_t i = 0; i < length; ++i) {
      std::string c = chars_[random_() % chars_.size()];
      // With escape set, the markup characters and the double quote that closes attribute values
      // become references. A raw carriage return becomes &#13; half the time, since XML
      // end-of-line handling changes a raw one.
      if (escape && c == "&") c = Chance(2) ? "&amp;" : "&#38;";
      if (escape && c == "<") c = "&lt;";
      if (escape && c == ">") c = "&gt;";
      if (escape && c == "\"") c = "&quot;";
      if (escape && c == "\r" && Chance(2)) c = "&#13;";
      // One character in twenty is replaced by a fixed character or entity reference, whatever was
      // drawn.
      if (escape && Chance(20)) c = Pick({"&#1046;", "&#x20AC;", "&#9;", "&apos;"});
      // Without escape, only a single-byte character equal to `avoid` is replaced. For example,
      // ']' is avoided in CDATA, so "]]>" cannot appear early.
      if (!escape && c.size() == 1 && c[0] == avoid) c = "_";
      out += c;
    }
    // A text that ends in '-' gets '_' after it, so its '-' never joins a closing "-->".
    if (!escape && !out.empty() && out.back() == '-') out += '_';
    return out;
  }

  std::string Element(int depth, const std::string& name) {
    std::string out = "<" + name;
    // Between 0 and 3 attributes, named A0, A1, A2, so no name repeats in one element.
    const int attributes = static_cast<int>(random_() % 4);
    for (int i = 0; i < attributes; ++i)
      out += std::string(Chance(2) ? " " : "\n  ") + "A" + std::to_string(i) + "=\"" + Text(true) +
             "\"";
    // One element in five is an empty tag with no content.
    if (Chance(5)) return out + "/>";
    out += ">";
    // Between 0 and 5 items. Draws 0 and 1 both give text, so text is twice as likely as the other
    // kinds.
    const int items = static_cast<int>(random_() % 6);
    for (int i = 0; i < items; ++i) {
      switch (random_() % 7) {
        case 0:
        case 1:
          out += Text(true);
          break;
        case 2:
          out += "<![CDATA[" + Text(false, ']') + "]]>";
          break;
        case 3:
          out += "<!--" + Text(false, '-') + "-->";
          break;
        case 4:
          out += Pick({"\n  ", "\r\n\t", " "});
          break;
        default:
          // A child element is added only while depth is below 4, which keeps nesting at most five
          // elements deep. At depth 4 this draw adds nothing.
          if (depth < 4) out += Element(depth + 1, Pick({"Client", "Card", "Name", "TRN", "x"}));
      }
    }
    // The end tag repeats the start tag's name, so every document is well formed before it is
    // damaged.
    return out + "</" + name + ">";
  }

  Encoding encoding_;
  std::mt19937 random_;
  std::vector<std::string> chars_;
};

}  // namespace

TEST(XmlDifferential, TheFuzzCorpus) {
  TempDir folder;
  int files = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(ZELK_SOURCE_DIR) + "/fuzz/corpus/xml")) {
    std::ifstream in(entry.path(), std::ios::binary);
    // Reads the whole file as raw bytes.
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(Judge(folder, bytes), "") << entry.path();
    ++files;
  }
  // More than five files show the corpus folder was found and holds files.
  EXPECT_GT(files, 5);
}

TEST(XmlDifferential, FilesOfEveryEncodingWholeAndDamaged) {
  // Every encoding the reader takes, under each of its names; UTF-8 also undeclared and after a
  // byte order mark.
  std::vector<Encoding> encodings = {
      {"UTF-8", false, false}, {"UTF-8", true, false},  {"UTF-8", false, true},
      {"UTF-8", true, true},   {"utf8", true, false},   {"US-ASCII", true, false},
      {"ASCII", true, false},  {"KOI8-R", true, false}, {"KOI8-U", true, false},
      {"CP866", true, false},  {"IBM866", true, false}};
  // 1250 to 1257 without 1255 gives seven code pages, each under two names: 14 entries.
  for (int n = 1250; n <= 1257; ++n) {
    if (n == 1255) continue;  // refused, as Windows-1258 is (see uDataFilesXml.h)
    encodings.push_back({"windows-" + std::to_string(n), true, false});
    encodings.push_back({"CP" + std::to_string(n), true, false});
  }
  // Parts 1 to 16 without 12 give 15 entries, for 40 encodings in all.
  for (int n = 1; n <= 16; ++n)
    if (n != 12) encodings.push_back({"ISO-8859-" + std::to_string(n), true, false});
  TempDir folder;
  for (const Encoding& encoding : encodings) {
    SCOPED_TRACE(encoding.name + (encoding.declared ? " declared" : "") +
                 (encoding.byteOrderMark ? " with a byte order mark" : ""));
    // A fresh generator with the same seed for each encoding makes every run repeatable.
    Generator generate(encoding, 20261214);
    int accepted = 0, refused = 0, failures = 0;
    // Up to 60 documents, each followed by six damaged forms, for at most 360 damaged files. Five
    // failures stop the loop to keep the output short.
    for (int n = 0; n < 60 && failures < 5; ++n) {
      const std::string whole = generate.Document();
      XmlReading reading;
      const std::string wholeVerdict = Judge(folder, whole, &reading);
      EXPECT_EQ(wholeVerdict, "") << Printable(whole);
      // Every undamaged document must be accepted.
      EXPECT_TRUE(reading.accepted) << reading.content << "\n" << Printable(whole);
      failures += !wholeVerdict.empty();
      for (int d = 0; d < 6; ++d) {
        const std::string damaged = generate.Damaged(whole);
        const std::string verdict = Judge(folder, damaged, &reading);
        EXPECT_EQ(verdict, "") << Printable(damaged);
        failures += !verdict.empty();
        // The reading that Judge filled in decides which count the damaged file goes to.
        ++(reading.accepted ? accepted : refused);
      }
    }
    // Damage of every kind: some is harmless (in a text), most is not.
    EXPECT_GT(accepted, 10);
    // More than 100 refusals are required out of at most 360 damaged files.
    EXPECT_GT(refused, 100);
  }
}

TEST(XmlDifferential, TheReadersOwnLimitsAndRules) {
  // Wraps "x" in `depth` elements; for example, nested(2) is "<a><a>x</a></a>".
  const auto nested = [](int depth) {
    std::string s = "x";
    for (int i = 0; i < depth; ++i) s = "<a>" + s + "</a>";
    return s;
  };
  // For example, attributes(2, "a") gives " a0='1' a1='1'".
  const auto attributes = [](int count, const std::string& prefix) {
    std::string s;
    for (int i = 0; i < count; ++i) s += " " + prefix + std::to_string(i) + "='1'";
    return s;
  };
  const struct {
    const char* name;
    std::string bytes;
    bool accepted;
  } cases[] = {
      {"257 deep", nested(257), true},
      {"258 deep", nested(258), false},
      {"a name beyond ASCII", "<r><\xD0\x96/></r>", false},
      {"an attribute name beyond ASCII", "<r a='1' \xD0\x96='2'/>", false},
      {"a value beyond ASCII", "<r a='\xD0\x96'>\xD0\x96</r>", true},
      {"a version other than 1.x", "<?xml version='2.0'?><r/>", false},
      {"100 attributes", "<r" + attributes(100, "a") + "/>", true},
      {"101 attributes", "<r" + attributes(101, "a") + "/>", false},
      {"namespace declarations count", "<r" + attributes(99, "a") + attributes(2, "xmlns:n") + "/>",
       false},
      {"prefixed names", "<p:r xmlns:p='urn:x' p:a='1' xml:lang='ru'><p:c>t</p:c></p:r>", true},
      {"an undeclared prefix", "<p:r/>", false},
      {"a document type", "<!DOCTYPE r><r/>", false},
      {"the UTF8 alias", "<?xml version='1.0' encoding='UTF8'?><r>\xD0\x96</r>", true},
      {"a byte order mark and UTF-8 declared",
       "\xEF\xBB\xBF<?xml version='1.0' encoding='utf-8'?><r>\xD0\x96</r>", true},
      {"a byte order mark and Windows-1251 declared",
       "\xEF\xBB\xBF<?xml version='1.0' encoding='windows-1251'?><r>\xCF</r>", false},
      {"a byte beyond US-ASCII", "<?xml version='1.0' encoding='US-ASCII'?><r>\xCF</r>", false},
      {"a byte beyond US-ASCII after the root",
       "<?xml version='1.0' encoding='US-ASCII'?><r/>\n<!-- x -->\n\x9C", false},
      {"a gap of Windows-1251 after the root",
       "<?xml version='1.0' encoding='windows-1251'?><r/>\n<!-- x -->\n\x98", false},
      {"a gap of Windows-1251 in a comment after the root",
       "<?xml version='1.0' encoding='windows-1251'?><r/><!-- \x98 -->", false},
      {"a gap of Windows-1251 in a comment",
       "<?xml version='1.0' encoding='windows-1251'?><r><!-- \x98 --></r>", false},
      {"UTF-16", std::string("\xFF\xFE<\0r\0/\0>\0", 10), false},
      {"an encoding of another script", "<?xml version='1.0' encoding='Shift_JIS'?><r/>", false},
      {"Windows-1255", "<?xml version='1.0' encoding='windows-1255'?><r>\xE0</r>", false},
      {"Windows-1258", "<?xml version='1.0' encoding='windows-1258'?><r>\xE0</r>", false},
      {"a C1 control character", "<r>\xC2\x85</r>", true},
      {"trailing text", "<r/>x", false},
      {"two roots", "<r/><r/>", false},
  };
  TempDir folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XmlReading reading;
    // Two things are checked for each case: that Judge reports no disagreement, and that
    // acceptance matches the expected verdict.
    EXPECT_EQ(Judge(folder, c.bytes, &reading), "");
    EXPECT_EQ(reading.accepted, c.accepted) << reading.content;
  }
}
