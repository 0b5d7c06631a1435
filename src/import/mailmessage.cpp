#include "import/mailmessage.h"

#include <glib.h>
#include <gmime/gmime.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/codepage/codepage.h"
#include "base/number/integer.h"

namespace zelk::mail {

namespace {

void InitGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

struct GObjectDeleter {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectDeleter>;

struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFreeDeleter>;

struct ParserOptionsDeleter {
  void operator()(GMimeParserOptions* o) const { g_mime_parser_options_free(o); }
};

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// Valid UTF-8, where a NUL byte (which the validator refuses) counts as a character too: a decoded
// header may hold one, and it must reach the caller, not end the text.
bool IsValidUtf8(std::string_view s) {
  for (std::size_t start = 0; start <= s.size();) {
    const std::size_t nul = std::min(s.find('\0', start), s.size());
    if (!g_utf8_validate(s.data() + start, static_cast<gssize>(nul - start), nullptr)) return false;
    start = nul + 1;
  }
  return true;
}

// Bare 8-bit header text: the received messages' character set is Windows-1251, but a mailer that
// writes UTF-8 without encoding it is understood too.
std::string BareTextToUtf8(std::string_view s) {
  if (IsValidUtf8(s)) return std::string(s);
  return cp::Cp1251ToUtf8(std::string(s));
}

// Bytes in a named character set converted to UTF-8, NUL bytes kept; none when the converter does
// not know the character set or the bytes are not valid in it.
std::optional<std::string> ToUtf8(const std::string& bytes, const std::string& charset) {
  gsize written = 0;
  GChars converted(g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8",
                             g_mime_charset_iconv_name(charset.c_str()), nullptr, &written,
                             nullptr));
  if (!converted) return std::nullopt;
  std::string text(converted.get(), written);
  if (!IsValidUtf8(text)) return std::nullopt;
  return text;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The Q encoding of RFC 2047: "_" is a blank, "=XX" a byte in hexadecimal.
std::string DecodeQ(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      bytes += ' ';
    } else if (c == '=' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      bytes += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return bytes;
}

// One base64 encoded word on its own, with a fresh decoder state: padding ends this word only.
std::string DecodeB(std::string_view text) {
  std::string bytes((text.size() / 4 + 1) * 3, '\0');
  gint state = 0;
  guint save = 0;
  const gsize n = g_base64_decode_step(text.data(), text.size(),
                                       reinterpret_cast<guchar*>(bytes.data()), &state, &save);
  bytes.resize(n);
  return bytes;
}

struct EncodedWord {
  std::string charset;     // without an RFC 2231 language suffix
  std::string bytes;       // decoded, still in charset
  std::size_t length = 0;  // of the whole word in the header text
};

// An encoded word "=?charset?B|Q?text?=" at position pos of text.
std::optional<EncodedWord> EncodedWordAt(std::string_view text, std::size_t pos) {
  if (text.substr(pos, 2) != "=?") return std::nullopt;
  const std::size_t charsetBegin = pos + 2;
  const std::size_t charsetEnd = text.find('?', charsetBegin);
  if (charsetEnd == std::string_view::npos || charsetEnd == charsetBegin) return std::nullopt;
  if (charsetEnd + 2 >= text.size() || text[charsetEnd + 2] != '?') return std::nullopt;
  const char encoding = text[charsetEnd + 1];
  const std::size_t payloadBegin = charsetEnd + 3;
  const std::size_t payloadEnd = text.find("?=", payloadBegin);
  if (payloadEnd == std::string_view::npos) return std::nullopt;
  std::string_view charset = text.substr(charsetBegin, charsetEnd - charsetBegin);
  const std::string_view payload = text.substr(payloadBegin, payloadEnd - payloadBegin);
  for (char c : charset) {
    if (IsBlank(c) || c == '=') return std::nullopt;
  }
  for (char c : payload) {
    if (IsBlank(c)) return std::nullopt;
  }
  charset = charset.substr(0, charset.find('*'));
  EncodedWord word;
  word.charset = std::string(charset);
  word.length = payloadEnd + 2 - pos;
  if (encoding == 'B' || encoding == 'b') {
    word.bytes = DecodeB(payload);
  } else if (encoding == 'Q' || encoding == 'q') {
    word.bytes = DecodeQ(payload);
  } else {
    return std::nullopt;
  }
  return word;
}

bool SameCharset(const std::string& a, const std::string& b) {
  return g_ascii_strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Attachment: marked so, or named (as the mailers of the centres name their package files), or a
// part that is no text: many mail libraries write a zip as a bare "application/zip" part, without
// a name and without a disposition, and such a part may be a package.
bool IsAttachment(GMimeObject* object) {
  if (GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object)) {
    if (g_mime_content_disposition_is_attachment(disposition)) return true;
  }
  if (GMIME_IS_PART(object)) {
    if (g_mime_part_get_filename(GMIME_PART(object)) != nullptr) return true;
    GMimeContentType* type = g_mime_object_get_content_type(object);
    return type != nullptr && !g_mime_content_type_is_type(type, "text", "*");
  }
  return g_mime_object_get_content_disposition_parameter(object, "filename") != nullptr ||
         g_mime_object_get_content_type_parameter(object, "name") != nullptr;
}

// "type/subtype" in lower case; empty when the part has none.
std::string MimeTypeOf(GMimeObject* object) {
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (type == nullptr) return {};
  GChars text(g_mime_content_type_get_mime_type(type));
  if (!text) return {};
  std::string out(text.get());
  for (char& c : out) c = g_ascii_tolower(c);
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = g_ascii_tolower(c);
  return out;
}

std::string TrimBlanks(std::string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// The parameters of a raw structured header value ("type; a=1; b=\"two\""): names in lower case,
// quoted values unquoted, nothing decoded.
std::vector<std::pair<std::string, std::string>> RawParameters(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> params;
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past ';'
    const std::size_t eq = value.find_first_of("=;", i);
    if (eq == std::string_view::npos) break;
    if (value[eq] == ';') {
      i = eq;
      continue;
    }
    std::string name = Lower(TrimBlanks(value.substr(i, eq - i)));
    std::size_t j = eq + 1;
    while (j < value.size() && (IsBlank(value[j]) || value[j] == '\r' || value[j] == '\n')) ++j;
    std::string text;
    if (j < value.size() && value[j] == '"') {
      for (++j; j < value.size() && value[j] != '"'; ++j) {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        if (value[j] != '\r' && value[j] != '\n') text += value[j];
      }
      i = value.find(';', j);
    } else {
      const std::size_t end = value.find(';', j);
      text =
          TrimBlanks(value.substr(j, end == std::string_view::npos ? value.size() - j : end - j));
      i = end;
    }
    params.emplace_back(std::move(name), std::move(text));
  }
  return params;
}

// "%XX" escapes of an RFC 2231 value undone.
std::string PercentDecoded(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      bytes += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

// The parameter Name of a raw header value decoded to UTF-8, NUL bytes kept: the RFC 2231 forms
// (name*=charset'lang'text and the name*0, name*1* continuations), and encoded words or bare text
// in a plain value. None when the header has no such parameter.
std::optional<std::string> DecodedParameter(std::string_view value, const std::string& Name) {
  std::optional<std::string> plain;
  std::map<int, std::pair<bool, std::string>> pieces;  // number: (encoded, text)
  for (const auto& [name, text] : RawParameters(value)) {
    if (name == Name) {
      plain = text;
    } else if (name == Name + "*") {
      pieces[0] = {true, text};
    } else if (name.size() > Name.size() + 1 && name.compare(0, Name.size() + 1, Name + "*") == 0) {
      std::string number = name.substr(Name.size() + 1);
      const bool encoded = !number.empty() && number.back() == '*';
      if (encoded) number.pop_back();
      if (number.empty() || number.size() > 3 ||
          number.find_first_not_of("0123456789") != std::string::npos)
        continue;
      pieces[ParseInteger<int>(number, {.signs = Signs::None})] = {encoded, text};
    }
  }
  if (!pieces.empty()) {
    std::string charset;
    std::string bytes;
    for (auto& [number, piece] : pieces) {
      std::string_view text = piece.second;
      if (piece.first && number == 0) {
        const std::size_t first = text.find('\'');
        const std::size_t second =
            first == std::string_view::npos ? first : text.find('\'', first + 1);
        if (second != std::string_view::npos) {
          charset = std::string(text.substr(0, first));
          text.remove_prefix(second + 1);
        }
      }
      bytes += piece.first ? PercentDecoded(text) : std::string(text);
    }
    if (!charset.empty()) {
      if (auto converted = ToUtf8(bytes, charset)) return converted;
    }
    return BareTextToUtf8(bytes);
  }
  if (plain) return DecodeHeaderText(*plain);
  return std::nullopt;
}

// The parameter Name of the header Header of object as its raw value gives it (see above).
std::optional<std::string> RawHeaderParameter(GMimeObject* object, const char* Header,
                                              const std::string& Name) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(object);
  if (headers == nullptr) return std::nullopt;
  GMimeHeader* header = g_mime_header_list_get_header(headers, Header);
  if (header == nullptr) return std::nullopt;
  const char* raw = g_mime_header_get_raw_value(header);
  if (raw == nullptr) return std::nullopt;
  return DecodedParameter(raw, Name);
}

std::string FileNameOf(GMimeObject* object) {
  // GMime's decoded name ends at a NUL that an encoded name holds ("%00", a base64 word), which
  // takes the ".zip" with it; the raw header keeps it, so that the name can be made safe whole.
  std::optional<std::string> raw = RawHeaderParameter(object, "Content-Disposition", "filename");
  if (!raw) raw = RawHeaderParameter(object, "Content-Type", "name");
  if (raw && raw->find('\0') != std::string::npos) return *raw;

  const char* name = nullptr;
  if (GMIME_IS_PART(object)) {
    name = g_mime_part_get_filename(GMIME_PART(object));
  } else {
    name = g_mime_object_get_content_disposition_parameter(object, "filename");
    if (name == nullptr) name = g_mime_object_get_content_type_parameter(object, "name");
  }
  return name != nullptr ? std::string(name) : std::string();
}

}  // namespace

std::string DecodeHeaderText(std::string_view raw) {
  InitGMime();       // its converter cache
  std::string text;  // unfolded
  text.reserve(raw.size());
  for (char c : raw) {
    if (c != '\r' && c != '\n') text += c;
  }

  std::string out;
  std::string plain;  // bare text since the last encoded word
  // The run of adjacent encoded words in one character set, not yet converted.
  std::string runCharset;
  std::string runBytes;
  std::string runSource;
  bool afterWord = false;

  auto flushRun = [&] {
    if (runSource.empty()) return;
    if (auto converted = ToUtf8(runBytes, runCharset)) {
      out += *converted;
    } else {
      out += BareTextToUtf8(runSource);  // an unknown character set: the words as they stand
    }
    runCharset.clear();
    runBytes.clear();
    runSource.clear();
  };

  for (std::size_t i = 0; i < text.size();) {
    if (auto word = EncodedWordAt(text, i)) {
      const bool onlyBlanks =
          plain.find_first_not_of(" \t") == std::string::npos;  // also when plain is empty
      if (afterWord && onlyBlanks) {
        // Blanks between two encoded words are not part of the text.
        if (!SameCharset(runCharset, word->charset)) flushRun();
      } else {
        flushRun();
        out += BareTextToUtf8(plain);
      }
      plain.clear();
      if (runSource.empty()) runCharset = word->charset;
      runBytes += word->bytes;
      runSource.append(text, i, word->length);
      afterWord = true;
      i += word->length;
    } else {
      plain += text[i];
      ++i;
    }
  }
  flushRun();
  out += BareTextToUtf8(plain);
  return out;
}

struct ReceivedMessage::Parsed {
  GPtr<GMimeMessage> message;
};

ReceivedMessage::ReceivedMessage(const std::string& bytes) : parsed_(std::make_unique<Parsed>()) {
  InitGMime();
  std::unique_ptr<GMimeParserOptions, ParserOptionsDeleter> options(g_mime_parser_options_new());
  const char* fallback[] = {"UTF-8", "windows-1251", nullptr};
  g_mime_parser_options_set_fallback_charsets(options.get(), fallback);
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  parsed_->message.reset(g_mime_parser_construct_message(parser.get(), options.get()));
  GMimeMessage* message = parsed_->message.get();
  if (message == nullptr) return;

  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
  if (GMimeHeader* header = g_mime_header_list_get_header(headers, "Subject")) {
    if (const char* raw = g_mime_header_get_raw_value(header)) {
      std::string_view value(raw);
      while (!value.empty() &&
             (IsBlank(value.front()) || value.front() == '\r' || value.front() == '\n')) {
        value.remove_prefix(1);
      }
      subject_ = DecodeHeaderText(value);
    }
  }

  if (InternetAddressList* from = g_mime_message_get_from(message)) {
    if (internet_address_list_length(from) > 0) {
      InternetAddress* address = internet_address_list_get_address(from, 0);
      if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
        if (const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)))
          from_address_ = addr;
      }
      if (const char* name = internet_address_get_name(address)) from_name_ = name;
    }
  }

  // Depth first in message order; attached messages are taken whole, not looked into.
  std::vector<GMimeObject*> pending;
  if (GMimeObject* body = g_mime_message_get_mime_part(message)) pending.push_back(body);
  while (!pending.empty()) {
    GMimeObject* object = pending.back();
    pending.pop_back();
    if (GMIME_IS_MULTIPART(object)) {
      GMimeMultipart* multipart = GMIME_MULTIPART(object);
      for (int i = g_mime_multipart_get_count(multipart) - 1; i >= 0; --i) {
        pending.push_back(g_mime_multipart_get_part(multipart, i));
      }
    } else if ((GMIME_IS_PART(object) || GMIME_IS_MESSAGE_PART(object)) && IsAttachment(object)) {
      attachments_.push_back({FileNameOf(object), MimeTypeOf(object), object});
    }
  }
}

ReceivedMessage::~ReceivedMessage() = default;

const std::string& ReceivedMessage::AttachmentName(std::size_t index) const {
  return attachments_.at(index).name;
}

const std::string& ReceivedMessage::AttachmentType(std::size_t index) const {
  return attachments_.at(index).type;
}

void ReceivedMessage::WriteAttachment(std::size_t index, int fd) const {
  GMimeObject* object = static_cast<GMimeObject*>(attachments_.at(index).object);
  GPtr<GMimeStream> stream(g_mime_stream_fs_new(fd));
  g_mime_stream_fs_set_owner(GMIME_STREAM_FS(stream.get()), FALSE);  // the caller closes fd
  ssize_t written = -1;
  if (GMIME_IS_PART(object)) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
    written = content != nullptr ? g_mime_data_wrapper_write_to_stream(content, stream.get()) : 0;
  } else if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object))) {
    written = g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, stream.get());
  } else {
    written = 0;
  }
  if (written < 0 || g_mime_stream_flush(stream.get()) != 0)
    throw std::runtime_error("Cannot write the attachment");
}

}  // namespace zelk::mail
