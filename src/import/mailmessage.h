// A received mail message, parsed with GMime: its subject, its sender and its attachments.
//
// Header text is decoded here rather than by GMime's own header decoder, which joins adjacent
// base64 encoded words of one character set before decoding them and so loses the text after an
// encoded word that ends in padding ("=?UTF-8?B?SGVsbG8=?= =?UTF-8?B?IHdvcmxk?=" came out as
// "Hello"). Each encoded word is decoded on its own; the bytes of adjacent words of one character
// set are joined before conversion, so that a character split between two words survives.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::mail {

// An unstructured header's raw value (as it stands in the message, possibly folded) decoded to
// UTF-8: RFC 2047 encoded words in any character set the converter knows (a word in an unknown one
// stays as it stands); bare 8-bit text is taken as UTF-8 when it is valid UTF-8, as Windows-1251
// otherwise (the character set of the received messages).
std::string DecodeHeaderText(std::string_view raw);

class ReceivedMessage {
 public:
  // Parses the message bytes (as RETR gives them). Never raises: what cannot be parsed is absent.
  explicit ReceivedMessage(const std::string& bytes);
  ~ReceivedMessage();
  ReceivedMessage(const ReceivedMessage&) = delete;
  ReceivedMessage& operator=(const ReceivedMessage&) = delete;

  // The decoded subject, as it stands (not trimmed); empty when there is none.
  const std::string& Subject() const { return subject_; }
  // The first sender's address and display name; empty when absent.
  const std::string& FromAddress() const { return from_address_; }
  const std::string& FromName() const { return from_name_; }

  // The attachments in message order: every part that the message marks as an attachment, that
  // carries a file name or that is no text (a bare "application/zip" part among them), and
  // attached messages (message/rfc822) marked so.
  std::size_t AttachmentCount() const { return attachments_.size(); }
  // The file name as the message gives it (decoded; may hold folders, may be empty).
  const std::string& AttachmentName(std::size_t index) const;
  // Its content type, "type/subtype" in lower case ("application/zip"); empty when unknown.
  const std::string& AttachmentType(std::size_t index) const;
  // Writes the attachment's content (transfer encoding undone) to the open file fd.
  // Raises std::runtime_error when it cannot be written.
  void WriteAttachment(std::size_t index, int fd) const;

 private:
  struct Parsed;
  std::unique_ptr<Parsed> parsed_;
  std::string subject_;
  std::string from_address_;
  std::string from_name_;
  struct Attachment {
    std::string name;
    std::string type;
    void* object;  // the GMimeObject, owned by the parsed message
  };
  std::vector<Attachment> attachments_;
};

}  // namespace zelk::mail
