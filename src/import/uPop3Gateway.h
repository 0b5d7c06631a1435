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
// A server without unique ids (RFC 1939 makes UIDL optional) has its messages taken by number, in
// one session: retrieved, saved, deleted. A message whose attachments were saved but whose deletion
// the server refused is remembered (by unique id, or by its content without them) and not saved
// again while the server offers it; the memory lasts until the service restarts.
//
// Attachment names are outside input: folder parts are dropped, control characters replaced, and
// the name is cut to what the file system takes, so a file is written nowhere but directly inside
// the import folder, under a name that can be saved and that no folder there has. Only package
// zips go to the import folder, where the package queue takes them; any other attachment is kept
// in its "Back" folder, beside the packages done, so nothing waits there for ever and nothing
// mailed is lost.
//
// Every wait on the server is bounded (pop3::Limits), and a stop (Stopped) ends a check within
// about a second.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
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
  pop3::Limits Bounds;  // the bounds of every wait on the server
  // True when the service stops: a check in progress is given up at once.
  std::function<bool()> Stopped;

  // One check of the mailbox. True when at least one message with the expected subject was taken.
  // Writes every problem to the log and never raises.
  [[nodiscard]] bool Receive() noexcept;

  // Subject (already trimmed) is the expected one: equal to it, or, when it still holds encoded
  // words that were not decoded, equal to the expected subject as a Windows-1251 B-encoded or
  // ISO-8859-1 Q-encoded word. Exact, with letter case.
  static bool SubjectMatches(const std::string& Subject, const std::string& Expected);

  // The name under which an attachment named Name is saved: its last component without blanks and
  // control characters at either end and with "_" for each control character within,
  // "attachment" when nothing usable is left (an empty name, "." or ".."), its stem cut (at a
  // character's start, its file type kept) to at most MaxLength bytes.
  static std::string SafeFileName(const std::string& Name, std::size_t MaxLength = 255);
  // Name with "_" + Number before its file type, cut to MaxLength the same way: the name of a
  // second attachment of one message whose safe name is taken.
  static std::string NumberedName(const std::string& Name, int Number, std::size_t MaxLength = 255);
  // A name that the package queue takes from the import folder (its mask, letters in any case).
  static bool IsPackageName(const std::string& Name);

 private:
  // The messages of a session: by unique id when the server lists them, otherwise by number only.
  struct TListing {
    std::vector<pop3::Listed> Messages;
    bool ById = false;
  };

  [[nodiscard]] bool ReceiveMail();
  // The listing of the session; a session lost to a refused UIDL is opened again and Count read
  // anew.
  TListing ListMessages(pop3::Client& Client, int& Count);
  bool StopAsked() const;
  // Saves every attachment of Message; returns how many were saved. Logs each one.
  std::size_t SaveAttachments(const mail::ReceivedMessage& Message);
  // The name under which an attachment whose safe name is Safe is saved into Folder: Safe, or
  // Safe numbered when another attachment of the message took it, or when it names a folder there
  // or one that the package queue makes.
  std::string FreeName(const std::string& Folder, const std::string& Safe,
                       const std::set<std::string>& Used, std::size_t Max) const;
  // Deletes again, in a new session, the messages whose unique ids were saved this call: the
  // deletions of a session that was lost are not carried out by the server.
  void RedeleteSaved(const std::vector<std::string>& Saved, pop3::Client& Client);
  // Saves one attachment into the import folder as Name; returns its path. Raises when it cannot.
  std::string SaveAttachment(const mail::ReceivedMessage& Message, std::size_t Index,
                             const std::string& Folder, const std::string& Name) const;

  // The messages saved whose deletion the server refused: by unique id, and by the digest of the
  // whole message where the server gives no unique ids.
  std::set<std::string> keptIds_;
  std::set<std::string> keptDigests_;
  bool toldNoIds_ = false;  // the line about a server without unique ids is written once
};

// The gateway of the service's package thread.
std::unique_ptr<IMailGateway> MakePop3Gateway(const std::string& ImportFolder,
                                              const TLogEvent& OnLog,
                                              const TMailGatewaySettings& Settings);

}  // namespace zelk
