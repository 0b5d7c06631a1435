// What the urgent-request tests share: a journal of their own in a temporary folder with the
// readers of its lines, and, for the tests against real servers, a database copied from the
// reference web database, a private centre simulator, the run settings pointed at both, and a
// client container of the test's own installed as the urgent runs' sender.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../remote/centre_process.h"
#include "../support/dravexsettings.h"
#include "../support/pgtest.h"
#include "../support/tempdir.h"
#include "export/udmHttpClient.h"

namespace zelk::test {

// Points the journal at a folder of the test's own, with detail lines on.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The journal's lines so far as UTF-8, without their time stamps.
  std::vector<std::string> Journal() const;
  int CountLines(const std::string& Line) const;
  bool HasLine(const std::string& Line) const { return CountLines(Line) > 0; }
  // The lines beginning with Prefix.
  std::vector<std::string> LinesStarting(const std::string& Prefix) const;

  std::unique_ptr<TempDir> dir_;
};

// One call the centre recorded (calls.tsv and its rows file).
struct CentreCall {
  std::string connection;
  std::string function;
  int rows = 0;
  std::string signature;  // ok, bad, missing
  std::string answered;
  std::vector<std::map<std::string, std::string>> data;  // the data set's rows, fields by name
};

class UrgentHttpTest : public JournalTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // An emitent that takes urgent requests over HTTP at Port of 127.0.0.1 (the centre's by
  // default); returns its emitent_id_web.
  int AddHttpEmitent(int Num, int Filial, int Port = -1);
  int AddClient(int EmitentId, int ZelkId, int Type);
  // A pending request; returns its request_id.
  long AddLostCard(int EmitentId, int ClientId, const std::string& Card, const std::string& Comment,
                   const std::string& Created = "2024-02-01 10:00:00");
  long AddChangeHolder(int EmitentId, int ClientId, const std::string& Card,
                       const std::string& NewName,
                       const std::string& Created = "2024-02-01 12:30:00");

  // One urgent run in a thread of its own, waited for; then, unless HandleAnswers is false, the
  // end of its calls and the answers they handed to this (the main) thread.
  void RunUrgent(bool HandleAnswers = true);
  // Waits until every call made so far has ended, then handles what the calls have handed to
  // the main thread.
  void HandlePostedAnswers();
  // Handles what has been handed to the main thread until Done holds or Limit passes; Done's
  // last value.
  static bool PumpUntil(const std::function<bool()>& Done,
                        std::chrono::milliseconds Limit = std::chrono::seconds(30));

  // The centre's answers, one line per call (see zelk-centre's zelkreceiver.h).
  void SetAnswers(const std::string& Lines) const;
  std::vector<CentreCall> CentreCalls() const;

  std::string Exec(const std::string& sql);  // first column of the first row, or ""
  // The request ids that set_confirm_lost_card / set_confirm_change_holder were called with.
  std::vector<std::string> ConfirmCalls(const std::string& Proc);
  // A request's state: 0 new, 1 sent, 2 confirmed.
  std::string LostCardState(long Id);
  std::string ChangeHolderState(long Id);

  std::unique_ptr<PgTestDatabase> db_;
  std::unique_ptr<CentreProcess> centre_;
  std::unique_ptr<THttpClientContainer> clients_;
  // The settings of the urgent runs: the test's database, the centre's key.
  TDravexSettings settings_;
};

}  // namespace zelk::test
