// The mail intake against a real POP3 server (Dovecot, scripts/servers/pop3): each test has a
// mailbox of its own, delivers messages into its Maildir and runs one check.
#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "../support/filesystem.h"
#include "base/codepage/codepage.h"
#include "import/gatewayfactory.h"
#include "import/ledger.h"
#include "import/uPop3Gateway.h"
#include "pop3_fixture.h"

namespace {

using pop3test::Attachment;
using pop3test::BuildMessage;
using pop3test::Entries;
using pop3test::GatewayRig;
using pop3test::Mailbox;
using pop3test::PackageBytes;
using pop3test::ReadFile;
using zelk::test::FileSizeLimit;

const std::string kDashes42(42, '-');
const std::string kDashes25(25, '-');

std::string Base64(const std::string& bytes) {
  char* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string result(text);
  g_free(text);
  return result;
}

class Pop3Receive : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = pop3test::ServerFromEnvironment();
    POP3_REQUIRE_SERVER(server_);
    mailbox_.emplace(*server_);
    rig_.UseMailbox(*server_, *mailbox_);
  }

  void TearDown() override {
    if (!HasFailure()) return;
    for (const auto& line : rig_.log) std::cout << "  log: " << line.text << "\n";
  }

  std::string Import(const std::string& name) const { return (rig_.importFolder / name).string(); }

  std::optional<pop3test::Pop3Server> server_;
  std::optional<Mailbox> mailbox_;
  GatewayRig rig_;
};

TEST_F(Pop3Receive, TakesOnlyTheMessageWithTheExpectedSubject) {
  const std::string zipA = PackageBytes("a"), zipB = PackageBytes("b");
  const std::string first = BuildMessage("Hello", {{"ZelkOCClientList_other.zip", zipA}});
  const std::string third = BuildMessage("Other", {});
  mailbox_->Deliver(first);
  mailbox_->Deliver(BuildMessage("ZelkOCData", {{"ZelkOCClientList_0000001_0001_a.zip", zipA},
                                                {"ZelkOCClientList_0000001_0001_b.zip", zipB}}));
  mailbox_->Deliver(third);

  EXPECT_TRUE(rig_.gateway.Receive());

  EXPECT_EQ(Entries(rig_.importFolder),
            (std::vector<std::string>{"ZelkOCClientList_0000001_0001_a.zip",
                                      "ZelkOCClientList_0000001_0001_b.zip"}));
  EXPECT_EQ(ReadFile(Import("ZelkOCClientList_0000001_0001_a.zip")), zipA);
  EXPECT_EQ(ReadFile(Import("ZelkOCClientList_0000001_0001_b.zip")), zipB);
  EXPECT_EQ(mailbox_->Messages(), (std::vector<std::string>{first, third}));

  const std::vector<std::string> expected = {
      "Count of letters: 3",
      kDashes42,
      "Subject of letter # 1 : \"Hello\"",
      kDashes42,
      "Subject of letter # 2 : \"ZelkOCData\"",
      "This letter contain export data from OC",
      kDashes25,
      "  POP3: Letter received :",
      "  From:   centre7@oc.example <Centre 7>",
      // Extended lines: each part written whole under a temporary name, then put in place.
      "    File written: " + Import(".pop3-"),
      "    File written: " + Import(".pop3-"),
      "    File placed: " + Import("ZelkOCClientList_0000001_0001_a.zip"),
      "    File placed: " + Import("ZelkOCClientList_0000001_0001_b.zip"),
      "    File formed: " + Import("ZelkOCClientList_0000001_0001_a.zip"),
      "    File formed: " + Import("ZelkOCClientList_0000001_0001_b.zip"),
      "    POP3: Letter was deleted from server. Attachment saved.",
      kDashes42,
      "Subject of letter # 3 : \"Other\"",
      "Total received 1.",
  };
  std::vector<std::string> texts = rig_.Texts();
  for (std::string& text : texts) {
    // The temporary names are random.
    if (text.rfind("    File written: ", 0) == 0) text = text.substr(0, text.rfind(".pop3-") + 6);
  }
  EXPECT_EQ(texts, expected);
  for (const auto& line : rig_.log) {
    const bool extended = line.text == kDashes42 || line.text.rfind("    File written: ", 0) == 0 ||
                          line.text.rfind("    File placed: ", 0) == 0;
    EXPECT_EQ(line.always, !extended) << line.text;
  }

  // The next check finds only the two other messages and takes nothing.
  rig_.log.clear();
  EXPECT_FALSE(rig_.gateway.Receive());
  EXPECT_FALSE(rig_.Logged("Total received 1."));
  EXPECT_EQ(mailbox_->Messages().size(), 2u);
}

TEST_F(Pop3Receive, SubjectIsTrimmedButCaseMatters) {
  const std::string padded = BuildMessage("   ZelkOCData \t", {{"ZelkOCClientList_1.zip", "x"}});
  const std::string lower = BuildMessage("zelkocdata", {{"ZelkOCClientList_2.zip", "y"}});
  mailbox_->Deliver(padded);
  mailbox_->Deliver(lower);

  EXPECT_TRUE(rig_.gateway.Receive());
  EXPECT_EQ(Entries(rig_.importFolder), std::vector<std::string>{"ZelkOCClientList_1.zip"});
  EXPECT_EQ(mailbox_->Messages(), std::vector<std::string>{lower});
  EXPECT_TRUE(rig_.Logged("Subject of letter # 1 : \"ZelkOCData\""));
  EXPECT_TRUE(rig_.Logged("Subject of letter # 2 : \"zelkocdata\""));
}

TEST_F(Pop3Receive, EncodedSubjectsMatch) {
  // A long subject setting, as a centre's mailer writes it in several ways.
  const std::string subject =
      "Пакеты данных процессингового центра для загрузки в веб-базу: клиенты и карты";
  rig_.gateway.MailSubject = subject;
  const std::string cp1251 = zelk::cp::Utf8ToCp1251(subject);
  auto split = [](const std::string& charset, const std::string& bytes, std::size_t piece) {
    std::string header;
    for (std::size_t i = 0; i < bytes.size(); i += piece) {
      if (i > 0) header += "\n ";
      header += "=?" + charset + "?B?" + Base64(bytes.substr(i, piece)) + "?=";
    }
    return header;
  };
  const std::vector<std::string> subjects = {
      "=?Windows-1251?B?" + Base64(cp1251) + "?=",
      // Words that end in padding, characters split between words, folded lines.
      split("UTF-8", subject, 10), split("utf-8", subject, 16), split("windows-1251", cp1251, 7),
      cp1251,  // bare Windows-1251 bytes, the received messages' character set
  };
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    mailbox_->Deliver(BuildMessage(
        subjects[i], {{"ZelkOCClientList_" + std::to_string(i) + ".zip", PackageBytes("e")}}));
  }
  const std::string other = BuildMessage(split("UTF-8", subject + "!", 10), {});
  mailbox_->Deliver(other);

  EXPECT_TRUE(rig_.gateway.Receive());
  EXPECT_EQ(Entries(rig_.importFolder).size(), subjects.size());
  EXPECT_EQ(mailbox_->Messages(), std::vector<std::string>{other});
  EXPECT_TRUE(rig_.Logged("Total received " + std::to_string(subjects.size()) + "."));
  EXPECT_TRUE(rig_.Logged("Subject of letter # 1 : \"" + subject + "\""));
}

TEST_F(Pop3Receive, MatchingMessageWithoutAttachmentIsDeleted) {
  mailbox_->Deliver(BuildMessage("ZelkOCData", {}));
  EXPECT_TRUE(rig_.gateway.Receive());
  EXPECT_TRUE(mailbox_->Messages().empty());
  EXPECT_TRUE(rig_.Logged("    POP3: Letter without attachment was deleted."));
  EXPECT_TRUE(rig_.Logged("Total received 1."));
  EXPECT_TRUE(Entries(rig_.importFolder).empty());
}

TEST_F(Pop3Receive, EmptyMailboxLogsNothing) {
  EXPECT_FALSE(rig_.gateway.Receive());
  EXPECT_TRUE(rig_.log.empty());
}

TEST_F(Pop3Receive, AttachmentThatCannotBeSavedKeepsTheMessage) {
  const std::string message =
      BuildMessage("ZelkOCData", {{"ZelkOCClientList_ok.zip", PackageBytes("ok")},
                                  {"ZelkOCClientList_big.zip", std::string(256 * 1024, 'b')}});
  mailbox_->Deliver(message);
  {
    const FileSizeLimit limit(64 * 1024);  // the second attachment cannot be written whole
    EXPECT_TRUE(rig_.gateway.Receive());
  }
  EXPECT_EQ(mailbox_->Messages(), std::vector<std::string>{message});
  // The line names the attachment and the reason.
  const auto texts = rig_.Texts();
  const std::string failed = "    Error while saving included file \"ZelkOCClientList_big.zip\": ";
  EXPECT_NE(std::find_if(texts.begin(), texts.end(),
                         [&](const std::string& t) { return t.rfind(failed, 0) == 0; }),
            texts.end());
  EXPECT_TRUE(rig_.Logged(
      "    POP3: Saved 1 of 2 message attachments. Not saved files keeped on mail server."));
  // Nothing of the message is left behind, not even the attachment that was saved: the message
  // is taken whole at the next check, and each of its packages is saved once.
  EXPECT_TRUE(Entries(rig_.importFolder).empty());
  EXPECT_TRUE(rig_.gateway.Receive());
  EXPECT_TRUE(mailbox_->Messages().empty());
  EXPECT_EQ(Entries(rig_.importFolder),
            (std::vector<std::string>{"ZelkOCClientList_big.zip", "ZelkOCClientList_ok.zip"}));
  EXPECT_EQ(ReadFile(Import("ZelkOCClientList_ok.zip")), PackageBytes("ok"));
}

TEST_F(Pop3Receive, OnlyPackagesGoToTheImportFolderAndNoNameTakesAFolders) {
  namespace fs = std::filesystem;
  fs::create_directories(rig_.importFolder / "Back");
  fs::create_directories(rig_.importFolder / "ZelkOCClientList_dir.zip");
  pop3test::WriteFile(rig_.importFolder / "Back" / "notes.txt", "an earlier note");
  const std::string nulName =
      "=?UTF-8?B?" + Base64(std::string("ZelkOCClientList_nul\0.zip", 25)) + "?=";
  mailbox_->Deliver(BuildMessage("ZelkOCData", {{"Back", "b"},
                                                {"Temp", "t"},
                                                {"$Temp_20241231100000000", "x"},
                                                {"notes.txt", "a new note"},
                                                {"ZelkOCClientList_dir.zip", "package"},
                                                {nulName, "nul"}}));
  EXPECT_TRUE(rig_.gateway.Receive());

  EXPECT_TRUE(mailbox_->Messages().empty());
  EXPECT_EQ(Entries(rig_.importFolder),
            (std::vector<std::string>{"Back", "ZelkOCClientList_dir.zip",
                                      "ZelkOCClientList_dir_2.zip", "ZelkOCClientList_nul_.zip"}));
  EXPECT_TRUE(fs::is_directory(rig_.importFolder / "ZelkOCClientList_dir.zip"));
  EXPECT_EQ(ReadFile(Import("ZelkOCClientList_dir_2.zip")), "package");
  EXPECT_EQ(ReadFile(Import("ZelkOCClientList_nul_.zip")), "nul");
  // What the queue would never take is kept beside the packages done, and nothing there is
  // replaced.
  EXPECT_EQ(Entries(rig_.importFolder / "Back"),
            (std::vector<std::string>{"$Temp_20241231100000000", "Back", "Temp", "notes.txt",
                                      "notes_2.txt"}));
  EXPECT_EQ(ReadFile(rig_.importFolder / "Back" / "notes.txt"), "an earlier note");
  EXPECT_EQ(ReadFile(rig_.importFolder / "Back" / "notes_2.txt"), "a new note");
  EXPECT_EQ(ReadFile(rig_.importFolder / "Back" / "Back"), "b");
  EXPECT_TRUE(rig_.Logged("    Attachment \"Temp\" is not a package: kept in Back"));
  EXPECT_TRUE(rig_.Logged("    File formed: " + Import("Back/Temp")));
  EXPECT_TRUE(rig_.Logged("    POP3: Letter was deleted from server. Attachment saved."));
}

TEST_F(Pop3Receive, HostileAttachmentNamesStayInsideTheImportFolder) {
  const auto outside = rig_.dir.path() / "outside.txt";
  pop3test::WriteFile(outside, "untouched");
  // A file of the import folder that is a link to a file outside it: neither followed nor
  // replaced (nothing in the import folder is); the attachment takes a numbered name.
  std::filesystem::create_directories(rig_.importFolder);
  std::filesystem::create_symlink(outside, rig_.importFolder / "ZelkOCClientList_link.zip");

  const std::string message =
      BuildMessage("ZelkOCData", {{"../outside.txt", "climbed"},
                                  {"C:\\Out\\ZelkOCClientList_win.zip", "windows path"},
                                  {"/tmp/../ZelkOCClientList_abs.zip", "absolute path"},
                                  {"ZelkOCClientList_link.zip", "through a link"}});
  mailbox_->Deliver(message);
  EXPECT_TRUE(rig_.gateway.Receive());

  EXPECT_EQ(ReadFile(outside), "untouched");
  EXPECT_EQ(Entries(rig_.dir.path()), (std::vector<std::string>{"Import", "outside.txt"}));
  EXPECT_EQ(ReadFile(rig_.importFolder / "Back" / "outside.txt"), "climbed");
  EXPECT_EQ(ReadFile(rig_.importFolder / "ZelkOCClientList_win.zip"), "windows path");
  EXPECT_EQ(ReadFile(rig_.importFolder / "ZelkOCClientList_abs.zip"), "absolute path");
  EXPECT_TRUE(std::filesystem::is_symlink(rig_.importFolder / "ZelkOCClientList_link.zip"));
  EXPECT_EQ(ReadFile(rig_.importFolder / "ZelkOCClientList_link_2.zip"), "through a link");
  EXPECT_TRUE(mailbox_->Messages().empty());
}

TEST_F(Pop3Receive, UnusableAttachmentNamesAreSavedUnderSafeNames) {
  const std::string longName = "ZelkOCClientList_" + std::string(400, '7') + ".zip";
  const std::string encodedBreak =
      "=?UTF-8?B?" + Base64("ZelkOCClientList_1.zip\n[00:00:00.000] forged") + "?=";
  mailbox_->Deliver(BuildMessage(
      "ZelkOCData", {{"..", "dots"},
                     {"dir/", "folder"},
                     {"", "empty"},
                     {encodedBreak, "line break"},
                     {longName, "long"},
                     {"ZelkOCClientList_1.zip[00:00:00.000] forged", "same safe name"}}));
  EXPECT_TRUE(rig_.gateway.Receive());

  // Every attachment saved, none outside the import folder, and the message taken; only the
  // package goes where the queue takes packages.
  const std::string cut = "ZelkOCClientList_" + std::string(255 - 17 - 4, '7') + ".zip";
  const std::string broken = "ZelkOCClientList_1.zip_[00:00:00.000] forged";
  const std::string joined = "ZelkOCClientList_1.zip[00:00:00.000] forged";
  EXPECT_EQ(Entries(rig_.importFolder), (std::vector<std::string>{"Back", cut}));
  EXPECT_EQ(
      Entries(rig_.importFolder / "Back"),
      (std::vector<std::string>{joined, broken, "attachment", "attachment_2", "attachment_3"}));
  EXPECT_EQ(ReadFile(Import("Back/attachment")), "dots");
  EXPECT_EQ(ReadFile(Import("Back/attachment_2")), "folder");
  EXPECT_EQ(ReadFile(Import("Back/attachment_3")), "empty");
  EXPECT_EQ(ReadFile(Import("Back/" + broken)), "line break");
  EXPECT_EQ(ReadFile(Import("Back/" + joined)), "same safe name");
  EXPECT_EQ(ReadFile(Import(cut)), "long");
  EXPECT_EQ(Entries(rig_.dir.path()), std::vector<std::string>{"Import"});
  EXPECT_TRUE(mailbox_->Messages().empty());
  EXPECT_TRUE(rig_.Logged("    Attachment \"..\" saved as \"attachment\""));
  EXPECT_TRUE(
      rig_.Logged("    Attachment \"ZelkOCClientList_1.zip\n[00:00:00.000] forged\" saved as \"" +
                  broken + "\""));
  EXPECT_TRUE(rig_.Logged("    POP3: Letter was deleted from server. Attachment saved."));
}

// A package of that name waits in the import folder (a failing one, say): it is kept, and the
// mailed one takes a numbered name, which the queue reads as the same package.
TEST_F(Pop3Receive, SavingUnderATakenNameNumbersTheFile) {
  std::filesystem::create_directories(rig_.importFolder);
  pop3test::WriteFile(rig_.importFolder / "ZelkOCClientList_1.zip", "old and longer content");
  mailbox_->Deliver(BuildMessage("ZelkOCData", {{"ZelkOCClientList_1.zip", "new"}}));
  EXPECT_TRUE(rig_.gateway.Receive());
  EXPECT_EQ(ReadFile(rig_.importFolder / "ZelkOCClientList_1.zip"), "old and longer content");
  EXPECT_EQ(ReadFile(rig_.importFolder / "ZelkOCClientList_1_2.zip"), "new");
}

TEST_F(Pop3Receive, ImportFolderThatCannotBeMadeLosesNothing) {
  // The import folder's parent is missing: it is made one level only.
  rig_.gateway.ImportFolder = (rig_.dir.path() / "missing" / "Import").string() + "/";
  const std::string message = BuildMessage("ZelkOCData", {{"ZelkOCClientList_1.zip", "zip"}});
  mailbox_->Deliver(message);
  EXPECT_TRUE(rig_.gateway.Receive());
  EXPECT_EQ(mailbox_->Messages(), std::vector<std::string>{message});
  EXPECT_TRUE(rig_.Logged(
      "    POP3: Saved 0 of 1 message attachments. Not saved files keeped on mail server."));
  EXPECT_EQ(Entries(rig_.dir.path()), std::vector<std::string>{});
}

TEST_F(Pop3Receive, WrongPasswordIsLoggedAndLosesNothing) {
  const std::string message = BuildMessage("ZelkOCData", {{"ZelkOCClientList_1.zip", "zip"}});
  mailbox_->Deliver(message);
  rig_.gateway.Password = "Wrong-Secret-" + mailbox_->Password();

  EXPECT_FALSE(rig_.gateway.Receive());
  EXPECT_EQ(mailbox_->Messages(), std::vector<std::string>{message});
  ASSERT_EQ(rig_.log.size(), 2u);
  const std::string connecting = "Error: Error POP3: Unsuccessful connecting to server. Error: \"";
  EXPECT_EQ(rig_.log[0].text.substr(0, connecting.size()), connecting) << rig_.log[0].text;
  EXPECT_EQ(rig_.log[0].text.back(), '"');
  const std::string reason =
      rig_.log[0].text.substr(connecting.size(), rig_.log[0].text.size() - connecting.size() - 1);
  EXPECT_FALSE(reason.empty());
  EXPECT_EQ(rig_.log[1].text, "Error: ERROR on MailRead (" + reason + ")");
  for (const auto& line : rig_.log) {
    EXPECT_TRUE(line.always);
    EXPECT_EQ(line.text.find(rig_.gateway.Password), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("Wrong-Secret"), std::string::npos) << line.text;
  }
  EXPECT_FALSE(std::filesystem::exists(rig_.importFolder));

  // With the right password the message is taken.
  rig_.gateway.Password = mailbox_->Password();
  EXPECT_TRUE(rig_.gateway.Receive());
  EXPECT_TRUE(mailbox_->Messages().empty());
}

TEST_F(Pop3Receive, ServerThatDoesNotAnswerIsLogged) {
  // A bound socket that does not listen: connections to its port are refused.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  rig_.gateway.Port = ntohs(address.sin_port);

  EXPECT_FALSE(rig_.gateway.Receive());
  close(fd);
  ASSERT_EQ(rig_.log.size(), 2u);
  EXPECT_EQ(
      rig_.log[0].text.rfind("Error: Error POP3: Unsuccessful connecting to server. Error: \"", 0),
      0u)
      << rig_.log[0].text;
  EXPECT_EQ(rig_.log[1].text.rfind("Error: ERROR on MailRead (", 0), 0u);
}

TEST_F(Pop3Receive, MessageThatCannotBeRetrievedStaysAndTheRestGoOn) {
  const std::string first = BuildMessage("ZelkOCData", {{"ZelkOCClientList_1.zip", "one"}});
  const std::string second = BuildMessage("ZelkOCData", {{"ZelkOCClientList_2.zip", "two"}});
  const std::string other = BuildMessage("Other", {{"ZelkOCClientList_3.zip", "other"}});
  const std::string fourth = BuildMessage("ZelkOCData", {{"ZelkOCClientList_4.zip", "four"}});
  for (const auto& m : {first, second, other, fourth}) mailbox_->Deliver(m);
  // The second message vanishes from the server between the listing and its retrieval: the
  // server refuses it, and the session ends (deleting the first message). The new session numbers
  // the rest anew: "Other" is 1 there, the fourth 2.
  rig_.onLine = [&](const std::string& text) {
    if (text == "Count of letters: 4") std::filesystem::remove(mailbox_->Files()[1]);
  };

  EXPECT_TRUE(rig_.gateway.Receive());
  rig_.onLine = nullptr;
  const auto texts = rig_.Texts();
  const auto failed = std::find_if(texts.begin(), texts.end(), [](const std::string& t) {
    return t.size() > 8 && t.substr(t.size() - 8) == "email #2";
  });
  ASSERT_NE(failed, texts.end());
  // "Error: " + the server's text + the message's number.
  EXPECT_EQ(failed->rfind("Error: ", 0), 0u);
  EXPECT_GT(failed->size(), std::string("Error: email #2").size()) << *failed;
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& t) { return t.rfind("Error", 0) == 0; }),
            1);

  // Within the same check: the other subject stays, the fourth is taken under its new number.
  EXPECT_EQ(ReadFile(rig_.importFolder / "ZelkOCClientList_1.zip"), "one");
  EXPECT_FALSE(std::filesystem::exists(rig_.importFolder / "ZelkOCClientList_2.zip"));
  EXPECT_FALSE(std::filesystem::exists(rig_.importFolder / "ZelkOCClientList_3.zip"));
  EXPECT_EQ(ReadFile(rig_.importFolder / "ZelkOCClientList_4.zip"), "four");
  EXPECT_TRUE(rig_.Logged("Subject of letter # 3 : \"Other\""));
  EXPECT_TRUE(rig_.Logged("Subject of letter # 4 : \"ZelkOCData\""));
  EXPECT_TRUE(rig_.Logged("Total received 2."));
  EXPECT_EQ(mailbox_->Messages(), std::vector<std::string>{other});
}

// The ways the intake ledger can become unusable while the service runs, after its first check
// has opened it: a folder where the ledger goes, a file where the state folder was.
struct BrokenState {
  const char* what;
  std::function<void(const std::filesystem::path& state)> spoil;
  std::function<void(const std::filesystem::path& state)> mend;
};

std::vector<BrokenState> BrokenStates() {
  namespace fs = std::filesystem;
  return {
      {"a folder where the ledger goes",
       [](const fs::path& state) {
         for (const char* tail : {"", "-wal", "-shm"})
           fs::remove(state / (std::string(zelk::kLedgerFile) + tail));
         fs::create_directory(state / zelk::kLedgerFile);
       },
       [](const fs::path& state) { fs::remove(state / zelk::kLedgerFile); }},
      {"a file where the state folder was",
       [](const fs::path& state) {
         fs::remove_all(state);
         pop3test::WriteFile(state, "not a folder");
       },
       [](const fs::path& state) {
         fs::remove(state);
         fs::create_directory(state);
       }},
  };
}

int CountStarting(const GatewayRig& rig, const std::string& start) {
  const auto texts = rig.Texts();
  return static_cast<int>(std::count_if(
      texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(start, 0) == 0; }));
}

// The gateway of a new start of the service, with the settings of Rig's.
std::unique_ptr<zelk::TPop3Gateway> Restarted(GatewayRig& rig) {
  auto g = std::make_unique<zelk::TPop3Gateway>(rig.gateway.ImportFolder);
  g->OnLog = rig.gateway.OnLog;
  g->Host = rig.gateway.Host;
  g->Port = rig.gateway.Port;
  g->Username = rig.gateway.Username;
  g->Password = rig.gateway.Password;
  g->MailSubject = rig.gateway.MailSubject;
  g->StateFolder = rig.gateway.StateFolder;
  return g;
}

const std::string kStopped = "Error: POP3: mail intake stopped: the intake ledger cannot be used: ";

// A ledger that cannot be used stops the intake: no letter is fetched, saved or deleted, one line
// says why (not one per check), and the ledger is not made anew while the service runs; a start
// after the operator has seen to it takes the letter whole.
TEST_F(Pop3Receive, ALedgerThatCannotBeUsedStopsTheIntake) {
  for (const BrokenState& broken : BrokenStates()) {
    SCOPED_TRACE(broken.what);
    Mailbox mailbox(*server_);
    GatewayRig rig;
    rig.UseMailbox(*server_, mailbox);
    const auto state = rig.dir.path() / "State";
    std::filesystem::create_directories(state);
    rig.gateway.StateFolder = state.string() + "/";
    EXPECT_FALSE(rig.gateway.Receive());  // opens the ledger: nothing saved yet

    broken.spoil(state);
    const std::string letter =
        BuildMessage("ZelkOCData", {{"ZelkOCClientList_1.zip", PackageBytes("1")}});
    mailbox.Deliver(letter);
    for (int check = 0; check < 3; ++check) EXPECT_FALSE(rig.gateway.Receive());
    EXPECT_EQ(mailbox.Messages(), std::vector<std::string>{letter});
    EXPECT_TRUE(Entries(rig.importFolder).empty());
    EXPECT_EQ(CountStarting(rig, kStopped), 1);

    broken.mend(state);
    EXPECT_FALSE(rig.gateway.Receive());
    EXPECT_EQ(mailbox.Messages(), std::vector<std::string>{letter});
    EXPECT_EQ(CountStarting(rig, kStopped), 2);
    EXPECT_TRUE(rig.Texts().back().find("has gone while the service runs") != std::string::npos)
        << rig.Texts().back();

    EXPECT_TRUE(Restarted(rig)->Receive());
    EXPECT_TRUE(mailbox.Messages().empty());
    EXPECT_EQ(Entries(rig.importFolder), std::vector<std::string>{"ZelkOCClientList_1.zip"});
    EXPECT_EQ(ReadFile(rig.importFolder / "ZelkOCClientList_1.zip"), PackageBytes("1"));
    if (HasFailure()) {
      for (const auto& line : rig.log) std::cout << "  log: " << line.text << "\n";
    }
  }
}

// A letter whose attachments could not all be saved is no saved letter, also when the ledger
// becomes unusable meanwhile: it is never only deleted, but taken whole once it can be.
TEST_F(Pop3Receive, ALetterPartlySavedIsTakenWholeLaterAlsoWhenTheLedgerFailsMeanwhile) {
  const auto state = rig_.dir.path() / "State";
  std::filesystem::create_directories(state);
  rig_.gateway.StateFolder = state.string() + "/";
  EXPECT_FALSE(rig_.gateway.Receive());

  const std::string big(256 * 1024, 'b');
  const std::string letter = BuildMessage(
      "ZelkOCData",
      {{"ZelkOCClientList_ok.zip", PackageBytes("ok")}, {"ZelkOCClientList_big.zip", big}});
  mailbox_->Deliver(letter);
  const BrokenState broken = BrokenStates().front();
  // The ledger goes after the letter was recorded, before its save is undone.
  rig_.onLine = [&](const std::string& text) {
    if (text.rfind("    Error while saving included file", 0) == 0) broken.spoil(state);
  };
  {
    const FileSizeLimit limit(64 * 1024);  // the second attachment cannot be written whole
    (void)rig_.gateway.Receive();
  }
  rig_.onLine = nullptr;
  EXPECT_EQ(mailbox_->Messages(), std::vector<std::string>{letter});
  EXPECT_TRUE(Entries(rig_.importFolder).empty());

  // While the ledger cannot be used the letter stays where it is.
  (void)rig_.gateway.Receive();
  EXPECT_EQ(mailbox_->Messages(), std::vector<std::string>{letter});
  EXPECT_TRUE(Entries(rig_.importFolder).empty());

  broken.mend(state);
  EXPECT_TRUE(Restarted(rig_)->Receive());
  EXPECT_TRUE(mailbox_->Messages().empty());
  EXPECT_EQ(Entries(rig_.importFolder),
            (std::vector<std::string>{"ZelkOCClientList_big.zip", "ZelkOCClientList_ok.zip"}));
  EXPECT_EQ(ReadFile(Import("ZelkOCClientList_ok.zip")), PackageBytes("ok"));
  EXPECT_EQ(ReadFile(Import("ZelkOCClientList_big.zip")), big);
}

// A letter saved and deleted in a session that never ended (the service killed before its QUIT)
// stays on the server. The next start knows it by its header block (TOP n 0) and size, as the
// server gives them, and only deletes it.
TEST_F(Pop3Receive, ALetterSavedWhoseDeletionWasLostIsKnownByItsHeadersAndOnlyDeleted) {
  const auto state = rig_.dir.path() / "State";
  std::filesystem::create_directories(state);
  rig_.gateway.StateFolder = state.string() + "/";
  const std::string letter =
      BuildMessage("ZelkOCData", {{"ZelkOCClientList_1.zip", PackageBytes("1")}});
  mailbox_->Deliver(letter);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Killed by itself right after the DELE, before the session ends.
    rig_.onLine = [](const std::string& text) {
      if (text == "    POP3: Letter was deleted from server. Attachment saved.") ::raise(SIGKILL);
    };
    (void)rig_.gateway.Receive();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_EQ(mailbox_->Messages(), std::vector<std::string>{letter});
  ASSERT_EQ(Entries(rig_.importFolder), std::vector<std::string>{"ZelkOCClientList_1.zip"});
  std::filesystem::remove(rig_.importFolder / "ZelkOCClientList_1.zip");  // the queue took it

  EXPECT_FALSE(rig_.gateway.Receive());  // nothing new received
  EXPECT_TRUE(mailbox_->Messages().empty());
  EXPECT_TRUE(Entries(rig_.importFolder).empty()) << "saved twice";
  const auto texts = rig_.Texts();
  EXPECT_EQ(
      std::count_if(texts.begin(), texts.end(),
                    [](const std::string& t) { return t.rfind("Repeated remove UIN:1 ", 0) == 0; }),
      1);
  const auto ledger = zelk::TIntakeLedger::Open(state.string() + "/");
  EXPECT_EQ(ledger->Mails("deleted").size(), 1u);
  EXPECT_TRUE(ledger->Mails("saved").empty());
}

TEST_F(Pop3Receive, ServiceGatewayReceives) {
  // The gateway that the package thread makes for its settings.
  zelk::TMailGatewaySettings settings;
  settings.Host = server_->host;
  settings.Port = static_cast<std::uint16_t>(server_->port);
  settings.Username = mailbox_->User();
  settings.Password = mailbox_->Password();
  settings.Subject = "ZelkOCData";
  std::vector<std::string> log;
  auto gateway = zelk::MakeMailGateway(
      rig_.importFolder.string() + "/", [&](const std::string& text, bool) { log.push_back(text); },
      settings);
  mailbox_->Deliver(BuildMessage("ZelkOCData", {{"ZelkOCClientList_1.zip", "zip"}}));
  gateway->Receive();
  EXPECT_EQ(ReadFile(rig_.importFolder / "ZelkOCClientList_1.zip"), "zip");
  EXPECT_TRUE(mailbox_->Messages().empty());
  EXPECT_NE(std::find(log.begin(), log.end(), "Total received 1."), log.end());
}

}  // namespace
