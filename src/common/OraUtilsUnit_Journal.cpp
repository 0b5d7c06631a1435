#include "common/OraUtilsUnit_Journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/OraUtilsUnit_Settings.h"
#include "common/uZelkCrypto.h"
#include "platform/codepage/codepage.h"
#include "platform/codepage/utf8.h"
#include "platform/codepage/visible.h"

namespace zelk {

std::string JournalFolder;
std::string JournalTitle;
LocalTime JournalDate{};
std::optional<AppendFile> JournalStream;
std::string DumpPrefix;
std::mutex JournalLock;

namespace {

namespace fs = std::filesystem;

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Text with every byte that does not belong to valid UTF-8 replaced by "?": a message that quotes
// outside input (a file name, a server's answer) must not cost the whole journal line.
std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t c = 0;
    const std::size_t len = cp::DecodeUtf8(text, 0, c);
    if (len == 0) {
      out += '?';
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, len));
      text.remove_prefix(len);
    }
  }
  return out;
}

void CreateParentFolders(const std::string& file) {
  const fs::path folder = fs::path(file).parent_path();
  if (folder.empty()) return;
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return;
  fs::create_directories(folder, ec);
  if (ec) throw std::system_error(ec, "Cannot create folder \"" + folder.string() + "\"");
}

}  // namespace

AppendFile::AppendFile(const std::string& Path) : fd_(-1), path_(Path) {
  fd_ = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd_ < 0) ThrowErrno("Cannot open file \"" + Path + "\"");
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

AppendFile::AppendFile(AppendFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

void AppendFile::Write(std::string_view Bytes) {
  while (!Bytes.empty()) {
    const ssize_t n = ::write(fd_, Bytes.data(), Bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("Cannot write file \"" + path_ + "\"");
    }
    Bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string JournalFileName(const std::string& Folder, const std::string& Title, LocalTime Day) {
  return Folder + Title + "_" + FormatDate(Day) + ".log";
}

std::string JournalLine(LocalTime At, std::string_view Text) {
  // Texts quote outside input (file names, mail headers, database messages): one call must stay
  // one line, so a line break inside a text is shown, not written.
  const std::string visible = cp::VisibleControls(Text);
  std::string bytes;
  try {
    bytes = cp::Utf8ToCp1251(visible, cp::Unmappable::Question);
  } catch (const cp::CodepageError&) {
    bytes = cp::Utf8ToCp1251(ValidUtf8(visible), cp::Unmappable::Question);
  }
  return "[" + FormatTime(At) + "] " + bytes + "\r\n";
}

void OpenJournal(int Kind) {
  std::lock_guard lock(JournalLock);
  switch (Kind) {
    case 0:
      JournalFolder = FolderOutWeb;
      JournalTitle = kJournalWebOut;
      break;
    case 1:
      JournalFolder = FolderInWeb;
      JournalTitle = kJournalWebIn;
      break;
    case 2:
      JournalFolder = FolderOCInSrvc;
      JournalTitle = kJournalOCInSrvc;
      break;
    default:
      break;
  }
  // The stored folder gets its delimiter whatever it ends in, as every release did.
  if (JournalFolder.empty())
    JournalFolder = GetModuleFolder();
  else
    JournalFolder += "/";

  JournalDate = Now();
  const std::string name = JournalFileName(JournalFolder, JournalTitle, JournalDate);
  try {
    CreateParentFolders(name);
    JournalStream.emplace(name);
    DumpPrefix = GetModuleFolder() + JournalTitle + "_";
    CreateParentFolders(DumpPrefix);
  } catch (const std::exception& e) {
    throw JournalError("Error. Creating journal file \"" + JournalTitle + "\": " + e.what());
  }
}

void DumpXmlFile(std::string_view Data) {
  AppendFile file(DumpPrefix + FormatDumpStamp(Now()) + ".xml");
  file.Write(Data);
}

void WriteJournal(std::string_view Msg, bool Write) {
  std::lock_guard lock(JournalLock);
  if (!Write) return;
  try {
    const LocalTime now = Now();
    const std::string line = JournalLine(now, Msg);
    // A new day, or a file that could not be opened before: (re)open. Before OpenJournal the
    // folder and title are empty and the file lands in the current folder as "_dd.mm.yyyy.log".
    if (DayOf(JournalDate) != DayOf(now) || !JournalStream) {
      JournalDate = now;
      const std::string name = JournalFileName(JournalFolder, JournalTitle, JournalDate);
      JournalStream.reset();
      JournalStream.emplace(name);
    }
    JournalStream->Write(line);
  } catch (...) {
    // A journal that cannot be written must not stop the run that writes it.
  }
}

}  // namespace zelk
