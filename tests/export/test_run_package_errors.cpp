// A package that cannot be made is an error of the run: no zip without a password, no zip left
// half written, and the section stays pending for the next run, which sends it once the cause is
// gone.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/dravexsettings.h"
#include "../support/env.h"
#include "../support/smtp_peer.h"
#include "common/uZelkArchiveUtils.h"
#include "common/uZelkCrypto.h"
#include "run_fixture.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

// A small tmpfs over a folder for the life of the object, filled to the last byte or inode.
class FullFileSystem {
 public:
  explicit FullFileSystem(const fs::path& at) : at_(at) {
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=256k,nr_inodes=64") != 0) {
      reason_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
    Fill();
  }
  ~FullFileSystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  FullFileSystem(const FullFileSystem&) = delete;
  FullFileSystem& operator=(const FullFileSystem&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Reason() const { return reason_; }
  // Frees the space again: the fillers go.
  void Free() {
    for (const auto& f : fillers_) fs::remove(f);
    fillers_.clear();
  }
  std::vector<std::string> Fillers() const {
    std::vector<std::string> names;
    for (const auto& f : fillers_) names.push_back(f.filename().string());
    return names;
  }

 private:
  // One large file takes the space, then empty files every inode left.
  void Fill() {
    const std::string chunk(4096, 'x');
    const fs::path big = at_ / "filler-0";
    {
      std::ofstream out(big, std::ios::binary);
      while (out.write(chunk.data(), chunk.size())) {
      }
    }
    fillers_.push_back(big);
    for (int i = 1;; ++i) {
      const fs::path f = at_ / ("filler-" + std::to_string(i));
      std::ofstream out(f, std::ios::binary);
      if (!out) break;
      fillers_.push_back(f);
    }
  }

  fs::path at_;
  bool mounted_ = false;
  std::string reason_;
  std::vector<fs::path> fillers_;
};

class RunPackageErrors : public ExportMailRunTest {
 protected:
  void SetUp() override {
    ExportMailRunTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The errors are journaled at the default level.
    settings_.WebExtendedLogs = false;
  }

  // An e-mail emitent with one client waiting to be sent.
  void AddPendingClient(const std::string& address) {
    const int e = AddEmitent(12, 1, 1, "", address);
    AddClient(e, 1001, 1, "Client A", true);
  }

  // The client's row in the one document of the one mail to address.
  void ExpectClientArrived(const std::string& address) {
    const auto mails = MailsTo(address);
    ASSERT_EQ(mails.size(), 1u);
    ASSERT_EQ(mails[0].attachments.size(), 1u);
    const fs::path work = dir_->path() / "unpack";
    fs::create_directories(work);
    WriteBytes(work / "p.zip", mails[0].attachments[0].bytes);
    const auto files =
        UnZipAll((work / "p.zip").string(), work.string(), XorScramble1("ZelkWebData"));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(ReadBytes(files[0]).find("<Client "), std::string::npos);
    EXPECT_EQ(Exec("SELECT export_pending FROM zelk.clients"), "0");
  }

  std::vector<std::string> Errors() const {
    std::vector<std::string> lines;
    for (const auto& l : Journal())
      if (l.rfind("   Error. Request Data: ", 0) == 0 || l.rfind("   Error. Emitent: ", 0) == 0)
        lines.push_back(l);
    return lines;
  }
};

// The outgoing-mail key is missing: no subject, so no password. Nothing is zipped or mailed, the
// journal names the setting, and the client stays pending until the key is there.
TEST_F(RunPackageErrors, MissingMailKeyMakesNoPackageAndKeepsTheSectionPending) {
  const fs::path hive = dir_->path() / "HKLM.reg";
  WriteBytes(hive,
             "Windows Registry Editor Version 5.00\n\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zelk\\DBServer]\n"
             "\"WebExtendedLogs\"=dword:00000000\n");
  {
    ScopedEnv registry("ZELK_REGISTRY", hive.string());
    // What the service reads at its start goes to the run; the fixture's settings stay for the
    // rest.
    TDravexSettings started;
    ReadSettings(1, started);
    settings_.OutMailSubjectConst = started.OutMailSubjectConst;
  }
  ASSERT_EQ(settings_.OutMailSubjectConst, "");

  const std::string address = UniqueAddress("centre");
  AddPendingClient(address);
  RunBody(false);

  const auto errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("OutMailSubjectConst"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("SOFTWARE\\Zelk\\DBServer\\SMTP\\Web"), std::string::npos) << errors[0];
  EXPECT_TRUE(FilesIn(export_).empty()) << "no zip, no document";
  EXPECT_FALSE(fs::exists(export_ / "Back"));
  EXPECT_TRUE(MailsTo(address).empty());
  EXPECT_EQ(Exec("SELECT export_pending FROM zelk.clients"), "1");

  // With the subject back, the next run sends what waited.
  settings_.OutMailSubjectConst = "ZelkWebData";
  RunBody(false);
  EXPECT_EQ(Errors().size(), 1u) << "no new error";
  ExpectClientArrived(address);
}

// The export folder is full (no byte or no inode left): the package cannot be written. The run
// says so at the default level, leaves nothing of the package behind and keeps the section
// pending; once there is room, the next run sends it.
TEST_F(RunPackageErrors, FullExportFolderKeepsTheSectionPending) {
  FullFileSystem disk(export_);
  if (!disk.Mounted()) GTEST_SKIP() << disk.Reason();
  const auto fillers = FilesIn(export_);

  const std::string address = UniqueAddress("centre");
  AddPendingClient(address);
  RunBody(false);

  const auto errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Package not made: Cannot write archive " + export_.string() +
                           "/ZelkWebExport_00012010001_"),
            std::string::npos)
      << errors[0];
  EXPECT_NE(errors[0].find(std::strerror(ENOSPC)), std::string::npos) << errors[0];
  EXPECT_EQ(FilesIn(export_), fillers) << "nothing of the package is left behind";
  EXPECT_TRUE(MailsTo(address).empty());
  EXPECT_EQ(Exec("SELECT export_pending FROM zelk.clients"), "1");

  disk.Free();
  RunBody(false);
  EXPECT_EQ(Errors().size(), 1u) << "no new error";
  ExpectClientArrived(address);
  EXPECT_TRUE(FilesIn(export_).empty());
}

// A stop while the package's mail waits on a server that never answers: the send ends at once
// with a line naming the server, the package of the run goes (its section was not committed) and
// the data stays pending for the next run.
TEST_F(ExportRunTest, StopWhileMailingLeavesNoPackageAndTheSectionPending) {
  std::atomic<bool> waiting{false};
  SmtpPeer peer([&waiting](int s, const std::function<bool()>& done) {
    waiting = true;
    Silent(s, done);
  });
  settings_.SMTPServer = "127.0.0.1";
  settings_.SMTPPort = peer.port();
  const int e = AddEmitent(12, 1, 1, "", UniqueAddress("centre"));
  AddClient(e, 1001, 1, "Client A", true);

  auto run = TMainZelkThread::Create(false, settings_);
  run->Start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!waiting && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(waiting) << "the run never reached the server";
  run->Stop();
  ASSERT_TRUE(run->WaitFor(std::chrono::seconds(30)));

  EXPECT_EQ(CountLines("ZelkMailSend: SMTP server 127.0.0.1:" + std::to_string(peer.port()) +
                       ": sending abandoned, the service is stopping"),
            1);
  EXPECT_TRUE(FilesIn(export_).empty()) << "no package of the stopped run is left";
  EXPECT_EQ(Exec("SELECT export_pending FROM zelk.clients"), "1");
}

}  // namespace
}  // namespace zelk::test
