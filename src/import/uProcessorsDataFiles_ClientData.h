// The processor of client data files.
//
// A client data file writes every client in a transaction of its own: the client row first, then
// fifteen sub-lists in a fixed order, each timed under its key. The sub-lists run through one
// table (SubLists); their records live in the uClientRecords units. Any error of a client rolls
// back that client alone; an error that leaves the client loop (a lost session, a transaction
// that cannot start or be rolled back) fails the file.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "import/uDataFiles.h"
#include "import/uProcessorsDataFiles.h"

namespace zelk {

class TParamsStorage;
struct TRequestKind;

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

  // The sub-list routines; their records are in uClientRecordsCards, uClientRecordsTrn and
  // uClientRecordsRequests.
  void ProcessHolders(std::int32_t ClientWebID, db::TOraSession& Session, XmlNode Client);
  void ProcessADClientParams(std::int32_t ClientWebID, db::TOraSession& Session, XmlNode Client);
  void ProcessAccounts(std::int32_t EmitentWebID, std::int32_t ClientWebID, XmlNode Client,
                       db::TOraSession& Session);
  void ProcessCards(std::int32_t EmitentWebID, std::int32_t ClientWebID, XmlNode Client,
                    db::TOraSession& Session);
  void ProcessTransactions(const TPackageInfo& Header, std::int32_t ClientWebID,
                           db::TOraSession& Session, XmlNode Client);
  void ProcessIbsTrns(db::TOraSession& Session, XmlNode Client);
  void ProcessMifareOnClient(std::int32_t ClientWebID, db::TOraSession& Session, XmlNode Client);
  // The eight lists of request results and confirmations, one routine driven by what tells their
  // kinds apart (TRequestKind).
  void ProcessRequests(const TRequestKind& Kind, db::TOraSession& Session, XmlNode Client);

 private:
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

// Registers the client data processor under its kind.
void RegisterClientDataProcessor(TProcessorRegistry& Registry, const TParamsStorage& Settings);

}  // namespace zelk
