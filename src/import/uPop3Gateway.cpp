#include "import/uPop3Gateway.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <iterator>
#include <map>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/codepage/codepage.h"
#include "base/posix/file.h"
#include "base/posix/folder.h"
#include "import/mailmessage.h"
#include "import/packageroad.h"
#include "import/pop3client.h"

namespace zelk {

namespace {

// Longest file name that the file system takes, when it does not say.
constexpr std::size_t kMaxFileName = 255;
// The name of an attachment whose own name leaves nothing usable.
constexpr const char* kFallbackName = "attachment";
// An ending longer than this is no file type worth keeping when a name is cut.
constexpr std::size_t kMaxExtension = 16;

bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// Blanks and control characters removed at both ends.
std::string Trim(std::string_view s) {
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Name split before its file type (".zip": a dot and up to 15 letters or digits); the type is empty
// when there is none.
std::pair<std::string, std::string> SplitType(const std::string& Name) {
  const std::size_t dot = Name.rfind('.');
  if (dot == std::string::npos || dot == 0 || Name.size() - dot > kMaxExtension ||
      Name.size() - dot < 2 ||
      !std::all_of(Name.begin() + static_cast<std::ptrdiff_t>(dot) + 1, Name.end(),
                   [](char c) { return g_ascii_isalnum(c); })) {
    return {Name, {}};
  }
  return {Name.substr(0, dot), Name.substr(dot)};
}

// Stem + Type in at most Max bytes: the stem is cut, at a character's start, the type kept.
std::string Fit(const std::string& Stem, const std::string& Type, std::size_t Max) {
  if (Stem.size() + Type.size() <= Max) return Stem + Type;
  std::size_t keep = Type.size() < Max ? Max - Type.size() : 0;
  while (keep > 0 && (static_cast<unsigned char>(Stem[keep]) & 0xC0) == 0x80) --keep;
  return Stem.substr(0, keep) + Type;
}

// The largest file name that Folder takes.
std::size_t MaxNameIn(const std::string& Folder) {
  const long max = pathconf(Folder.empty() ? "." : Folder.c_str(), _PC_NAME_MAX);
  return max > 0 ? static_cast<std::size_t>(max) : kMaxFileName;
}

std::string MessageOf(const std::exception& e) {
  return e.what();
}

std::string EncodedWordB(const std::string& Expected) {
  std::string bytes;
  try {
    bytes = cp::Utf8ToCp1251(Expected);
  } catch (...) {
    return {};  // not representable: nothing encodes to it
  }
  char* base64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string word = "=?Windows-1251?B?" + std::string(base64) + "?=";
  g_free(base64);
  return word;
}

std::string EncodedWordQ(const std::string& Expected) {
  gsize length = 0;
  char* latin1 = g_convert(Expected.data(), static_cast<gssize>(Expected.size()), "ISO-8859-1",
                           "UTF-8", nullptr, &length, nullptr);
  if (latin1 == nullptr) return {};
  std::string word = "=?ISO-8859-1?Q?";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (gsize i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(latin1[i]);
    if (c == ' ') {
      word += '_';
    } else if (g_ascii_isalnum(c) || std::strchr("!*+-/", c) != nullptr) {
      word += static_cast<char>(c);
    } else {
      word += '=';
      word += kHex[c >> 4];
      word += kHex[c & 0x0f];
    }
  }
  g_free(latin1);
  return word + "?=";
}

// The reason a save failed, in the words of the save error line.
std::string SaveStepText(posix::Step Step) {
  switch (Step) {
    case posix::Step::CreateTemp:
    case posix::Step::Open:
      return "Cannot create file";
    case posix::Step::Rename:
      return "Cannot rename file";
    case posix::Step::SyncFolder:
      return "Cannot sync folder";
    default:
      return "Cannot write file";
  }
}

// The header block of a message, up to its first empty line, each line ended by "\n": the same
// whether RETR or TOP n 0 gave it.
std::string HeaderBlock(std::string_view Message) {
  std::string block;
  std::size_t start = 0;
  while (start < Message.size()) {
    const std::size_t end = Message.find('\n', start);
    std::string_view line =
        Message.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    block.append(line);
    block += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return block;
}

class TPop3MailGateway : public IMailGateway {
 public:
  explicit TPop3MailGateway(std::unique_ptr<TPop3Gateway> Gateway) : gateway_(std::move(Gateway)) {}
  // The package thread goes on the same whether mail came or not; the queue finds what was saved.
  void Receive() override { (void)gateway_->Receive(); }

 private:
  std::unique_ptr<TPop3Gateway> gateway_;
};

}  // namespace

TPop3Gateway::TPop3Gateway(std::string ImportFolder) : ImportFolder(std::move(ImportFolder)) {}

bool TPop3Gateway::SubjectMatches(const std::string& Subject, const std::string& Expected) {
  if (Subject == Expected) return true;
  if (Subject.find("Windows-1251") != std::string::npos) {
    const std::string encoded = EncodedWordB(Expected);
    return !encoded.empty() && Subject == encoded;
  }
  if (Subject.find("ISO-8859-1") != std::string::npos) {
    const std::string encoded = EncodedWordQ(Expected);
    return !encoded.empty() && Subject == encoded;
  }
  return false;
}

std::string TPop3Gateway::SafeFileName(const std::string& Name, std::size_t MaxLength) {
  // Mailers of either system may send a full path; only its last component is the file's name.
  const std::size_t cut = Name.find_last_of("/\\");
  std::string name = Trim(cut == std::string::npos ? Name : Name.substr(cut + 1));
  // Within the name a control character (a NUL of an encoded name among them) stands for a
  // character that the file name cannot hold; the file type after it is kept.
  std::replace_if(name.begin(), name.end(), IsControl, '_');
  if (name.find_first_not_of('.') == std::string::npos) name = kFallbackName;  // "", ".", ".."
  const auto [stem, type] = SplitType(name);
  return Fit(stem, type, MaxLength);
}

std::string TPop3Gateway::NumberedName(const std::string& Name, int Number, std::size_t MaxLength) {
  const auto [stem, type] = SplitType(Name);
  return Fit(stem, "_" + std::to_string(Number) + type, MaxLength);
}

bool TPop3Gateway::IsPackageName(const std::string& Name) {
  const std::string_view prefix = kPackagePrefix;
  constexpr std::string_view type = ".zip";
  return Name.size() >= prefix.size() + type.size() &&
         g_ascii_strncasecmp(Name.c_str(), prefix.data(), prefix.size()) == 0 &&
         g_ascii_strcasecmp(Name.c_str() + Name.size() - type.size(), type.data()) == 0;
}

std::string TPop3Gateway::NameForUnnamed(const std::string& Subject, const std::string& ContentType,
                                         int Number, bool FirstUnnamed) {
  if (FirstUnnamed) {
    std::size_t start = 0;
    while (start < Subject.size()) {
      const std::size_t end = std::min(Subject.find_first_of(" \t", start), Subject.size());
      std::string word = Subject.substr(start, end - start);
      start = end + 1;
      if (word.size() <= kPackagePrefix.size() ||
          g_ascii_strncasecmp(word.c_str(), kPackagePrefix.data(), kPackagePrefix.size()) != 0) {
        continue;
      }
      if (!IsPackageName(word)) word += ".zip";
      return SafeFileName(word);
    }
  }
  const bool zip = ContentType == "application/zip" || ContentType == "application/x-zip" ||
                   ContentType == "application/x-zip-compressed";
  return "attachment_" + std::to_string(Number) + (zip ? ".zip" : "");
}

std::string TPop3Gateway::FreeName(const std::string& Folder, const std::string& Safe,
                                   const std::set<std::string>& Used, std::size_t Max) const {
  const bool import = Folder == ImportFolder;
  auto taken = [&](const std::string& name) {
    if (Used.count(Folder + name) != 0) return true;
    // The folders that the package queue makes in the import folder, also before they exist.
    if (import &&
        (name == kBackFolder || name == kTempFolder || name.rfind(kExtractionPrefix, 0) == 0)) {
      return true;
    }
    // Nothing there is replaced: a waiting package, a folder, a file kept in "Back".
    struct stat st {};
    return lstat((Folder + name).c_str(), &st) == 0;
  };
  std::string name = Safe;
  for (int n = 2; taken(name); ++n) name = NumberedName(Safe, n, Max);
  return name;
}

bool TPop3Gateway::StopAsked() const {
  return Stopped && Stopped();
}

bool TPop3Gateway::Receive() noexcept {
  try {
    return ReceiveMail();
  } catch (const pop3::Stopped& e) {
    Log("POP3: mail check stopped (" + MessageOf(e) + ")", true);
  } catch (const std::exception& e) {
    LogError("ERROR on MailRead (" + MessageOf(e) + ")");
  } catch (...) {
    LogError("ERROR on MailRead (Unknown error)");
  }
  return false;
}

TIntakeLedger* TPop3Gateway::Ledger() {
  if (!ledger_) ledger_ = std::make_unique<TLedgerHolder>(StateFolder, ImportFolder);
  std::vector<std::string> notes;
  try {
    TIntakeLedger& ledger = ledger_->Get(notes);
    for (const std::string& line : notes) Log(line, true);
    ledgerTrouble_.Clear();
    return &ledger;
  } catch (const std::exception& e) {
    for (const std::string& line : notes) Log(line, true);
    // Without knowing what was saved before, no mail may be taken: it could be saved twice, or
    // deleted unread. The ledger is never reset here; intake resumes once it can be used.
    const std::string line = ledgerTrouble_.Line(
        "POP3: mail intake stopped: the intake ledger cannot be used: " + MessageOf(e),
        std::chrono::steady_clock::now());
    if (!line.empty()) LogError(line);
  }
  return nullptr;
}

bool TPop3Gateway::ReceiveMail() {
  if (Host.empty()) throw EMailError("Host pop3 is not set");
  if (Username.empty()) throw EMailError("Username is not set");
  if (Password.empty()) throw EMailError("Password is not set");
  TIntakeLedger* const ledger = Ledger();
  if (ledger == nullptr) return false;
  // A save cut short within this run (the ledger failed midway) is undone before anything is
  // fetched again.
  for (const std::string& line : RecoverCutSaves(*ledger, ImportFolder)) Log(line, true);

  pop3::Client client({Host, Port, Username, Password, Bounds}, Stopped, StopToken);
  try {
    client.Connect();
  } catch (const pop3::Stopped&) {
    throw;
  } catch (const std::exception& e) {
    LogError("Error POP3: Unsuccessful connecting to server. Error: \"" + MessageOf(e) + "\"");
    client.Disconnect();
    throw;
  }

  TCheck check(client, *ledger);
  try {
    int count = client.Stat();
    if (count > 0) Log("Count of letters: " + std::to_string(count), true);
    check.listing = ListMessages(client, count);

    // Mails saved before that the server offers again (by unique id): their identity is confirmed
    // and they are deleted after the others, since a refusal ends the session.
    std::vector<const pop3::Listed*> known;
    for (const pop3::Listed& listed : check.listing.Messages) {
      const int i = listed.Number;  // the number that the log names
      if (StopAsked()) {
        Log("POP3: mail check stopped at letter # " + std::to_string(i) +
                "; the other letters wait for the next check",
            true);
        break;
      }
      Log(std::string(42, '-'), false);
      if (check.listing.ById && !ledger->SavedWithId(listed.Id).empty()) {
        known.push_back(&listed);
        continue;
      }
      // A command that fails ends the session. A new one numbers the messages anew; without
      // unique ids the messages of a new session cannot be told apart: the rest wait for the
      // next check.
      if (!client.Connected()) {
        if (!check.listing.ById) {
          LogError(
              "POP3: the server gives no unique ids; the other letters wait for the next check");
          break;
        }
        Reconnect(check);
      }
      const int number = NumberNow(check, listed);
      if (number == 0) {
        Log("Letter # " + std::to_string(i) + " is no longer on the server", true);
        continue;
      }
      Take(check, listed, number);
    }

    for (const auto& [number, id] : check.knownByNumber) {
      if (StopAsked() || !client.Connected()) break;
      Delete(check, number, id, std::to_string(number), number, true);
    }
    for (const pop3::Listed* listed : known) {
      if (StopAsked()) break;
      if (!client.Connected()) Reconnect(check);
      const int number = NumberNow(check, *listed);
      if (number == 0) continue;
      ConfirmAndDelete(check, *listed, number);
    }

    EndSession(check);
    if (!check.lost.empty() && check.listing.ById && !StopAsked()) RedeleteLost(check);
    if (check.received > 0) Log("Total received " + std::to_string(check.received) + ".", true);
  } catch (const pop3::Stopped& e) {
    // The session is abandoned without QUIT: its deletions do not take effect.
    std::string line = "POP3: mail check stopped (" + MessageOf(e) + ")";
    const std::size_t marked = check.marks.size() + check.lost.size();
    if (marked > 0) {
      line += "; " + std::to_string(marked) +
              " letters saved stay on the server and are only deleted at a later check";
    }
    Log(line, true);
    Prune(*ledger);
    return false;
  } catch (const std::exception& e) {
    Log("Error POP3: \"" + MessageOf(e) + "\"", true);
    // The session is ended normally when it is still open, so that its deletions take effect.
    try {
      EndSession(check);
    } catch (...) {
    }
    Prune(*ledger);
    throw;
  }
  Prune(*ledger);
  return check.received > 0;
}

int TPop3Gateway::NumberNow(const TCheck& Check, const pop3::Listed& Listed) const {
  if (!Check.reconnected) return Listed.Number;
  const auto found = Check.renumbered.find(Listed.Id);
  return found == Check.renumbered.end() ? 0 : found->second;
}

void TPop3Gateway::Reconnect(TCheck& Check) {
  // The session ended without the server's answer to QUIT: its deletions may not be done.
  Check.lost.insert(Check.lost.end(), Check.marks.begin(), Check.marks.end());
  Check.marks.clear();
  Check.client.Connect();
  Check.renumbered.clear();
  for (const pop3::Listed& now : Check.client.UniqueIds()) Check.renumbered[now.Id] = now.Number;
  Check.reconnected = true;
}

void TPop3Gateway::EndSession(TCheck& Check) {
  if (Check.client.Connected()) Check.client.Disconnect();  // QUIT: the marked deletions are done
  if (Check.client.QuitAnswered()) {
    Check.ledger.MarkDeleted(Check.marks);
  } else {
    Check.lost.insert(Check.lost.end(), Check.marks.begin(), Check.marks.end());
  }
  Check.marks.clear();
}

void TPop3Gateway::Take(TCheck& Check, const pop3::Listed& Listed, int Number) {
  const int i = Listed.Number;
  pop3::Client& client = Check.client;
  TIntakeLedger& ledger = Check.ledger;
  std::string raw;
  try {
    raw = client.Retrieve(Number);
  } catch (const pop3::Error& e) {
    LogError(MessageOf(e) + "email #" + std::to_string(i));
    return;
  }
  const std::string digest = DigestOf(raw);
  if (!Check.listing.ById) {
    // Without unique ids a message is known by its whole content, read in this session: a mail
    // saved before is only deleted.
    if (const std::optional<TMailRecord> saved = ledger.SavedWithDigest(digest)) {
      ledger.Seen(saved->Id);
      // Deleted after the others, in this session, since a refusal ends it.
      Check.knownByNumber.push_back({Number, saved->Id});
      return;
    }
  }
  const std::string headers = DigestOf(HeaderBlock(raw));
  const std::uint64_t size = Check.listing.ById ? Listed.Size : raw.size();
  const mail::ReceivedMessage message(raw);
  raw.clear();
  const std::string subject = Trim(message.Subject());
  Log("Subject of letter # " + std::to_string(i) + " : \"" + subject + "\"", true);
  if (!SubjectMatches(subject, MailSubject)) return;

  Log("This letter contain export data from OC", true);
  if (!ImportFolder.empty()) {
    // One level only, as a missing parent means a wrong setting.
    mkdir(std::string(ImportFolder, 0, ImportFolder.size() - 1).c_str(), 0755);
  }
  Log(std::string(25, '-'), true);
  Log("  POP3: Letter received :", true);
  Log("  From:   " + message.FromAddress() + " <" + message.FromName() + ">", true);

  // Recorded before a file is written: a save cut short is undone at the next start, and the
  // mail fetched again.
  std::int64_t id = 0;
  try {
    id = ledger.BeginFetch(Check.listing.ById ? Listed.Id : std::string(), size, headers, digest);
  } catch (const std::exception& e) {
    throw std::runtime_error("letter # " + std::to_string(i) +
                             " is left on the server: the intake ledger cannot be written (" +
                             MessageOf(e) + ")");
  }
  const std::size_t attachments = message.AttachmentCount();
  const std::size_t stored = SaveAttachments(message, subject, ledger, id);

  bool deleted = false;
  if (stored == attachments && client.Connected()) {
    deleted = Delete(Check, Number, id, {}, i, false);
  }
  if (attachments > 0 && stored < attachments) {
    Log("    POP3: Saved " + std::to_string(stored) + " of " + std::to_string(attachments) +
            " message attachments. Not saved files keeped on mail server.",
        true);
  } else if (!deleted) {
    Log("    POP3: Letter kept on mail server; it is deleted at the next check.", true);
  } else if (attachments > 0) {
    Log("    POP3: Letter was deleted from server. Attachment saved.", true);
  } else {
    Log("    POP3: Letter without attachment was deleted.", true);
  }
  ++Check.received;
}

bool TPop3Gateway::Delete(TCheck& Check, int Number, std::int64_t Id, const std::string& Line,
                          int Logged, bool Repeated) {
  try {
    Check.client.Delete(Number);
    Check.marks.push_back(Id);
    if (Repeated) Log("Repeated remove UIN:" + Line, true);
    return true;
  } catch (const pop3::Error& e) {
    if (Repeated) {
      Log("Letter # " + std::to_string(Logged) +
              " was saved before; still not deleted: " + MessageOf(e),
          false);
    } else {
      LogError("POP3: the server did not delete letter # " + std::to_string(Logged) + " (" +
               MessageOf(e) + "); it is not taken again, only deleted again at each check");
    }
    return false;
  }
}

std::optional<TMailRecord> TPop3Gateway::Identify(TCheck& Check, const pop3::Listed& Listed,
                                                  int Number) {
  const std::vector<TMailRecord> saved = Check.ledger.SavedWithId(Listed.Id);
  if (saved.empty()) return std::nullopt;
  std::string headers, digest;
  if (!Check.noTop) {
    try {
      headers = DigestOf(HeaderBlock(Check.client.Headers(Number)));
    } catch (const pop3::Error& e) {
      // A server without TOP (RFC 1939 makes it optional): the messages are read whole instead.
      Log("POP3: the header block of letter # " + std::to_string(Listed.Number) +
              " cannot be read (" + MessageOf(e) + "); letters saved before are read whole",
          true);
      Check.noTop = true;
      throw;
    }
  } else {
    digest = DigestOf(Check.client.Retrieve(Number));
  }
  for (const TMailRecord& r : saved) {
    if ((!headers.empty() && r.Headers == headers && r.Size == Listed.Size) ||
        (!digest.empty() && r.Digest == digest)) {
      return r;
    }
  }
  return std::nullopt;
}

void TPop3Gateway::ConfirmAndDelete(TCheck& Check, const pop3::Listed& Listed, int Number) {
  const int i = Listed.Number;
  std::optional<TMailRecord> saved;
  try {
    saved = Identify(Check, Listed, Number);
  } catch (const pop3::Error& e) {
    LogError(MessageOf(e) + "email #" + std::to_string(i));
    return;
  }
  if (!saved) {
    // An id given again to a new message, or a record taken over without the message's content:
    // the message is taken as a new one.
    Log("Letter # " + std::to_string(i) + " has the unique id " + Listed.Id +
            " of a letter saved before, but not its content: it is fetched",
        true);
    if (!Check.client.Connected()) Reconnect(Check);
    const int number = NumberNow(Check, Listed);
    if (number != 0) Take(Check, Listed, number);
    return;
  }
  Check.ledger.Seen(saved->Id);
  Delete(Check, Number, saved->Id, std::to_string(Number) + " " + Listed.Id, i, true);
}

void TPop3Gateway::RedeleteLost(TCheck& Check) {
  // The deletions of sessions that ended without the server's answer to QUIT: found again in a
  // new session by unique id, and deleted once their identity is confirmed there.
  std::set<std::int64_t> lost(Check.lost.begin(), Check.lost.end());
  Check.lost.clear();
  try {
    Check.client.Connect();
    Check.reconnected = false;
    const int count = Check.client.Stat();
    if (count == 0) return;
    std::vector<pop3::Listed> listing = Check.client.UniqueIds();
    const std::map<int, std::uint64_t> sizes = Check.client.Sizes();
    for (pop3::Listed& listed : listing) {
      if (!Check.client.Connected()) break;
      const auto size = sizes.find(listed.Number);
      listed.Size = size == sizes.end() ? 0 : size->second;
      std::optional<TMailRecord> saved;
      try {
        saved = Identify(Check, listed, listed.Number);
      } catch (const pop3::Error& e) {
        LogError(MessageOf(e));
        break;
      }
      if (!saved || lost.count(saved->Id) == 0) continue;
      Delete(Check, listed.Number, saved->Id, std::to_string(listed.Number) + " " + listed.Id,
             listed.Number, true);
    }
    EndSession(Check);
  } catch (const pop3::Stopped&) {
    throw;
  } catch (const pop3::Error& e) {
    LogError(MessageOf(e));
  }
}

void TPop3Gateway::Prune(TIntakeLedger& Ledger) {
  try {
    Ledger.Prune();
  } catch (const std::exception& e) {
    LogError("POP3: the intake ledger cannot be pruned: " + MessageOf(e));
  }
}

TPop3Gateway::TListing TPop3Gateway::ListMessages(pop3::Client& Client, int& Count) {
  TListing listing;
  if (Count <= 0) return listing;
  try {
    listing.Messages = Client.UniqueIds();
    // An id alone may be given to a new message once the old one has gone: with its size it tells
    // a message saved before from a new one.
    const std::map<int, std::uint64_t> sizes = Client.Sizes();
    for (pop3::Listed& listed : listing.Messages) {
      const auto size = sizes.find(listed.Number);
      if (size == sizes.end()) throw pop3::Error("LIST gives no size of message " + listed.Id);
      listed.Size = size->second;
    }
    listing.ById = true;
  } catch (const pop3::Error& e) {
    listing.Messages.clear();
    // RFC 1939 makes UIDL optional: without it the messages are taken by number, in one session.
    if (!toldNoIds_) {
      Log("POP3: the server gives no unique ids (" + MessageOf(e) +
              "); the letters are taken by number",
          true);
      toldNoIds_ = true;
    }
    if (!Client.Connected()) {
      Client.Connect();
      Count = Client.Stat();  // the mailbox may have changed between the sessions
    }
  }
  if (!listing.ById) {
    for (int i = 1; i <= Count; ++i) listing.Messages.push_back({i, {}});
  }
  return listing;
}

std::size_t TPop3Gateway::SaveAttachments(const mail::ReceivedMessage& Message,
                                          const std::string& Subject, TIntakeLedger& Ledger,
                                          std::int64_t Id) {
  const std::string back = ImportFolder + kBackFolder + "/";
  std::set<std::string> used;  // two attachments of one message never share a file
  struct Written {
    std::unique_ptr<posix::TempFile> file;
    std::string path;
  };
  std::vector<Written> written;
  bool firstUnnamed = true;
  // Every part is written whole under a temporary name that the package queue does not take...
  for (std::size_t k = 0; k < Message.AttachmentCount(); ++k) {
    const std::string& given = Message.AttachmentName(k);
    try {
      const std::size_t max = MaxNameIn(ImportFolder);
      std::string safe;
      if (given.empty()) {
        safe = SafeFileName(NameForUnnamed(Subject, Message.AttachmentType(k),
                                           static_cast<int>(k) + 1, firstUnnamed),
                            max);
        firstUnnamed = false;
        Log("    Attachment # " + std::to_string(k + 1) + " (" + Message.AttachmentType(k) +
                ") has no name: saved as \"" + safe + "\"",
            true);
      } else {
        safe = SafeFileName(given, max);
      }
      const bool package = IsPackageName(safe);
      if (!package) {
        Log("    Attachment \"" + (given.empty() ? safe : given) + "\" is not a package: kept in " +
                kBackFolder,
            true);
        mkdir(back.substr(0, back.size() - 1).c_str(), 0755);  // one level, as the queue does
      }
      const std::string folder = package ? ImportFolder : back;
      const std::string name = FreeName(folder, safe, used, max);
      used.insert(folder + name);
      if (!given.empty() && name != given)
        Log("    Attachment \"" + given + "\" saved as \"" + name + "\"", true);
      Written w{std::make_unique<posix::TempFile>(folder + kPartTempPrefix), folder + name};
      try {
        Message.WriteAttachment(k, w.file->Fd());
      } catch (const posix::FileError& e) {
        throw std::system_error(e.code(), SaveStepText(e.step()));
      }
      Log("    File written: " + w.file->Path(), false);
      written.push_back(std::move(w));
    } catch (const std::exception& e) {
      Log("    Error while saving included file \"" + given + "\": " + MessageOf(e), true);
    } catch (...) {
      Log("    Error while saving included file \"" + given + "\": unknown error", true);
    }
  }
  if (written.size() < Message.AttachmentCount()) {
    // Taken whole at a later check, or not at all: nothing of it stays.
    const std::size_t stored = written.size();
    written.clear();
    Ledger.Drop(Id);
    return stored;
  }
  // ...its place and content are recorded before any is renamed there...
  std::vector<TMailPart> parts;
  for (const Written& w : written)
    parts.push_back({w.file->Path(), w.path, FileDigest(w.file->Path())});
  Ledger.PlanParts(Id, parts);
  // ...then each is made durable and put in place, never over anything...
  std::size_t placed = 0;
  try {
    for (; placed < written.size(); ++placed) {
      try {
        written[placed].file->CommitNew(written[placed].path);
      } catch (const posix::FileError& e) {
        throw std::system_error(e.code(), SaveStepText(e.step()));
      }
      Log("    File placed: " + written[placed].path, false);
    }
    // ...and only then is the mail saved, and may be deleted on the server.
    Ledger.MarkSaved(Id);
  } catch (const std::exception& e) {
    const std::string failed = placed < written.size() ? written[placed].path : std::string();
    for (std::size_t j = 0; j < placed; ++j) posix::DiscardFile(written[j].path);
    written.clear();
    Log(failed.empty() ? "    Error while saving the letter: " + MessageOf(e)
                       : "    Error while saving included file \"" + failed + "\": " + MessageOf(e),
        true);
    Ledger.Drop(Id);
    return 0;
  }
  for (const Written& w : written) Log("    File formed: " + w.path, true);
  return written.size();
}

std::unique_ptr<IMailGateway> MakePop3Gateway(const std::string& ImportFolder,
                                              const TLogEvent& OnLog,
                                              const TMailGatewaySettings& Settings) {
  auto gateway = std::make_unique<TPop3Gateway>(ImportFolder);
  gateway->OnLog = OnLog;
  gateway->Host = Settings.Host;
  gateway->Port = Settings.Port;
  gateway->Username = Settings.Username;
  gateway->Password = Settings.Password;
  gateway->MailSubject = Settings.Subject;
  gateway->Stopped = Settings.Stopped;
  gateway->StopToken = Settings.StopToken;
  gateway->StateFolder = Settings.StateFolder;
  return std::make_unique<TPop3MailGateway>(std::move(gateway));
}

}  // namespace zelk
