/*
 * Reads back what the test SMTP server delivered. It takes the server settings from the
 * environment, lists a recipient's Maildir "new" files and parses each file into a StoredMessage
 * with GMime. ParseStoredMessage first takes the server-written envelope lines from the raw text.
 * It then has GMime parse the message and walks its MIME tree depth-first, appending text parts
 * into one string and collecting attachments with their decoded bytes. GMime is initialised once
 * per process before the first parse. UniqueAddress gives each call in each process its own
 * address, so tests sharing one spool do not read each other's mail.
 */
#include "mail_fixture.h"

#include <arpa/inet.h>
#include <gmime/gmime.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include "../support/env.h"
#include "../support/smtp.h"

namespace mailtest {

namespace fs = std::filesystem;
using zelk::test::EnvValue;
using zelk::test::SmtpMailboxName;

namespace {

// call_once keeps g_mime_init to a single run even when several threads parse messages.
void InitGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Finds a header by its exact "Name: " prefix, either at the very start of the raw text or right
// after a CRLF, and returns the rest of that single line. An absent header gives an empty string.
std::string HeaderLine(const std::string& raw, const std::string& name) {
  const std::string key = name + ": ";
  if (raw.compare(0, key.size(), key) == 0) {
    // If the first line has no CRLF, find returns npos and the substring runs to the end of the
    // text.
    return raw.substr(key.size(), raw.find("\r\n") - key.size());
  }
  const auto at = raw.find("\r\n" + key);
  if (at == std::string::npos) return {};
  // Skips the two CRLF bytes and the key, so "\r\nX-Envelope-To: a@b\r\n" yields "a@b".
  const auto begin = at + 2 + key.size();
  return raw.substr(begin, raw.find("\r\n", begin) - begin);
}

// Only mailbox entries are kept and group entries are skipped. A null list gives an empty vector.
std::vector<std::string> Addresses(InternetAddressList* list) {
  std::vector<std::string> result;
  if (list == nullptr) return result;
  for (int i = 0; i < internet_address_list_length(list); ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
      result.emplace_back(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
    }
  }
  return result;
}

// Writing through the data wrapper into a memory stream yields the content with its transfer
// encoding removed. The stream is released once its bytes have been copied into the string.
std::string DecodedContent(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return {};
  GMimeStream* out = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(content, out);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
  std::string result(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_object_unref(out);
  return result;
}

// An attachment is recorded with its file name, decoded bytes and raw Content-Transfer-Encoding
// header, with absent values given as empty strings. Other text parts are appended one after
// another to message.text.
void CollectParts(GMimeObject* object, StoredMessage& message) {
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
      CollectParts(g_mime_multipart_get_part(multipart, i), message);
    }
    return;
  }
  // Leaves that are neither multipart nor part, such as embedded messages, are skipped.
  if (!GMIME_IS_PART(object)) return;
  GMimePart* part = GMIME_PART(object);
  if (g_mime_part_is_attachment(part)) {
    const char* name = g_mime_part_get_filename(part);
    const char* encoding = g_mime_object_get_header(object, "Content-Transfer-Encoding");
    message.attachments.push_back(
        {name != nullptr ? name : "", DecodedContent(part), encoding != nullptr ? encoding : ""});
    return;
  }
  if (GMIME_IS_TEXT_PART(object)) {
    // The returned text is newly allocated, so it is freed right after being copied.
    gchar* text = g_mime_text_part_get_text(GMIME_TEXT_PART(object));
    message.text += text != nullptr ? text : "";
    g_free(text);
  }
}

// Returns the header's raw, still-encoded value, or an empty string if the header is absent.
std::string HeaderRawValue(GMimeMessage* message, const char* name) {
  GMimeHeader* header =
      g_mime_header_list_get_header(g_mime_object_get_header_list(GMIME_OBJECT(message)), name);
  const char* raw = header != nullptr ? g_mime_header_get_raw_value(header) : nullptr;
  return raw != nullptr ? raw : "";
}

// GMime 3.2.13 joins the payloads of adjacent B-encoded words before decoding them, so a padded
// word followed by another one loses the rest of the text (its issue #133). Decoding each word on
// its own reads the header as RFC 2047 says: blanks between encoded words do not count.
std::string DecodeWordByWord(const std::string& raw) {
  std::string result;
  bool previousEncoded = false;
  std::size_t pos = 0;
  while (true) {
    pos = raw.find_first_not_of(" \t\r\n", pos);
    if (pos == std::string::npos) break;
    // min turns npos into the end of the string for the last token.
    const std::size_t end = std::min(raw.find_first_of(" \t\r\n", pos), raw.size());
    const std::string token = raw.substr(pos, end - pos);
    // A token counts as an encoded word only if it starts with "=?", ends with "?=" and is longer
    // than four bytes.
    const bool encoded = token.rfind("=?", 0) == 0 && token.size() > 4 &&
                         token.compare(token.size() - 2, 2, "?=") == 0;
    // A single space is put between tokens unless both neighbours are encoded words. For "=?..?=
    // =?..?= x", the first two decoded words are joined directly and one space precedes x.
    if (!result.empty() && !(encoded && previousEncoded)) result += ' ';
    gchar* decoded = g_mime_utils_header_decode_text(nullptr, token.c_str());
    result += decoded != nullptr ? decoded : "";
    g_free(decoded);
    previousEncoded = encoded;
    pos = end;
  }
  return result;
}

}  // namespace

// Returns nothing unless all seven variables are set. Ports are parsed with atoi, so a port that
// is not a number becomes 0 instead of failing.
std::optional<SmtpServer> SmtpFromEnvironment() {
  const char* host = EnvValue("ZELK_TEST_SMTP_HOST");
  const char* port = EnvValue("ZELK_TEST_SMTP_PORT");
  const char* authPort = EnvValue("ZELK_TEST_SMTP_AUTH_PORT");
  const char* login = EnvValue("ZELK_TEST_SMTP_LOGIN");
  const char* password = EnvValue("ZELK_TEST_SMTP_PASSWORD");
  const char* spool = EnvValue("ZELK_TEST_SMTP_SPOOL");
  const char* connections = EnvValue("ZELK_TEST_SMTP_CONNECTIONS");
  if (!host || !port || !authPort || !login || !password || !spool || !connections) {
    return std::nullopt;
  }
  return SmtpServer{host,     std::atoi(port), std::atoi(authPort), login,
                    password, spool,           connections};
}

std::string UniqueAddress(const std::string& prefix) {
  static std::atomic<int> counter{0};
  // The random salt keeps addresses apart across processes whose pids repeat, and the atomic
  // counter keeps calls within one process apart.
  static const unsigned salt = std::random_device{}();
  std::ostringstream text;
  text << prefix << '-' << getpid() << '-' << salt << '-' << ++counter << "@example.test";
  return text.str();
}

// The error_code overload turns a missing folder into an empty list instead of an exception. The
// files come in directory-listing order.
std::vector<fs::path> Mailbox(const SmtpServer& server, const std::string& address) {
  std::vector<fs::path> files;
  std::error_code error;
  for (const auto& entry :
       fs::directory_iterator(server.spool / SmtpMailboxName(address) / "new", error)) {
    files.push_back(entry.path());
  }
  return files;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // Binary mode keeps CRLF line ends exactly as the server wrote them.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream state is checked after the write, so both a failed open and a failed write throw.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

StoredMessage ParseStoredMessage(const fs::path& path) {
  InitGMime();
  StoredMessage message;
  message.raw = ReadFile(path);
  // The envelope headers come from the raw text, before GMime sees the message.
  message.returnPath = HeaderLine(message.raw, "Return-Path");
  message.envelopeTo = HeaderLine(message.raw, "X-Envelope-To");

  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(message.raw.data(), message.raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* parsed = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  g_object_unref(stream);
  // The parser and stream have already been released when this throws, so nothing is left
  // referenced on that path.
  if (parsed == nullptr) throw std::runtime_error("not a message: " + path.string());

  const auto from = Addresses(g_mime_message_get_from(parsed));
  // from takes the first mailbox address only, while fromName is read from the first entry of the
  // list, whatever its kind.
  message.from = from.empty() ? "" : from.front();
  InternetAddressList* fromList = g_mime_message_get_from(parsed);
  if (internet_address_list_length(fromList) > 0) {
    const char* name = internet_address_get_name(internet_address_list_get_address(fromList, 0));
    message.fromName = name != nullptr ? name : "";
  }
  message.to = Addresses(g_mime_message_get_addresses(parsed, GMIME_ADDRESS_TYPE_TO));
  message.cc = Addresses(g_mime_message_get_addresses(parsed, GMIME_ADDRESS_TYPE_CC));
  message.bcc = Addresses(g_mime_message_get_addresses(parsed, GMIME_ADDRESS_TYPE_BCC));
  // This records whether a Bcc header exists at all, separately from the addresses it lists.
  message.hasBccHeader = g_mime_object_get_header(GMIME_OBJECT(parsed), "Bcc") != nullptr;
  // The subject is decoded word by word from the raw value rather than taken from GMime's decoded
  // header.
  message.subject = DecodeWordByWord(HeaderRawValue(parsed, "Subject"));
  const char* organization = g_mime_object_get_header(GMIME_OBJECT(parsed), "Organization");
  message.organization = organization != nullptr ? organization : "";
  CollectParts(g_mime_message_get_mime_part(parsed), message);
  g_object_unref(parsed);
  return message;
}

}  // namespace mailtest
