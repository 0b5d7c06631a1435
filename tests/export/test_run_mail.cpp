// Delivery by e-mail against the reference web database and the test SMTP server: the password
// zip that arrives, the retries and what a refused mail leaves for the resend pass.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "../remote/centre_process.h"
#include "../support/dravexsettings.h"
#include "../support/journal.h"
#include "common/timefmt.h"
#include "common/uZelkArchiveUtils.h"
#include "common/uZelkCrypto.h"
#include "export/requestdoc.h"
#include "run_fixture.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

const std::string kEmptyFirst =
    std::string(kRequestDataHeader) + "<ClientList></ClientList><TRNs></TRNs></RequestData>";

class RunMail : public ExportMailRunTest {
 protected:
  std::vector<std::string> Zips(const fs::path& folder) const {
    std::vector<std::string> zips;
    for (const auto& n : FilesIn(folder))
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".zip") == 0) zips.push_back(n);
    return zips;
  }

  std::string ExportPath(const std::string& name) const { return export_.string() + "/" + name; }
  std::string BackPath(const std::string& name) const { return export_.string() + "/Back/" + name; }
};

TEST_F(RunMail, PackageArrivesAsPasswordZipAndMovesToBack) {
  const std::string address = UniqueAddress("centre");
  AddEmitent(12, 1, 1, "", address);
  RunBody(false);

  const auto mails = MailsTo(address);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].subject, "ZelkWebData");
  EXPECT_EQ(mails[0].from, "dravex@web.test");
  ASSERT_EQ(mails[0].attachments.size(), 1u);
  const std::string name = mails[0].attachments[0].fileName;
  EXPECT_TRUE(std::regex_match(name, std::regex("ZelkWebExport_00012010001_[0-9]{17}\\.zip")))
      << name;
  EXPECT_EQ(Unpack(mails[0].attachments[0].bytes), kEmptyFirst);

  EXPECT_TRUE(FilesIn(export_).empty()) << "neither the document nor the zip stays";
  EXPECT_EQ(FilesIn(export_ / "Back"), std::vector<std::string>{name});
  EXPECT_TRUE(HasLine("SendXMLFile - ZelkMailSend prepare"));
  EXPECT_TRUE(HasLine("ZelkMailSend - mail sent succesful"));
  EXPECT_TRUE(HasLine("Folder of sent files: " + export_.string() + "/Back"));
  EXPECT_TRUE(
      HasLine("File " + BackPath(name) + " successfully sent to address \"" + address + "\""));
  EXPECT_TRUE(HasLine("---------------- Search for not sent files ---------------"));
}

TEST_F(RunMail, RefusedMailLeavesTheZipAndALaterRunResendsIt) {
  const std::string refused = UniqueAddress("reject");
  AddEmitent(12, 1, 1, "", refused);
  RunBody(false);

  const auto left = Zips(export_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(CountPrefix("ZelkMailSend error: "), 3);
  for (int i = 1; i <= 3; ++i)
    EXPECT_TRUE(
        HasLine("Error in sending files via e-mail. Attempt " + std::to_string(i) + " of 3"));
  EXPECT_EQ(CountLines("Next send attempt starts after 0 second(s) "), 3);
  EXPECT_TRUE(HasLine("Error! File not sent (SendXMLFile): " + ExportPath(left[0])));
  EXPECT_FALSE(HasLine("---------------- Search for not sent files ---------------"))
      << "no mail went out, so no resend pass";
  EXPECT_FALSE(fs::exists(export_ / "Back"));

  // The centre's address is corrected: the next run mails its new document and the old zip.
  const std::string good = UniqueAddress("centre");
  Exec("UPDATE zelk.emitents SET emit_email = '" + good + "' RETURNING 1");
  RunBody(false);
  EXPECT_TRUE(Zips(export_).empty());
  const auto back = Zips(export_ / "Back");
  EXPECT_EQ(back.size(), 2u);
  EXPECT_NE(std::find(back.begin(), back.end(), left[0]), back.end());
  const auto mails = MailsTo(good);
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[1].attachments.at(0).fileName, left[0]);
  EXPECT_EQ(Unpack(mails[1].attachments.at(0).bytes), kEmptyFirst);
  EXPECT_TRUE(HasLine("File found for " + good));
  EXPECT_TRUE(
      HasLine("File " + BackPath(left[0]) + " successfully sent to address \"" + good + "\""));
}

// The pauses are read from the journal's own stamps: between the line that announces the next
// attempt and the line after it there is only the pause, whatever else the run's work takes on a
// busy machine.
TEST_F(RunMail, AttemptsArePausedByTheInterval) {
  AddEmitent(12, 1, 1, "", UniqueAddress("reject"));
  settings_.TimeOutIntervalWeb = 1;
  RunBody(false);
  const auto lines = StampedJournalLines(journal_);
  std::vector<int> gaps;  // from each announcement to the line after it, in ms
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].text != "Next send attempt starts after 1 second(s) ") continue;
    ASSERT_GE(lines[i].ms, 0);
    ASSERT_GE(lines[i + 1].ms, 0);
    // A run over midnight starts the day's stamps again.
    gaps.push_back((lines[i + 1].ms - lines[i].ms + 86'400'000) % 86'400'000);
  }
  EXPECT_EQ(CountLines("Next send attempt starts after 1 second(s) "), 3);
  ASSERT_EQ(gaps.size(), 3u) << "the last announcement is followed by the run's error line";
  EXPECT_GE(gaps[0], 1000) << "a pause before the second attempt";
  EXPECT_GE(gaps[1], 1000) << "a pause before the third attempt";
  EXPECT_LT(gaps[2], 1000) << "no pause after the last attempt";
}

TEST_F(RunMail, NoAttemptAllowedNeverCountsAsSent) {
  const std::string address = UniqueAddress("centre");
  AddEmitent(12, 1, 1, "", address);
  settings_.TimeOutCountWeb = 0;
  RunBody(false);
  EXPECT_TRUE(MailsTo(address).empty());
  const auto left = Zips(export_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(HasLine("Error! File not sent (SendXMLFile): " + ExportPath(left[0])));
  EXPECT_FALSE(fs::exists(export_ / "Back"));
  EXPECT_EQ(CountPrefix("File " + export_.string() + "/Back/"), 0);
}

// Every package of the run gets the same code when the clock stands still: the second zip takes a
// numbered name, and the run goes on with the name it really has.
class FixedClock : public Clock {
 public:
  LocalTime Now() const override { return MakeLocalTime(2024, 1, 31, 23, 59, 59, 123); }
};

TEST_F(RunMail, NumberedZipNameIsTheOneReportedAndCleanedUp) {
  const int e = AddEmitent(12, 1, 1, "", UniqueAddress("reject"));
  const int c = AddClient(e, 1001, 1, "A", true);
  Exec("INSERT INTO zelk.dd_requests (emitent_id_web, client_id_web) VALUES (" + std::to_string(e) +
       ", " + std::to_string(c) + ") RETURNING 1");
  settings_.TypeChange = 1;
  FixedClock clock;
  {
    ScopedClock fixed(clock);
    RunThread(false);
  }
  const std::string first = "ZelkWebExport_00012010001_20240131235959123.zip";
  const std::string second = "ZelkWebExport_00012010001_202401312359591231.zip";
  EXPECT_TRUE(HasLine("Error! File not sent (SendXMLFile): " + ExportPath(first)));
  EXPECT_TRUE(HasLine("Error! File not sent (SendXMLFile): " + ExportPath(second)));
  // With TypeChange 1 the unsent packages go when the run ends, and nothing was delivered since
  // the first of them: both sections are rolled back, each zip with its line.
  EXPECT_EQ(Zips(export_), std::vector<std::string>{});
  for (const auto& [zip, section] :
       {std::pair{first, std::string("ClientList,TRNs")}, std::pair{second, std::string("DDReqs")}})
    EXPECT_TRUE(HasLine("Error! File " + ExportPath(zip) +
                        " is deleted unsent: its package was not sent and TypeChange = 1 deletes "
                        "it; the data of " +
                        section + " for emitent 12 branch 1 stays pending"))
        << zip;
  EXPECT_EQ(Exec("SELECT export_pending FROM zelk.clients"), "1");
  EXPECT_EQ(Exec("SELECT count(*) FROM zelk.dd_requests WHERE state = 0"), "1");
}

TEST_F(RunMail, LastUnsentZipStaysWithTypeChangeZero) {
  AddEmitent(12, 1, 1, "", UniqueAddress("reject"));
  RunThread(false);
  EXPECT_EQ(Zips(export_).size(), 1u);
}

// Every failed attempt says why at every log level, in the server's own words.
TEST_F(RunMail, EachRefusalIsJournaledWithTheServersReply) {
  const std::string refused = UniqueAddress("reject");
  AddEmitent(12, 1, 1, "", refused);
  settings_.WebExtendedLogs = false;
  RunBody(false);
  int withReply = 0;
  for (const auto& line : Journal())
    if (line.rfind("ZelkMailSend error: ", 0) == 0 &&
        line.find("550 5.1.1 <" + refused + ">: Recipient address rejected") != std::string::npos)
      ++withReply;
  EXPECT_EQ(withReply, 3) << "one line an attempt";
  EXPECT_EQ(CountPrefix("Error! File not sent (SendXMLFile): "), 1);
}

// A zip in the export folder that the ledger holds no record of is not mailed to anyone: it is
// said once and left, and the pass goes on.
TEST_F(RunMail, AZipWithoutARecordIsSaidOnceAndLeft) {
  const std::string address = UniqueAddress("centre");
  AddEmitent(12, 1, 1, "", address);
  fs::create_directories(export_);
  const std::string stray = "ZelkWebExport_00012010001_20240101000000000.zip";
  WriteBytes(export_ / stray, "a zip of 12/1?");
  fs::last_write_time(export_ / stray, fs::file_time_type::clock::now() - std::chrono::hours(1));
  RunBody(false);
  RunBody(false);
  EXPECT_EQ(CountLines("Error! File " + ExportPath(stray) +
                       " is not sent: the export ledger holds no record of whose it is; it is "
                       "left in the export folder"),
            1);
  EXPECT_TRUE(fs::exists(export_ / stray));
  EXPECT_EQ(MailsTo(address).size(), 2u) << "the runs' own packages only";
  EXPECT_EQ(CountPrefix("   Error"), 0);
}

// The sample data of the reference database: every emitent gets its documents, by the remote call
// or by mail, and everything pending is sent once.
class RunSample : public RunMail {
 protected:
  RunSample() { content_ = PgTestDatabase::Content::Sample; }
};

TEST_F(RunSample, MainRunDeliversEveryEmitent) {
  CentreProcess centre;
  const std::string mail12 = UniqueAddress("centre12"), mail20 = UniqueAddress("centre20");
  Exec("UPDATE zelk.emitents SET emit_host = '" + centre.address() + "', emit_email = CASE " +
       "emitent_num_owner WHEN 12 THEN '" + mail12 + "' ELSE '" + mail20 + "' END RETURNING 1");
  RunBody(false);
  EXPECT_EQ(CountPrefix("   Error"), 0);
  EXPECT_EQ(CountPrefix("Error"), 0);

  // Emitent 15 by the remote call, 12 and 20 by mail; each gets its client list document, and
  // every document is whole.
  auto check = [](const std::vector<std::string>& docs, const std::string& who) {
    ASSERT_FALSE(docs.empty()) << who;
    int clientLists = 0;
    for (const auto& d : docs) {
      EXPECT_EQ(d.substr(0, 58), std::string(kRequestDataHeader)) << who;
      EXPECT_EQ(d.substr(d.size() - 14), "</RequestData>") << who;
      clientLists += d.substr(58, 12) == "<ClientList>";
    }
    EXPECT_EQ(clientLists, 1) << who;
  };
  const auto stored = centre.StoredDocuments();
  std::vector<std::string> docs;
  for (const auto& [name, bytes] : stored) docs.push_back(bytes);
  check(docs, "remote call");
  for (const auto& address : {mail12, mail20}) {
    std::vector<std::string> mailed;
    for (const auto& m : MailsTo(address)) mailed.push_back(Unpack(m.attachments.at(0).bytes));
    check(mailed, address);
  }
  EXPECT_TRUE(Zips(export_).empty());

  // Everything went: a second run sends each emitent only its empty first document.
  const std::size_t before = stored.size();
  RunBody(false);
  ASSERT_EQ(centre.StoredDocuments().size(), before + 1);
  EXPECT_EQ(centre.StoredDocuments().back().second, kEmptyFirst);
  EXPECT_EQ(Unpack(MailsTo(mail12).back().attachments.at(0).bytes), kEmptyFirst);
}

}  // namespace
}  // namespace zelk::test
