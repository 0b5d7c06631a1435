// The mail intake of the import service: the processing centres may mail their packages to a
// POP3 mailbox. One check (Receive) is one POP3 session: every message whose subject is the
// expected one has its attachments saved into the import folder, where the package queue finds
// them, and is then deleted from the mailbox; every other message stays untouched.
//
// Nothing is lost on the way: a message is marked for deletion only after each of its attachments
// is whole on disk (written, synced and renamed into place), and only in the session in which it
// was retrieved. Attachment names are outside input: only the last component of a name is used,
// so a file is written nowhere but directly inside the import folder.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "import/logevent.h"
#include "import/mailgateway.h"

namespace zelk {

namespace pop3 {
class Client;
}
namespace mail {
class ReceivedMessage;
}

// A connection setting is missing. Never leaves Receive.
class EMailError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TPop3Gateway : public TLogClient {
 public:
  explicit TPop3Gateway(std::string ImportFolder);

  std::string ImportFolder;  // ends in "/"
  std::string Host;
  std::string MailSubject;  // the subject that package mails carry
  std::string Password;     // clear text; never logged
  std::uint16_t Port = 0;
  std::string Username;

  // One check of the mailbox. True when at least one message with the expected subject was taken.
  // Writes every problem to the log and never raises.
  bool Receive() noexcept;

  // Subject (already trimmed) is the expected one: equal to it, or, when it still holds encoded
  // words that were not decoded, equal to the expected subject as a Windows-1251 B-encoded or
  // ISO-8859-1 Q-encoded word. Exact, with letter case.
  static bool SubjectMatches(const std::string& Subject, const std::string& Expected);

  // The last component of an attachment's file name, as it is saved into the import folder;
  // empty when the name cannot be used (empty, "." or "..", control characters, too long).
  static std::string SafeFileName(const std::string& Name);

 private:
  bool ReceiveMail();
  // Deletes again, in a new session, the messages whose unique ids were saved this call: the
  // deletions of a session that was lost are not carried out by the server.
  void RedeleteSaved(const std::vector<std::string>& Saved, pop3::Client& Client);
  // Saves one attachment into the import folder; returns its path. Raises when it cannot.
  std::string SaveAttachment(const mail::ReceivedMessage& Message, std::size_t Index) const;
};

// The gateway of the service's package thread.
std::unique_ptr<IMailGateway> MakePop3Gateway(const std::string& ImportFolder,
                                              const TLogEvent& OnLog,
                                              const TMailGatewaySettings& Settings);

}  // namespace zelk
