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
// Nothing is saved twice and nothing deleted unread: every mail taken goes through the intake
// ledger (ledger.h) in write-ahead order: recorded as being fetched, its parts written under
// temporary names and recorded, made durable and renamed into place, recorded as saved, and only
// then deleted on the server, and recorded as deleted once the server has answered QUIT. A save cut
// short (a crash, a kill) is undone at the next check: its files are removed and the mail is
// fetched again. A mail that the server offers again after it was saved (its DELE refused, its
// session dropped, a QUIT never answered) is deleted again only once its identity is confirmed in
// that session: the digest of its header block (TOP n 0) and its size, or, from a server without
// TOP or without unique ids, the digest of the whole message; a new mail under an old unique id is
// fetched. A ledger that cannot be used stops the intake, with one line at growing intervals.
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
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/backoff.h"
#include "import/ledger.h"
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
  // The state folder of the intake ledger (ends in "/"); empty: a ledger of the gateway's own,
  // kept while it lives.
  std::string StateFolder;
  // True when the service stops: a check in progress is given up at once.
  std::function<bool()> Stopped;
  std::stop_token StopToken;  // the same stop, which wakes a wait on the server at once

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
  // One check: its session, its listing and the mails deleted in it.
  struct TCheck {
    TCheck(pop3::Client& Client, TIntakeLedger& Ledger) : client(Client), ledger(Ledger) {}
    pop3::Client& client;
    TIntakeLedger& ledger;
    TListing listing;
    // Mails saved before, found again by their whole content in the session in use (without
    // unique ids): their numbers there and their ids in the ledger.
    std::vector<std::pair<int, std::int64_t>> knownByNumber;
    std::vector<std::int64_t> marks;  // deleted in the session in use
    std::vector<std::int64_t> lost;   // deleted in sessions that ended without QUIT's answer
    // The message numbers of the session in use once the first one was lost, by unique id.
    std::map<std::string, int> renumbered;
    bool reconnected = false;
    bool noTop = false;  // the server does not give a message's header block
    int received = 0;
  };

  [[nodiscard]] bool ReceiveMail();
  // The ledger, opened at the first check (the earlier text files taken over, saves cut short
  // undone); none, with a line at growing intervals, while it cannot be used.
  TIntakeLedger* Ledger();
  // The listing of the session; a session lost to a refused UIDL is opened again and Count read
  // anew.
  TListing ListMessages(pop3::Client& Client, int& Count);
  bool StopAsked() const;
  // The number of Listed in the session in use; 0 when it has gone.
  int NumberNow(const TCheck& Check, const pop3::Listed& Listed) const;
  // Opens a new session after the last one was lost.
  void Reconnect(TCheck& Check);
  // Ends the session in use with QUIT; its deletions are recorded when the server answered.
  void EndSession(TCheck& Check);
  // Fetches message Number and, when it is a package mail, saves it and deletes it.
  void Take(TCheck& Check, const pop3::Listed& Listed, int Number);
  // DELE Number, the mail Id of the ledger; Line for the log of a repeated deletion.
  bool Delete(TCheck& Check, int Number, std::int64_t Id, const std::string& Line, int Logged,
              bool Repeated);
  // The saved mail that message Number (listed with a unique id saved before) is, when its
  // identity is confirmed in this session; none when it is another mail. Raises pop3::Error.
  std::optional<TMailRecord> Identify(TCheck& Check, const pop3::Listed& Listed, int Number);
  // A message offered again under the unique id of a saved mail: deleted when it is that mail,
  // otherwise fetched as a new one.
  void ConfirmAndDelete(TCheck& Check, const pop3::Listed& Listed, int Number);
  // Deletes again, in a new session, the mails whose deletions were lost with their session.
  void RedeleteLost(TCheck& Check);
  void Prune(TIntakeLedger& Ledger);
  // Saves every attachment of Message, the mail Id of Ledger, in write-ahead order: all of them, or
  // none (those written are removed again). Returns how many could be written; fewer than all
  // means none is saved. Logs each one. Raises when the ledger cannot be written.
  std::size_t SaveAttachments(const mail::ReceivedMessage& Message, const std::string& Subject,
                              TIntakeLedger& Ledger, std::int64_t Id);
  // The name under which an attachment whose safe name is Safe is saved into Folder: Safe, or
  // Safe numbered when another attachment of the message took it, or when it names a folder there
  // or one that the package queue makes.
  std::string FreeName(const std::string& Folder, const std::string& Safe,
                       const std::set<std::string>& Used, std::size_t Max) const;

  std::unique_ptr<TLedgerHolder> ledger_;  // made at the first check, from the folders set by then
  TRepeatedError ledgerTrouble_;
  bool toldNoIds_ = false;  // the line about a server without unique ids is written once
};

// The gateway of the service's package thread.
std::unique_ptr<IMailGateway> MakePop3Gateway(const std::string& ImportFolder,
                                              const TLogEvent& OnLog,
                                              const TMailGatewaySettings& Settings);

}  // namespace zelk
