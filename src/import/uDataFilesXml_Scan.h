// The byte scan of the XML data-file reader: every byte of a file passes here before the parser
// gets it, so that input that would cost far more than its size, or that the parser would read
// differently from the bytes, is refused before the parser spends anything on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelk::xmlparts {

// Looks at the raw bytes of a file, in the pieces the parser is given them: refuses a document
// type declaration (the data files declare nothing, and entity declarations would expand without
// bound), a start tag with more attributes than any record has (the parser's duplicate check is
// quadratic in their number), a file whose first bytes are no ASCII-compatible encoding (UTF-16,
// UCS-4, EBCDIC), a declared encoding in which the markup is not written in ASCII bytes, a UTF-8
// byte order mark before the declaration of another encoding, and element, attribute and
// instruction names beyond ASCII (the data files' names are ASCII; beyond it, the editions of XML
// and the parsers that follow them disagree on what a name may hold).
//
// It also judges every byte by the file's encoding, wherever it stands (texts, CDATA sections,
// comments, instructions, attribute values, names): in UTF-8, the encoding of a file that
// declares none, a byte sequence that is no UTF-8 (overlong forms and surrogates included) or a
// character that XML does not allow; in US-ASCII, a byte beyond it; in the single-byte encodings,
// a control character. The parser does not look at every such place itself, and what it passes
// over would reach the database as it stands. The declared code page's own gaps are the
// conversion's to find.
class MarkupScanner {
 public:
  // An empty text: go on. Otherwise the refusal, and the bytes of this call must not be parsed.
  // The first refusal in the order of the bytes, whatever the pieces.
  std::string Feed(const char* data, std::size_t size);

  int RefusedAtLine() const { return refused_line_; }

 private:
  enum class State { Text, Lt, Bang, Tag, Quote, EndTag, Pi, Comment, Cdata };
  // How the bytes are judged: as UTF-8 until the declaration has told otherwise (while it is
  // read, a byte beyond ASCII decides for UTF-8).
  enum class Encoding { Undecided, Utf8, Ascii, SingleByte };

  // The bytes of a piece once the file's first bytes are judged.
  std::string Scan(const char* data, std::size_t size);
  // Runs the markup's states over [p, end) of the piece that starts at data.
  const char* Markup(const char* p, const char* end, const char* data, std::string& refusal);
  // How many of the bytes from p on are text of the file's encoding, up to `size`; a refusal in
  // `refusal` when the byte after them is not. While the encoding is undecided, it stops at the
  // first byte beyond ASCII without a refusal.
  std::size_t Valid(const unsigned char* p, std::size_t size, std::string& refusal);
  std::string NotAllowed(std::uint32_t character) const;
  // Each advances over the bytes from `p` that its state reads and returns where it stopped;
  // a refusal is left in `refusal`.
  const char* Lt(const char* p);
  const char* Tag(const char* p, const char* end, const char* data, std::string& refusal);
  const char* Bang(const char* p, const char* end, const char* data, std::string& refusal);
  const char* Instruction(const char* p, const char* end, const char* data, std::string& refusal);
  const char* Closing(const char* p, const char* end);
  std::string Refuse(std::string text, const char* data, std::size_t at);
  // The first bytes of the file: the byte order mark is skipped; a wide or EBCDIC start refused.
  // They are held until they tell which, so that the judgement does not depend on the pieces.
  std::string Start(const char*& data, std::size_t& size);
  // The end of the XML declaration: its encoding must write the markup in ASCII bytes.
  std::string EndOfDeclaration(const char* data, std::size_t at);
  // A part of the current start tag's name, kept for a refusal's text.
  void KeepName(std::string_view part);

  State state_ = State::Text;
  Encoding encoding_ = Encoding::Undecided;
  bool byte_order_mark_ = false;
  // Of the UTF-8 sequence being read: the bytes still to come, the character so far and the
  // range of the next byte (narrower after some first bytes, against overlong forms,
  // surrogates and characters beyond U+10FFFF).
  int continuation_ = 0;
  std::uint32_t character_ = 0;
  unsigned char next_low_ = 0x80;
  unsigned char next_high_ = 0xBF;
  bool started_ = false;
  bool naming_ = false;
  bool in_declaration_ = false;  // the XML declaration at the file's start, while it is read
  bool pi_target_ = false;       // a processing instruction's target, while it is read
  char quote_ = '"';
  int mark_ = 0;  // the closing marks seen (comments, CDATA) or the previous character (PIs)
  int attributes_ = 0;
  int lines_ = 0;
  int refused_line_ = 0;
  std::size_t offset_ = 0;  // of the data of this call in the file (after the byte order mark)
  std::size_t held_ = 0;    // of the file's first bytes, while they do not yet tell the encoding
  char start_[3] = {};
  std::string_view name_part_;  // of the current start tag's name, in the bytes being scanned
  std::string bang_;
  std::string name_;
  std::string declaration_;
};

// Encodings whose markup characters are the ASCII bytes, so that the raw bytes show the markup
// (the centres write Windows-1251 or UTF-8).
bool IsAsciiCompatibleEncoding(std::string_view name);
// Whether the encoding's name is one of UTF-8's.
bool IsUtf8(std::string_view name);

}  // namespace zelk::xmlparts
