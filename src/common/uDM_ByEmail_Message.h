// The message of the mail sender (uDM_ByEmail.h): the MIME text of one e-mail, its headers
// encoded in the record's character set and its attachments in base64, as it goes over the wire.
#pragma once

#include <string>
#include <vector>

namespace zelk {

// A file to attach: where it is read from, and the name it carries in the mail.
struct TMailAttachment {
  std::string path;
  std::string name;
};

// What one message is made of.
struct TMailComposition {
  std::string charset;
  std::string fromAddress;
  std::string fromName;
  std::string organization;
  std::string subject;
  std::vector<std::string> to;
  std::vector<std::string> bodyLines;
  std::vector<TMailAttachment> attachments;
};

// The record's character set when the converter knows it, UTF-8 otherwise. Only plain charset
// names are accepted: the name is written into headers as it stands.
std::string UsableCharset(const std::string& requested);

// The whole message as it goes over the wire (CR LF line ends). Raises when an attachment cannot
// be read. GMime must have been initialised.
std::string ComposeMessage(const TMailComposition& c);

}  // namespace zelk
