// The mail intake of the import service: the processing centres may mail their packages to a
// POP3 mailbox. One check (Receive) is one POP3 session: every message whose subject is the
// expected one has its attachments saved into the import folder, where the package queue finds
// them, and is then deleted from the mailbox; every other message stays untouched.
//
// Nothing is lost on the way: a message is marked for deletion only after each of its attachments
// is whole on disk (written, synced and renamed into place), and only in the session in which it
// was retrieved. A check works through the listing that its session starts with; when a command
// fails and the session ends, a new one is opened and the remaining messages are found in it by
// their unique ids, so a message that the server refuses costs only that message.
//
// Attachment names are outside input: control characters and folder parts are dropped and the
// name is cut to what the file system takes, so a file is written nowhere but directly inside the
// import folder, under a name that can be saved.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "import/logevent.h"
#include "import/mailgateway.h"
#include "import/pop3client.h"

namespace zelk {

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
  [[nodiscard]] bool Receive() noexcept;

  // Subject (already trimmed) is the expected one: equal to it, or, when it still holds encoded
  // words that were not decoded, equal to the expected subject as a Windows-1251 B-encoded or
  // ISO-8859-1 Q-encoded word. Exact, with letter case.
  static bool SubjectMatches(const std::string& Subject, const std::string& Expected);

  // The name under which an attachment named Name is saved into the import folder: its last
  // component without control characters and blanks at either end, "attachment" when nothing
  // usable is left (an empty name, "." or ".."), its stem cut (at a character's start, its file
  // type kept) to at most MaxLength bytes.
  static std::string SafeFileName(const std::string& Name, std::size_t MaxLength = 255);
  // Name with "_" + Number before its file type, cut to MaxLength the same way: the name of a
  // second attachment of one message whose safe name is taken.
  static std::string NumberedName(const std::string& Name, int Number, std::size_t MaxLength = 255);

 private:
  // The messages of a session: by unique id when the server lists them, otherwise by number only.
  struct TListing {
    std::vector<pop3::Listed> Messages;
    bool ById = false;
  };

  [[nodiscard]] bool ReceiveMail();
  TListing ListMessages(pop3::Client& Client, int Count);
  // Saves every attachment of Message; returns how many were saved. Logs each one.
  std::size_t SaveAttachments(const mail::ReceivedMessage& Message);
  // Deletes again, in a new session, the messages whose unique ids were saved this call: the
  // deletions of a session that was lost are not carried out by the server.
  void RedeleteSaved(const std::vector<std::string>& Saved, pop3::Client& Client);
  // Saves one attachment into the import folder as Name; returns its path. Raises when it cannot.
  std::string SaveAttachment(const mail::ReceivedMessage& Message, std::size_t Index,
                             const std::string& Name) const;
};

// The gateway of the service's package thread.
std::unique_ptr<IMailGateway> MakePop3Gateway(const std::string& ImportFolder,
                                              const TLogEvent& OnLog,
                                              const TMailGatewaySettings& Settings);

}  // namespace zelk
