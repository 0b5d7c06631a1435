// The message of the mail sender, built with GMime.
#include "common/uDM_ByEmail_Message.h"

#include <fcntl.h>
#include <glib.h>
#include <gmime/gmime.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace zelk {

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kDefaultCharset = "Windows-1251";

// True for an empty string as well, so an empty body stays labelled us-ascii and is not converted.
bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The null check lets an empty GPtr be destroyed without calling g_object_unref on nullptr.
struct GObjectDeleter {
  void operator()(gpointer p) const {
    if (p != nullptr) {
      g_object_unref(p);
    }
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectDeleter>;
struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFreeDeleter>;
struct FormatOptionsDeleter {
  void operator()(GMimeFormatOptions* o) const { g_mime_format_options_free(o); }
};

// An unstructured header whose encoded words carry the charset label exactly as the record gives
// it (the library's own header writer would replace it by its converter's name). Folded between
// words so that lines stay short; every blank of the value is kept.
void SetEncodedHeader(GMimeObject* object, GMimeFormatOptions* options, const char* name,
                      const std::string& value, const std::string& charset) {
  // Setting the header first makes the library create its entry; only its raw text is replaced
  // below, so the charset label of the record survives into the output.
  g_mime_object_set_header(object, name, value.c_str(), charset.c_str());
  GMimeHeader* header = g_mime_header_list_get_header(g_mime_object_get_header_list(object), name);
  if (header == nullptr) {
    return;
  }
  GChars encoded(g_mime_utils_header_encode_text(options, value.c_str(), charset.c_str()));
  const std::string_view text = encoded ? std::string_view(encoded.get()) : std::string_view();
  std::string raw;
  // The first line already carries the header name and its colon, so "Subject" starts the count at
  // 8.
  std::size_t lineLength = std::strlen(name) + 1;
  std::size_t start = 0;
  // Splits the encoded text at each blank and starts a new line when a word would take the line
  // past 76 characters. The first word never moves. For example, a 70-character first word under
  // Subject stays on the first line at 79. A 10-character word after it would reach 90, so it goes
  // to the next line, which then counts 11.
  while (true) {
    const std::size_t blank = text.find(' ', start);
    const std::string_view word = text.substr(
        start, blank == std::string_view::npos ? std::string_view::npos : blank - start);
    if (start > 0 && lineLength + 1 + word.size() > 76) {
      raw += '\n';
      lineLength = 0;
    }
    // Each word, including one that opens a folded line, is preceded by a blank, which makes every
    // new line a continuation line.
    raw += ' ';
    raw += word;
    lineLength += 1 + word.size();
    if (blank == std::string_view::npos) {
      break;
    }
    start = blank + 1;
  }
  raw += '\n';
  g_mime_header_set_raw_value(header, raw.c_str());
}

// No-op when the list or the named parameter is absent; otherwise the parameter is written as an
// encoded word in the given charset.
void EncodeParameter(GMimeParamList* list, const char* name, const std::string& charset) {
  if (list == nullptr) {
    return;
  }
  if (GMimeParam* param = g_mime_param_list_get_parameter(list, name)) {
    g_mime_param_set_charset(param, charset.c_str());
    g_mime_param_set_encoding_method(param, GMIME_PARAM_ENCODING_METHOD_RFC2047);
  }
}

GPtr<GMimeStream> MemoryStream(const std::string& bytes) {
  return GPtr<GMimeStream>(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
}

// Every line, the last included, ends in CRLF. Pure ASCII text is labelled us-ascii. Other text is
// converted from UTF-8 to the requested charset. If that charset cannot be opened or converted to,
// the original UTF-8 bytes go out labelled UTF-8.
GPtr<GMimeTextPart> MakeTextPart(const std::vector<std::string>& lines,
                                 const std::string& charset) {
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += kCrLf;
  }
  std::string bytes = text;
  std::string partCharset = "us-ascii";
  if (!IsAscii(text)) {
    partCharset = "UTF-8";
    iconv_t cd = g_mime_iconv_open(charset.c_str(), "UTF-8");
    if (cd != reinterpret_cast<iconv_t>(-1)) {
      GChars converted(g_mime_iconv_strndup(cd, text.data(), text.size()));
      g_mime_iconv_close(cd);
      if (converted) {
        bytes = converted.get();
        partCharset = charset;
      }
    }
  }
  GPtr<GMimeTextPart> part(g_mime_text_part_new_with_subtype("plain"));
  auto stream = MemoryStream(bytes);
  GPtr<GMimeDataWrapper> content(
      g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(GMIME_PART(part.get()), content.get());
  g_mime_text_part_set_charset(part.get(), partCharset.c_str());
  // With the 7-bit constraint, converted 8-bit text gets a transfer encoding that keeps it 7-bit,
  // while ASCII text can stay as it is.
  g_mime_part_set_content_encoding(GMIME_PART(part.get()),
                                   g_mime_part_get_best_content_encoding(
                                       GMIME_PART(part.get()), GMIME_ENCODING_CONSTRAINT_7BIT));
  return part;
}

// An attachment that cannot be opened throws std::runtime_error with the system's reason; this is
// the non-EByEmailError failure MailSend passes on. The content is always base64. The file name is
// written in both the disposition's filename and the type's name parameter, in the message
// charset.
GPtr<GMimePart> MakeAttachmentPart(const TMailAttachment& file, const std::string& charset) {
  GError* error = nullptr;
  GPtr<GMimeStream> stream(
      g_mime_stream_fs_open(file.path.c_str(), O_RDONLY | O_CLOEXEC, 0, &error));
  if (!stream) {
    std::string reason = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("Cannot open attachment \"" + file.path + "\": " + reason);
  }
  GPtr<GMimeDataWrapper> content(
      g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  GPtr<GMimePart> part(g_mime_part_new_with_type("application", "octet-stream"));
  g_mime_part_set_content(part.get(), content.get());
  g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_BASE64);
  g_mime_part_set_filename(part.get(), file.name.c_str());
  GMimeObject* object = GMIME_OBJECT(part.get());
  EncodeParameter(
      g_mime_content_disposition_get_parameters(g_mime_object_get_content_disposition(object)),
      "filename", charset);
  EncodeParameter(g_mime_content_type_get_parameters(g_mime_object_get_content_type(object)),
                  "name", charset);
  return part;
}

// Takes the part after the last '@' if it consists only of letters, digits, dots and hyphens. A
// trailing '@', no '@' at all, or a blank or other character in the domain gives "localhost".
std::string MessageIdDomain(const std::string& address) {
  const auto at = address.rfind('@');
  if (at != std::string::npos && at + 1 < address.size()) {
    std::string domain = address.substr(at + 1);
    if (std::all_of(domain.begin(), domain.end(),
                    [](char c) { return g_ascii_isalnum(c) || c == '.' || c == '-'; })) {
      return domain;
    }
  }
  return "localhost";
}

}  // namespace

// An empty request becomes Windows-1251. A name is kept only if it uses just letters, digits and
// "._:+-" and iconv can convert UTF-8 into it. Anything else, such as a name with a blank, falls
// back to UTF-8.
std::string UsableCharset(const std::string& requested) {
  std::string charset = requested.empty() ? std::string(kDefaultCharset) : requested;
  const bool plainName = std::all_of(charset.begin(), charset.end(), [](char c) {
    return g_ascii_isalnum(c) || std::strchr("._:+-", c) != nullptr;
  });
  if (plainName) {
    iconv_t cd = g_mime_iconv_open(charset.c_str(), "UTF-8");
    if (cd != reinterpret_cast<iconv_t>(-1)) {
      g_mime_iconv_close(cd);
      return charset;
    }
  }
  return "UTF-8";
}

std::string ComposeMessage(const TMailComposition& c) {
  std::unique_ptr<GMimeFormatOptions, FormatOptionsDeleter> options(g_mime_format_options_new());
  // CRLF newlines throughout the written message, as SMTP requires.
  g_mime_format_options_set_newline_format(options.get(), GMIME_NEWLINE_FORMAT_DOS);

  GPtr<GMimeMessage> message(g_mime_message_new(TRUE));
  GMimeObject* object = GMIME_OBJECT(message.get());

  InternetAddress* from = internet_address_mailbox_new(
      c.fromName.empty() ? nullptr : c.fromName.c_str(), c.fromAddress.c_str());
  internet_address_set_charset(from, c.charset.c_str());
  internet_address_list_add(g_mime_message_get_from(message.get()), from);
  // The address list holds its own reference, so the local one is dropped here.
  g_object_unref(from);

  InternetAddressList* to = g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_TO);
  // Each recipient is added as a bare address without a display name; only To recipients appear in
  // the headers.
  for (const std::string& address : c.to) {
    InternetAddress* mailbox = internet_address_mailbox_new(nullptr, address.c_str());
    internet_address_list_add(to, mailbox);
    g_object_unref(mailbox);
  }

  SetEncodedHeader(object, options.get(), "Subject", c.subject, c.charset);
  if (!c.organization.empty()) {
    SetEncodedHeader(object, options.get(), "Organization", c.organization, c.charset);
  }
  // The Date header uses local time with its offset.
  GDateTime* now = g_date_time_new_now_local();
  g_mime_message_set_date(message.get(), now);
  g_date_time_unref(now);
  GChars messageId(g_mime_utils_generate_message_id(MessageIdDomain(c.fromAddress).c_str()));
  g_mime_message_set_message_id(message.get(), messageId.get());

  // Without attachments the text part is the whole body. With attachments a multipart/mixed holds
  // the text part first, only when there are body lines, then each attachment in the given order.
  if (c.attachments.empty()) {
    auto text = MakeTextPart(c.bodyLines, c.charset);
    g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(text.get()));
  } else {
    GPtr<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
    if (!c.bodyLines.empty()) {
      auto text = MakeTextPart(c.bodyLines, c.charset);
      g_mime_multipart_add(mixed.get(), GMIME_OBJECT(text.get()));
    }
    for (const TMailAttachment& file : c.attachments) {
      auto part = MakeAttachmentPart(file, c.charset);
      g_mime_multipart_add(mixed.get(), GMIME_OBJECT(part.get()));
    }
    g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(mixed.get()));
  }

  GPtr<GMimeStream> out(g_mime_stream_mem_new());
  // The failure text is built from errno at the time the write fails.
  if (g_mime_object_write_to_stream(object, options.get(), out.get()) < 0) {
    throw std::runtime_error(std::string("Cannot build the message: ") + std::strerror(errno));
  }
  // The byte array belongs to the stream, so it is copied into the returned string before the
  // stream is released.
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

}  // namespace zelk
