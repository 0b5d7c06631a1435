// A mailed package and a dropped one of the same emitent and filial, through the mail intake and
// the queue together, against mailboxes of the test's own that keep the older mail after it was
// saved (a session dropped after RETR, a QUIT never answered, a DELE refused): the older package
// loads once, the newer after it, and after a restart of the service neither loads again.
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "../support/pop3peer.h"
#include "import/uPop3Gateway.h"
#include "package_fixture.h"

namespace zelk::test {
namespace {

using ::testing::ElementsAre;

// A mail as mailers write it: the zip as a bare "application/zip" part, named or not.
std::string Mail(const std::string& Zip, const std::string& Name) {
  gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(Zip.data()), Zip.size());
  const std::string encoded(base64);
  g_free(base64);
  return "From: Centre <c@oc.example>\r\nSubject: ZelkOCData\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
         "Content-Type: text/plain\r\n\r\nPackage.\r\n--b\r\nContent-Type: application/zip" +
         (Name.empty() ? std::string() : "; name=\"" + Name + "\"") +
         "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + encoded + "\r\n--b--\r\n";
}

struct MailedCase {
  const char* what;
  Pop3Peer::Behaviour behaviour;  // of the first check
};

class PackageMailedTest : public PackageTest, public ::testing::WithParamInterface<MailedCase> {
 protected:
  PackageMailedTest() { orders = {{{7, 2}, 1}}; }
};

TEST_P(PackageMailedTest, TheOlderMailedPackageNeverLoadsOverTheNewer) {
  const MailedCase& c = GetParam();
  const std::string older = PackageName(7, 2, "20241201120000000");
  const fs::path zips = ImportPath() / "zips";
  fs::create_directories(zips);
  MakeZip(zips / older, PackageEntries({{"InfoData", {"december-1.xml"}}}), setup.Password);
  Pop3Peer peer({Mail(ReadFile(zips / older), older)});
  peer.Start();
  TempDir state;
  auto start = [&] {
    auto gateway = std::make_unique<TPop3Gateway>(Import());
    gateway->OnLog = log.Target();
    gateway->MailSubject = "ZelkOCData";
    gateway->Host = "127.0.0.1";
    gateway->Port = static_cast<std::uint16_t>(peer.Port());
    gateway->Username = "centre";
    gateway->Password = "secret";
    gateway->StateFolder = state.string() + "/";
    gateway->Bounds.Response = std::chrono::seconds(2);
    auto manager = MakeManager();
    manager->KeepStateIn(state.string() + "/");
    return std::make_pair(std::move(gateway), std::move(manager));
  };

  auto [gateway, manager] = start();
  peer.SetBehaviour(c.behaviour);
  (void)gateway->Receive();
  RunPass(*manager);
  // The newer package of 2 December comes through the sharing folder.
  AddPackage(7, 2, PackageEntries({{"InfoData", {"december-2.xml"}}}), "20241202120000000");
  for (int pass = 0; pass < 2; ++pass) {
    (void)gateway->Receive();
    RunPass(*manager);
  }
  // The service starts again; the server behaves.
  peer.SetBehaviour(Pop3Peer::Behaviour{});
  for (int restart = 0; restart < 2; ++restart) {
    std::tie(gateway, manager) = start();
    (void)gateway->Receive();
    RunPass(*manager);
  }
  EXPECT_THAT(db.executed, ElementsAre("InfoData:december-1.xml", "InfoData:december-2.xml"));
  EXPECT_TRUE(peer.Messages().empty());
  if (HasFailure()) {
    for (const auto& command : peer.Commands()) std::cout << "  peer: " << command << "\n";
    for (const auto& text : log.Texts()) std::cout << "  log: " << text << "\n";
  }
}

Pop3Peer::Behaviour Dropping() {
  Pop3Peer::Behaviour b;
  b.uidl = false;
  b.dropAfterRetr = true;
  return b;
}
Pop3Peer::Behaviour SilentQuit() {
  Pop3Peer::Behaviour b;
  b.silentQuit = true;
  return b;
}
Pop3Peer::Behaviour RefusingDele() {
  Pop3Peer::Behaviour b;
  b.refuseDele = {1};
  return b;
}

INSTANTIATE_TEST_SUITE_P(Mailbox, PackageMailedTest,
                         ::testing::Values(MailedCase{"NoUidlDropsAfterRetr", Dropping()},
                                           MailedCase{"QuitNeverAnswered", SilentQuit()},
                                           MailedCase{"DeleRefused", RefusingDele()}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace zelk::test
