// The one reading setup of the XML data files (see uDataFilesXml_Parts.h).
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/posix/file.h"
#include "import/uDataFilesXml_Parts.h"

namespace zelk::xmlparts {
namespace {

// The parser's options. No network, no entity substitution and no document type: the files come
// from outside. CDATA joins the texts. Every blank is told
// as text: which blanks are layout is the tree's to say, from the whole text, never the parser's
// guess from what follows them (a CDATA section, a line end). The limits stay those of the
// library's trees (a text node or an attribute value of 10 MB, a nesting depth of 256): a client
// needs nothing near them.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                              XML_PARSE_NOCDATA | XML_PARSE_COMPACT;

// The longest text node a tree of the library's holds (its XML_MAX_TEXT_LENGTH), and its words
// for a longer one.
constexpr std::size_t kMaxTextNode = 10000000;
constexpr const char* kHugeTextNode = "xmlSAX2Characters: huge text node";

std::string SystemMessage(int err) {
  return std::error_code(err, std::generic_category()).message();
}

[[noreturn]] void ThrowLoadError(std::string message, const std::string& fileName, int line) {
  message += " (" + fileName;
  if (line > 0) message += ", line " + std::to_string(line);
  message += ')';
  throw XmlError(message);
}

void InitParserOnce() {
  static std::once_flag initialised;
  std::call_once(initialised, [] { xmlInitParser(); });
}

// The library's own reports (an encoding conversion that fails says so here, outside the parser)
// are taken through the source's error handler; its plain messages are not written anywhere.
void Silent(void*, const char*, ...) {}

}  // namespace

posix::UniqueFd OpenDataFile(const std::string& fileName) {
  try {
    return posix::OpenForReading(fileName);
  } catch (const posix::FileError& e) {
    throw XmlError("Cannot open file " + fileName + ": " + SystemMessage(e.code().value()));
  }
}

XmlSource::XmlSource(int fd, const std::string& fileName, XmlEvents& events, int copyFd)
    : fd_(fd),
      copy_fd_(copyFd),
      file_name_(fileName),
      events_(events),
      parser_(nullptr, &xmlFreeParserCtxt) {
  InitParserOnce();
  if (::lseek(fd_, 0, SEEK_SET) != 0)
    throw XmlError("Cannot read file " + file_name_ + ": " + SystemMessage(errno));
  // The parser tells its encoding by the first four bytes, which it gets at its start.
  int got = 0;
  while (input_.size() < 4 && (got = ReadMore(4 - input_.size())) > 0) {
  }
  if (got < 0) {
    if (!read_error_.empty()) throw XmlError(read_error_);
    ThrowLoadError(refusal_, file_name_, refused_line_);
  }
  xmlSAXHandler calls;
  xmlSAXVersion(&calls, 2);
  calls.startElementNs = &OnStartElement;
  calls.endElementNs = &OnEndElement;
  calls.startElement = nullptr;
  calls.endElement = nullptr;
  calls.characters = &OnCharacters;
  calls.cdataBlock = nullptr;  // CDATA comes as characters
  calls.comment = &OnComment;
  calls.processingInstruction = &OnInstruction;
  calls.reference = nullptr;  // no entity is ever declared
  calls.serror = &OnParserError;
  const bool start = input_.size() >= 4;
  parser_.reset(xmlCreatePushParserCtxt(&calls, nullptr, start ? input_.data() : nullptr,
                                        start ? 4 : 0, file_name_.c_str()));
  if (!parser_) throw XmlError("Cannot read file " + file_name_);
  if (start) parsed_ = 4;
  parser_->_private = this;
  xmlCtxtUseOptions(parser_.get(), kParseOptions);
  parser_->sax->ignorableWhitespace = &OnCharacters;  // after the options, which set their own
}

XmlSource::~XmlSource() {
  if (parser_ && parser_->myDoc) {
    xmlFreeDoc(parser_->myDoc);
    parser_->myDoc = nullptr;
  }
}

XmlSource& XmlSource::Of(void* context) {
  return *static_cast<XmlSource*>(static_cast<xmlParserCtxtPtr>(context)->_private);
}

template <class Call>
void XmlSource::Guarded(Call call) {
  if (raised_) return;
  try {
    call();
  } catch (...) {
    raised_ = std::current_exception();
    xmlStopParser(parser_.get());
  }
}

void XmlSource::EndText() {
  if (!in_text_) return;
  in_text_ = false;
  events_.Text(text_);
}

void XmlSource::OnStartElement(void* context, const xmlChar* name, const xmlChar* prefix,
                               const xmlChar*, int, const xmlChar**, int attributeCount, int,
                               const xmlChar** attributes) {
  XmlSource& s = Of(context);
  s.Guarded([&] {
    s.EndText();
    xmlNode& node = s.open_.emplace_back();
    node.type = XML_ELEMENT_NODE;
    node.name = name;
    // The parser's own count of open elements, and its limit on them.
    if (nodePush(s.parser_.get(), &node) < 0) {
      s.open_.pop_back();
      return;
    }
    s.saw_element_ = true;
    s.events_.StartElement({name, prefix, attributeCount, attributes});
  });
}

void XmlSource::OnEndElement(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  XmlSource& s = Of(context);
  s.Guarded([&] {
    s.EndText();
    s.events_.EndElement();
    nodePop(s.parser_.get());
    s.open_.pop_back();
  });
}

// A tree joins the pieces of text that follow each other into one node, up to its limit.
void XmlSource::OnCharacters(void* context, const xmlChar* text, int size) {
  XmlSource& s = Of(context);
  s.Guarded([&] {
    if (s.open_.empty() || size < 0) return;
    const std::string_view piece(reinterpret_cast<const char*>(text),
                                 static_cast<std::size_t>(size));
    if (s.in_text_) {
      if (s.text_.size() + piece.size() > kMaxTextNode) {
        ParseError& sink = s.error_;
        if (!sink.set) {
          sink.set = true;
          sink.line = s.parser_->input ? s.parser_->input->line : 0;
          sink.message = kHugeTextNode;
        }
        xmlStopParser(s.parser_.get());
        return;
      }
      s.text_.append(piece);
      return;
    }
    s.text_.assign(piece);
    s.in_text_ = true;
  });
}

void XmlSource::OnComment(void* context, const xmlChar*) {
  XmlSource& s = Of(context);
  s.Guarded([&] { s.EndText(); });
}

void XmlSource::OnInstruction(void* context, const xmlChar*, const xmlChar*) {
  OnComment(context, nullptr);
}

int XmlSource::ReadBytes(char* buffer, int size) {
  if (!refusal_.empty() || !read_error_.empty()) return -1;
  std::size_t got = 0;
  try {
    got = posix::ReadSome(fd_, buffer, static_cast<std::size_t>(size), file_name_);
  } catch (const posix::FileError& e) {
    read_error_ = "Cannot read file " + file_name_ + ": " + SystemMessage(e.code().value());
    return -1;
  }
  if (copy_fd_ >= 0) {
    try {
      posix::WriteAll(copy_fd_, std::string_view(buffer, got), file_name_);
    } catch (const posix::FileError& e) {
      read_error_ = "Cannot copy file " + file_name_ + ": " + SystemMessage(e.code().value());
      return -1;
    }
  }
  if (std::string refusal = scanner_.Feed(buffer, got); !refusal.empty()) {
    refusal_ = std::move(refusal);
    refused_line_ = scanner_.RefusedAtLine();
    return -1;
  }
  return static_cast<int>(got);
}

std::size_t XmlSource::EndLines(char* buffer, std::size_t size) {
  // Most files end their lines with LF alone.
  if (!after_cr_ && std::memchr(buffer, '\r', size) == nullptr) return size;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = buffer[i];
    if (c == '\n' && std::exchange(after_cr_, false)) continue;  // the LF of a CR LF
    after_cr_ = c == '\r';
    buffer[kept++] = after_cr_ ? '\n' : c;
  }
  return kept;
}

int XmlSource::ReadMore(std::size_t size) {
  if (parsed_ > 0) {
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(parsed_));
    parsed_ = 0;
  }
  const std::size_t had = input_.size();
  input_.resize(had + size);
  int got;
  std::size_t kept = 0;
  // A block that held nothing but the LF of a CR LF is no end of the file.
  while ((got = ReadBytes(input_.data() + had, static_cast<int>(size))) > 0 &&
         (kept = EndLines(input_.data() + had, static_cast<std::size_t>(got))) == 0) {
  }
  input_.resize(had + kept);
  return got <= 0 ? got : static_cast<int>(kept);
}

void XmlSource::OnParserError(void* context, xmlErrorPtr error) {
  OnError(static_cast<xmlParserCtxtPtr>(context)->_private, error);
}

void XmlSource::OnError(void* context, xmlErrorPtr error) {
  // The first error of a pass: the later ones are mostly consequences of it.
  ParseError& sink = static_cast<XmlSource*>(context)->error_;
  if (sink.set || !error) return;
  if (error->level != XML_ERR_ERROR && error->level != XML_ERR_FATAL) return;
  sink.set = true;
  sink.code = error->code;
  sink.line = error->line;
  sink.message = error->message ? error->message : "";
  while (!sink.message.empty() &&
         (sink.message.back() == '\n' || sink.message.back() == '\r' || sink.message.back() == ' '))
    sink.message.pop_back();
}

void XmlSource::Parse(std::size_t size, bool last) {
  xmlParseChunk(parser_.get(), input_.data() + parsed_, static_cast<int>(size), last ? 1 : 0);
  parsed_ += size;
  if (raised_) std::rethrow_exception(std::exchange(raised_, nullptr));
}

bool XmlSource::Step() {
  if (ended_) return false;
  // A block read whenever less than a piece is left, the pieces given one at a time, and the
  // rest with the end of the file.
  if (!at_file_end_ && input_.size() - parsed_ < kChunk) {
    const int got = ReadMore(kBlock);
    if (got < 0) Fail();
    if (got == 0) at_file_end_ = true;
  }
  const std::size_t left = input_.size() - parsed_;
  if (at_file_end_) {
    Parse(left, true);
    ended_ = true;
  } else {
    Parse(std::min(left, kChunk), false);
  }
  if (!error_.set && refusal_.empty() && read_error_.empty()) {
    if (ended_ && !saw_element_) Fail();
    return !ended_;
  }
  Fail();
}

void XmlSource::Fail() {
  if (!read_error_.empty()) throw XmlError(read_error_);
  if (!refusal_.empty()) ThrowLoadError(refusal_, file_name_, refused_line_);
  int line = error_.line;
  if (line <= 0 && parser_ && parser_->input) line = parser_->input->line;
  // At the end of a file that held no element, the parser speaks of content after the document
  // or of an empty one: the document it lacks is its root.
  const bool noRoot = !saw_element_ && (!error_.set || error_.code == XML_ERR_DOCUMENT_END ||
                                        error_.code == XML_ERR_DOCUMENT_EMPTY);
  std::string message = noRoot       ? std::string("Document has no root element")
                        : error_.set ? error_.message
                                     : std::string("Document is not well-formed");
  ThrowLoadError(std::move(message), file_name_, line);
}

XmlSource::Catching::Catching(XmlSource& source)
    : saved_structured_(xmlStructuredError),
      saved_structured_context_(xmlStructuredErrorContext),
      saved_generic_(xmlGenericError),
      saved_generic_context_(xmlGenericErrorContext) {
  xmlSetStructuredErrorFunc(&source, &XmlSource::OnError);
  xmlSetGenericErrorFunc(nullptr, &Silent);
}

XmlSource::Catching::~Catching() {
  xmlSetStructuredErrorFunc(saved_structured_context_, saved_structured_);
  xmlSetGenericErrorFunc(saved_generic_context_, saved_generic_);
}

}  // namespace zelk::xmlparts
