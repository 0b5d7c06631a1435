// The processors of the client-list confirmation, client-list and client data files, and their
// records.
//
// A client data file writes every client in a transaction of its own: the client row first, then
// fifteen sub-lists in a fixed order, each timed under its key. The sub-lists run through one
// table (SubLists); their routines and records live in the uClientRecords units. Any error of a
// client rolls back that client alone; an error that leaves the client loop (a lost session, a
// transaction that cannot start or be rolled back) fails the file.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "import/uClientRecords.h"
#include "import/uDataFiles.h"

namespace zelk {

class TParamsStorage;

// ---- Client list confirmation

// One confirmation: the client's number, type and state, taken by position.
class TConfirmClientState : public TPersistentObject {
 public:
  explicit TConfirmClientState(std::int32_t EmitentWebID) : EmitentWebID(EmitentWebID) {}

  std::int32_t EmitentWebID;
  std::int32_t ID = 0;
  std::int32_t State = 0;
  std::int32_t Type = 0;

  void ReadFromXml(XmlNode Client) override;
  void WriteToDb(db::TOraSession& Session) override;
};

class TClientListConfirmFactory : public TFileDataFactory {
 public:
  using TFileDataFactory::TFileDataFactory;
  void Execute() override;
};

// ---- Client list

class TClient : public TPersistentObject {
 public:
  // Settings gives the login rules; it outlives the client.
  TClient(std::int32_t EmitentWebID, const TParamsStorage& Settings)
      : EmitentWebID(EmitentWebID), settings_(Settings) {}

  std::string Name;
  std::string RptName;  // the name for reports
  std::string EMail;
  std::int32_t EmitentWebID;
  std::int32_t LoginGenerate = 0;  // computed, 0 or 1
  std::int32_t ID = 0;
  std::int32_t InBL = 0;
  std::int32_t LoginOnCardOrEmail = 0;  // computed, 0 or 1
  std::string MaxCrdNum;                // the maximum number of cards, as written
  std::int32_t PassOfCardNumber = 0;    // computed, 0 or 1
  // Debtor flags of the daily and monthly limits, common and individual.
  std::int32_t SLALFlag = 0;
  std::int32_t SLINFlag = 0;
  std::int32_t MLALFlag = 0;
  std::int32_t MLINFlag = 0;
  std::string Phone;
  std::int32_t TrnCount = 0;
  std::int32_t Type = 0;

  void ReadFromXml(XmlNode Client) override;
  void WriteToDb(db::TOraSession& Session) override;
  // The three login values from the login settings of Settings.
  void SetLoginPolicy(std::int32_t TrnCount, const TParamsStorage& Settings);

 private:
  const TParamsStorage& settings_;
};

class TClientListFactory : public TFileDataFactory {
 public:
  using TFileDataFactory::TFileDataFactory;
  void Execute() override;
};

// ---- Client data

class TClientForDataFile : public TClient {
 public:
  TClientForDataFile(const TPackageInfo& Header, const TParamsStorage& Settings)
      : TClient(Header.EmitentWebID, Settings),
        EmitentNum(Header.EmitentID),
        FilialNum(Header.FilialNum) {}

  std::int32_t ClientWebID = 0;  // returned by CLIENTDATA_UPDATE
  std::int32_t EmitentNum;       // the header's emitent number
  std::int32_t FilialNum;        // the header's filial number

  void ReadFromXml(XmlNode Client) override;
  void WriteToDb(db::TOraSession& Session) override;
};

class TClientDataFactory : public TFileDataFactory {
 public:
  using TFileDataFactory::TFileDataFactory;

  void Execute() override;
  // The client loop: one transaction per child node of the root, read one at a time from Items.
  // A client's error stays inside; an error leaves only when a transaction cannot be started,
  // HandleDbError raises or the file can no longer be read.
  void ProcessClients(TPackageInfo& Header, db::TOraSession& Session, XmlItemReader& Items);
  // Whether the client's stored data of DataType (1 cards, 2 purses, 3 Mifare cards of cards,
  // 4 accounts) is cleared before the items of List are written; clears it then.
  void ClearDataOnClient(std::int32_t ClientWebID, db::TOraSession& Session, std::int32_t DataType,
                         XmlNode List);
  // set_lAST_UPDATE in a transaction of its own; its failure is logged, not raised.
  void SetLastUpdate(db::TOraSession& Session);

  // What every sub-list routine may need of the client being written.
  struct TClientContext {
    TPackageInfo& Header;
    TClientForDataFile& Client;
    XmlNode Element;
    db::TOraSession& Session;
  };
  struct TSubList {
    std::string_view ListName;  // the list element under the client
    std::string_view TimeKey;
    void (*Run)(TClientDataFactory& Self, const TClientContext& Context);
  };
  // The fifteen sub-lists, in the order they run inside a client's transaction.
  static const std::array<TSubList, 15>& SubLists();

  // The sub-list routines (uClientRecordsCards.cpp, uClientRecordsTrn.cpp,
  // uClientRecordsRequests.cpp).
  void ProcessHolders(std::int32_t ClientWebID, db::TOraSession& Session, XmlNode Client);
  void ProcessADClientParams(std::int32_t ClientWebID, db::TOraSession& Session, XmlNode Client);
  void ProcessAccounts(std::int32_t EmitentWebID, std::int32_t ClientWebID, XmlNode Client,
                       db::TOraSession& Session);
  void ProcessDrResults(db::TOraSession& Session, XmlNode Client);
  void ProcessConfirmDr(db::TOraSession& Session, XmlNode Client);
  void ProcessDdResults(db::TOraSession& Session, XmlNode Client);
  void ProcessConfirmDd(db::TOraSession& Session, XmlNode Client);
  void ProcessCards(std::int32_t EmitentWebID, std::int32_t ClientWebID, XmlNode Client,
                    db::TOraSession& Session);
  void ProcessTransactions(const TPackageInfo& Header, std::int32_t ClientWebID,
                           db::TOraSession& Session, XmlNode Client);
  void ProcessOilResults(db::TOraSession& Session, XmlNode Client);
  void ProcessConfirmOil(db::TOraSession& Session, XmlNode Client);
  void ProcessConfirmChHolder(db::TOraSession& Session, XmlNode Client);
  void ProcessConfirmBlockCard(db::TOraSession& Session, XmlNode Client);
  void ProcessIbsTrns(db::TOraSession& Session, XmlNode Client);
  void ProcessMifareOnClient(std::int32_t ClientWebID, db::TOraSession& Session, XmlNode Client);

 private:
  // The client's extended dump lines, after its row is written.
  void DumpClient(const TClientForDataFile& Client);
  // A sub-list whose items are dumped by the record's own Dump; skipped without a line when List
  // is none.
  template <class TRecord>
  void ProcessDumpedSubList(db::TOraSession& Session, XmlNode List, TItemSelector Items,
                            const TListLines& Lines, TRecord& Record) {
    if (!List) return;
    std::function<void()> dump;
    if (Settings.WebExtendedLogs) dump = [&] { Record.Dump(*this); };
    ProcessSubList(Session, List, Items, Lines, Record, dump);
  }
};

// Registers the three processors of this unit under their kinds.
void RegisterClientProcessors(TProcessorRegistry& Registry, const TParamsStorage& Settings);

}  // namespace zelk
