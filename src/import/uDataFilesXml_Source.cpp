// The one reading setup of the XML data files (see uDataFilesXml_Parts.h).
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "base/posix/file.h"
#include "import/uDataFilesXml_Parts.h"

namespace zelk::xmlparts {
namespace {

// The parser's options. No network, no entity substitution and no document type: the files come
// from outside. CDATA joins the texts. The parser's own limits stay as they are (a text node or
// an attribute value of 10 MB, a nesting depth of 256): a client needs nothing near them.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                              XML_PARSE_NOCDATA | XML_PARSE_NOBLANKS | XML_PARSE_COMPACT;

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

XmlSource::XmlSource(int fd, const std::string& fileName)
    : fd_(fd), file_name_(fileName), reader_(nullptr, &xmlFreeTextReader) {
  InitParserOnce();
  if (::lseek(fd_, 0, SEEK_SET) != 0)
    throw XmlError("Cannot read file " + file_name_ + ": " + SystemMessage(errno));
  reader_.reset(xmlReaderForIO(&OnRead, nullptr, this, file_name_.c_str(), nullptr, kParseOptions));
  if (!reader_) {
    // The parser reads the first bytes at once, to tell their encoding.
    if (!read_error_.empty()) throw XmlError(read_error_);
    if (!refusal_.empty()) ThrowLoadError(refusal_, file_name_, refused_line_);
    throw XmlError("Cannot read file " + file_name_);
  }
  xmlTextReaderSetStructuredErrorHandler(reader_.get(), &OnError, this);
}

XmlSource::~XmlSource() = default;

int XmlSource::OnRead(void* context, char* buffer, int size) {
  return static_cast<XmlSource*>(context)->ReadBytes(buffer, size);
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
  if (std::string refusal = scanner_.Feed(buffer, got); !refusal.empty()) {
    refusal_ = std::move(refusal);
    refused_line_ = scanner_.RefusedAtLine();
    return -1;
  }
  return static_cast<int>(got);
}

void XmlSource::OnError(void* context, xmlErrorPtr error) {
  // The first error of a pass: the later ones are mostly consequences of it.
  ParseError& sink = static_cast<XmlSource*>(context)->error_;
  if (sink.set || !error) return;
  if (error->level != XML_ERR_ERROR && error->level != XML_ERR_FATAL) return;
  sink.set = true;
  sink.line = error->line;
  sink.message = error->message ? error->message : "";
  while (!sink.message.empty() &&
         (sink.message.back() == '\n' || sink.message.back() == '\r' || sink.message.back() == ' '))
    sink.message.pop_back();
}

bool XmlSource::Read() {
  const int ret = xmlTextReaderRead(reader_.get());
  if (ret == 1 && !error_.set) {
    if (!saw_element_ && xmlTextReaderNodeType(reader_.get()) == XML_READER_TYPE_ELEMENT)
      saw_element_ = true;
    return true;
  }
  if (ret == 0 && !error_.set && refusal_.empty() && read_error_.empty()) {
    without_root_ = !saw_element_;
    return false;
  }
  if (!saw_element_ && read_error_.empty() && refusal_.empty() && RestIsProlog()) {
    without_root_ = true;  // nothing but a prolog, which the parser calls an empty document
    return false;
  }
  Fail();
}

void XmlSource::Fail() {
  if (!read_error_.empty()) throw XmlError(read_error_);
  if (!refusal_.empty()) ThrowLoadError(refusal_, file_name_, refused_line_);
  int line = error_.line;
  if (line <= 0) line = xmlTextReaderGetParserLineNumber(reader_.get());
  ThrowLoadError(error_.set ? error_.message : std::string("Document is not well-formed"),
                 file_name_, line);
}

bool XmlSource::RestIsProlog() {
  char chunk[65536];
  while (scanner_.OnlyProlog() && refusal_.empty() && read_error_.empty()) {
    const int got = ReadBytes(chunk, static_cast<int>(sizeof chunk));
    if (got <= 0) break;
  }
  return scanner_.OnlyProlog() && refusal_.empty() && read_error_.empty();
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
