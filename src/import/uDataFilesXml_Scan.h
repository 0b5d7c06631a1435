// The byte scan of the XML data-file reader: every byte of a file passes here before the parser
// gets it, so that input that would cost far more than its size, or that the parser would read
// differently from the bytes, is refused before the parser spends anything on it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelk::xmlparts {

// Looks at the raw bytes of a file, in the pieces the parser is given them: refuses a document
// type declaration (the data files declare nothing, and entity declarations would expand without
// bound), a start tag with more attributes than any record has (the parser's duplicate check is
// quadratic in their number), a file whose first bytes are no ASCII-compatible encoding (UTF-16,
// UCS-4, EBCDIC) and a declared encoding in which the markup is not written in ASCII bytes. It
// also tells whether the bytes hold nothing but a prolog: declaration, comments, processing
// instructions and blanks, a document without a root element, which is no error.
class MarkupScanner {
 public:
  // An empty text: go on. Otherwise the refusal, and the bytes of this call must not be parsed.
  std::string Feed(const char* data, std::size_t size);

  // Held first bytes are never blanks: they are the start of a byte order mark or of markup.
  bool OnlyProlog() const { return only_prolog_ && held_ == 0; }
  int RefusedAtLine() const { return refused_line_; }

 private:
  enum class State { Text, Lt, Bang, Tag, Quote, EndTag, Pi, Comment, Cdata };

  // The bytes of a piece once the file's first bytes are judged.
  std::string Scan(const char* data, std::size_t size);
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
  bool started_ = false;
  bool only_prolog_ = true;
  bool naming_ = false;
  bool in_declaration_ = false;  // the XML declaration at the file's start, while it is read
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

}  // namespace zelk::xmlparts
