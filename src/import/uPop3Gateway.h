// The mail intake of the import service: the processing centres may mail their packages to a
// POP3 mailbox. One check (Receive) is one POP3 session: every message whose subject is the
// expected one has its attachments saved into the import folder, where the package queue finds
// them, and is then deleted from the mailbox; every other message stays untouched.
//
// Nothing is lost on the way: a message is marked for deletion only after each of its attachments
// is whole on disk (written, synced and renamed into place), and only in the session in which it
// was retrieved; a message whose attachments cannot all be saved keeps none of them and stays on
// the server, to be taken whole at a later check. A check works through the listing that its
// session starts with; when a command fails and the session ends, a new one is opened and the
// remaining messages are found in it by their unique ids, so a message that the server refuses
// costs only that message.
//
// Nothing is saved twice: every message saved is remembered (TSavedMails, in the file
// kSavedMailsFile of StateFolder) before its attachments are written, across restarts, for long
// after it has left the mailbox. A remembered message that the server still offers (its DELE
// refused, its session dropped after RETR, a QUIT never answered) is only deleted again, at every
// check until the server takes the deletion. With unique ids a message is known by its id and its
// size without being retrieved; a server without unique ids (RFC 1939 makes UIDL optional) has
// its messages taken by number, in one session, and known by the digest of the whole message.
//
// Attachment names are outside input: folder parts are dropped, control characters replaced, and
// the name is cut to what the file system takes, so a file is written nowhere but directly inside
// the import folder, under a name that can be saved and that no folder or file there has (a name
// that is taken is numbered: nothing there is ever replaced). A part without a name gets the
// package name that the subject carries, if any, or a numbered one. Only package zips go to the
// import folder, where the package queue takes them; any other attachment is kept in its "Back"
// folder, beside the packages done, so nothing waits there for ever and nothing mailed is lost.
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
#include "import/savedmails.h"

namespace zelk {

// The file of the saved mails in the service's state folder.
inline constexpr char kSavedMailsFile[] = "intavo-saved-mails.txt";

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
  // Where the saved mails are remembered (ends in "/"); empty: in memory only, while the gateway
  // lives.
  std::string StateFolder;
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
  // The name of the Number-th attachment (from 1) of a message with Subject when the attachment
  // has none: the first package name that the subject carries (a word of it, ".zip" added when
  // missing), for the first such part; otherwise "attachment_" + Number, with ".zip" for a zip
  // (ContentType).
  static std::string NameForUnnamed(const std::string& Subject, const std::string& ContentType,
                                    int Number, bool FirstUnnamed);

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
  // Saves every attachment of Message; returns the paths of those saved. Logs each one.
  std::vector<std::string> SaveAttachments(const mail::ReceivedMessage& Message,
                                           const std::string& Subject);
  // The saved mails, read from the state folder at the first check.
  TSavedMails& SavedMails();
  // Drops what is remembered too long and writes the file; a failure is logged.
  void EndCheck(TSavedMails& Memory);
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

  std::unique_ptr<TSavedMails> savedMails_;
  bool toldNoIds_ = false;  // the line about a server without unique ids is written once
};

// The gateway of the service's package thread.
std::unique_ptr<IMailGateway> MakePop3Gateway(const std::string& ImportFolder,
                                              const TLogEvent& OnLog,
                                              const TMailGatewaySettings& Settings);

}  // namespace zelk
