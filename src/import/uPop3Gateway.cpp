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

// The digest of a whole message: what tells a message apart where the server gives no unique id.
std::string Sha256(const std::string& Bytes) {
  gchar* hex = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(Bytes.data()), Bytes.size());
  std::string digest(hex);
  g_free(hex);
  return digest;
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

bool IsSaved(const std::vector<std::string>& Saved, const std::string& Line) {
  const std::string id = pop3::UniqueIdOf(Line);
  return std::any_of(Saved.begin(), Saved.end(),
                     [&](const std::string& s) { return pop3::UniqueIdOf(s) == id; });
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

std::string TPop3Gateway::SaveAttachment(const mail::ReceivedMessage& Message, std::size_t Index,
                                         const std::string& Folder, const std::string& Name) const {
  const std::string path = Folder + Name;
  // Written beside its target under a name that the package queue does not take, and renamed
  // into place only when whole and synced: a package appears whole or not at all.
  try {
    posix::TempFile file(Folder + ".pop3-");
    Message.WriteAttachment(Index, file.Fd());
    file.Commit(path);
  } catch (const posix::FileError& e) {
    throw std::system_error(e.code(), SaveStepText(e.step()));
  }
  return path;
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

TSavedMails& TPop3Gateway::SavedMails() {
  if (!savedMails_) {
    savedMails_ = std::make_unique<TSavedMails>(
        StateFolder.empty() ? std::string() : StateFolder + kSavedMailsFile);
  }
  return *savedMails_;
}

bool TPop3Gateway::ReceiveMail() {
  if (Host.empty()) throw EMailError("Host pop3 is not set");
  if (Username.empty()) throw EMailError("Username is not set");
  if (Password.empty()) throw EMailError("Password is not set");
  // Without knowing which mails were saved before, none may be taken: it could be saved twice.
  TSavedMails& memory = SavedMails();
  memory.Load();

  pop3::Client client({Host, Port, Username, Password, Bounds}, Stopped);
  try {
    client.Connect();
  } catch (const pop3::Stopped&) {
    throw;
  } catch (const std::exception& e) {
    LogError("Error POP3: Unsuccessful connecting to server. Error: \"" + MessageOf(e) + "\"");
    client.Disconnect();
    throw;
  }

  bool result = false;
  bool retry = false;
  int received = 0;
  std::vector<std::string> saved;  // unique-id lines of the messages saved and marked for deletion
  int marked = 0;                  // messages marked for deletion in this check
  // Messages saved before that the server still offers: deleted again after the others, since a
  // refusal ends the session.
  struct Known {
    int logged = 0;  // the number that the log names
    const pop3::Listed* listed = nullptr;
  };
  std::vector<Known> known;
  try {
    int count = client.Stat();
    if (count > 0) Log("Count of letters: " + std::to_string(count), true);
    const TListing listing = ListMessages(client, count);

    // The message numbers of the session in use: those of the listing until a session is lost,
    // then those of the new session, found by unique id.
    std::map<std::string, int> renumbered;
    bool reconnected = false;
    const auto numberNow = [&](const pop3::Listed& listed) {
      if (!reconnected) return listed.Number;
      const auto found = renumbered.find(listed.Id);
      return found == renumbered.end() ? 0 : found->second;
    };
    const auto reconnect = [&] {
      client.Connect();
      retry = true;
      renumbered.clear();
      for (const pop3::Listed& now : client.UniqueIds()) renumbered[now.Id] = now.Number;
      reconnected = true;
    };
    std::deque<pop3::Listed> numbered;  // the messages known by their digest, by number
    for (const pop3::Listed& listed : listing.Messages) {
      const int i = listed.Number;  // the number that the log names
      if (StopAsked()) {
        Log("POP3: mail check stopped at letter # " + std::to_string(i) +
                "; the other letters wait for the next check",
            true);
        break;
      }
      Log(std::string(42, '-'), false);
      const std::string idKey = listing.ById ? TSavedMails::KeyOf(listed.Id, listed.Size) : "";
      if (listing.ById && memory.Knows(idKey)) {
        known.push_back({i, &listed});
        continue;
      }
      // A command that fails ends the session. A new one numbers the messages anew, without those
      // deleted when the old one ended; had it been lost without QUIT, its deletions would be lost
      // with it: they are repeated at the end. Without unique ids the messages of a new session
      // cannot be told apart: the rest wait for the next check.
      if (!client.Connected()) {
        if (!listing.ById) {
          LogError(
              "POP3: the server gives no unique ids; the other letters wait for the next check");
          break;
        }
        reconnect();
      }
      const int number = numberNow(listed);
      if (number == 0) {
        Log("Letter # " + std::to_string(i) + " is no longer on the server", true);
        continue;
      }

      std::string raw;
      try {
        raw = client.Retrieve(number);
      } catch (const pop3::Error& e) {
        LogError(MessageOf(e) + "email #" + std::to_string(i));
        retry = true;
        continue;
      }
      const std::string key = listing.ById ? idKey : TSavedMails::KeyOfDigest(Sha256(raw));
      if (!listing.ById && memory.Knows(key)) {
        numbered.push_back({number, {}, 0});
        known.push_back({i, &numbered.back()});
        continue;
      }
      const mail::ReceivedMessage message(raw);
      raw.clear();
      const std::string subject = Trim(message.Subject());
      Log("Subject of letter # " + std::to_string(i) + " : \"" + subject + "\"", true);
      if (!SubjectMatches(subject, MailSubject)) continue;

      Log("This letter contain export data from OC", true);
      if (!ImportFolder.empty()) {
        // One level only, as a missing parent means a wrong setting.
        mkdir(std::string(ImportFolder, 0, ImportFolder.size() - 1).c_str(), 0755);
      }
      Log(std::string(25, '-'), true);
      Log("  POP3: Letter received :", true);
      Log("  From:   " + message.FromAddress() + " <" + message.FromName() + ">", true);

      // Remembered before a file is written: a crash after the first file must not lead to a
      // second copy of it at the next start.
      try {
        memory.Remember(key);
      } catch (const std::exception& e) {
        LogError("POP3: letter # " + std::to_string(i) +
                 " is left on the server: the saved mails cannot be remembered (" + MessageOf(e) +
                 ")");
        continue;
      }
      std::vector<std::string> paths = SaveAttachments(message, subject);
      const std::size_t stored = paths.size();
      const std::size_t attachments = message.AttachmentCount();
      if (stored < attachments) {
        // Taken whole at a later check, or not at all: what was saved goes again.
        for (const std::string& path : paths) ::unlink(path.c_str());
        try {
          memory.Forget(key);
        } catch (const std::exception& e) {
          LogError("POP3: letter # " + std::to_string(i) +
                   " cannot be forgotten as saved: " + MessageOf(e));
        }
      }

      bool deleted = false;
      if (stored == attachments && client.Connected()) {
        try {
          client.Delete(number);
          if (listing.ById) saved.push_back(std::to_string(number) + " " + listed.Id);
          ++marked;
          deleted = true;
        } catch (const pop3::Error& e) {
          LogError("POP3: the server did not delete letter # " + std::to_string(i) + " (" +
                   MessageOf(e) + "); it is not taken again, only deleted again at each check");
          retry = true;
        }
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
      ++received;
    }

    // The messages saved before: only their deletion is tried again. A refusal ends the session;
    // the rest wait for the next check.
    for (const Known& k : known) {
      if (StopAsked()) break;
      if (!client.Connected()) {
        if (!listing.ById) break;
        reconnect();
      }
      const int number = numberNow(*k.listed);
      if (number == 0) continue;
      const std::string line =
          listing.ById ? std::to_string(number) + " " + k.listed->Id : std::to_string(number);
      try {
        client.Delete(number);
        if (listing.ById) saved.push_back(line);
        ++marked;
        Log("Repeated remove UIN:" + line, true);
      } catch (const pop3::Error& e) {
        Log("Letter # " + std::to_string(k.logged) +
                " was saved before; still not deleted: " + MessageOf(e),
            false);
        retry = true;
      }
    }

    if (retry && !saved.empty() && !StopAsked()) RedeleteSaved(saved, client);
    if (received > 0) {
      Log("Total received " + std::to_string(received) + ".", true);
      result = true;
    }
    client.Disconnect();  // QUIT: the server removes the messages marked for deletion
  } catch (const pop3::Stopped& e) {
    // The session is abandoned without QUIT: its deletions do not take effect.
    std::string line = "POP3: mail check stopped (" + MessageOf(e) + ")";
    if (marked > 0) {
      line += "; " + std::to_string(marked) +
              " letters saved stay on the server and are only deleted at a later check";
    }
    Log(line, true);
    EndCheck(memory);
    return result;
  } catch (const std::exception& e) {
    Log("Error POP3: \"" + MessageOf(e) + "\"", true);
    EndCheck(memory);
    throw;  // the client ends the session on its way out, so the marked deletions take effect
  }
  EndCheck(memory);
  return result;
}

void TPop3Gateway::EndCheck(TSavedMails& Memory) {
  try {
    Memory.EndCheck();
  } catch (const std::exception& e) {
    LogError("POP3: the saved mails cannot be written: " + MessageOf(e));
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

std::vector<std::string> TPop3Gateway::SaveAttachments(const mail::ReceivedMessage& Message,
                                                       const std::string& Subject) {
  const std::string back = ImportFolder + kBackFolder + "/";
  std::set<std::string> used;  // two attachments of one message never share a file
  std::vector<std::string> paths;
  bool firstUnnamed = true;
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
      const std::string path = SaveAttachment(Message, k, folder, name);
      Log("    File formed: " + path, true);
      paths.push_back(path);
    } catch (const std::exception& e) {
      Log("    Error while saving included file \"" + given + "\": " + MessageOf(e), true);
    } catch (...) {
      Log("    Error while saving included file \"" + given + "\": unknown error", true);
    }
  }
  return paths;
}

void TPop3Gateway::RedeleteSaved(const std::vector<std::string>& Saved, pop3::Client& Client) {
  try {
    // The deletions of the current session take effect now; the new session sees what is left.
    Client.Disconnect();
    Client.Connect();
    const int count = Client.Stat();
    for (int i = 1; i <= count && Client.Connected(); ++i) {
      std::string line;
      try {
        line = Client.UniqueIdLine(i);
      } catch (const pop3::Error& e) {
        LogError(MessageOf(e));
        continue;
      }
      if (!IsSaved(Saved, line)) continue;
      Log("Repeated remove UIN:" + line, true);
      try {
        Client.Delete(i);
      } catch (const pop3::Error& e) {
        LogError(MessageOf(e));
      }
    }
  } catch (...) {
  }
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
  gateway->StateFolder = Settings.StateFolder;
  return std::make_unique<TPop3MailGateway>(std::move(gateway));
}

}  // namespace zelk
