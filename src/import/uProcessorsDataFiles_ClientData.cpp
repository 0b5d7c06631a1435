#include "import/uProcessorsDataFiles_ClientData.h"

#include <cstdint>
#include <deque>
#include <string>

#include "db/db.h"
#include "import/uClientRecordsCards.h"
#include "import/uClientRecordsRequests.h"
#include "import/uClientRecordsTrn.h"
#include "import/uParamsStorage.h"
#include "import/udmConnection.h"

namespace zelk {

namespace {

// The name of an IBS line whose run only removes its parent's stored lines.
constexpr std::string_view kIbsToRemove = "to_remove";

// The lines of a client whose calls are queued on the session wait for the calls: a line is
// written once every call queued before it has passed, and dropped when one of those failed, as
// the calls made one at a time would have stopped the client before it. Whoever reads the lines
// gets the same lines in the same order either way.
class THeldLines {
 public:
  // Detail: whether lines not written always reach the journal (WebExtendedLogs).
  THeldLines(TLogClient& Client, const db::TOraSession& Session, bool Detail)
      : client_(Client), session_(Session), sink_(Client.OnLog), detail_(Detail) {
    if (sink_) client_.OnLog = [this](const std::string& Msg, bool Always) { Add(Msg, Always); };
  }
  ~THeldLines() {
    Settle();
    client_.OnLog = sink_;
  }
  THeldLines(const THeldLines&) = delete;
  THeldLines& operator=(const THeldLines&) = delete;

  // A client begins: a failure raised before now is not its own.
  void StartClient() { clientStart_ = session_.DeferredSent(); }

  // Writes the lines that the calls read so far allow; drops those after a call that failed.
  void Settle() {
    const std::uint64_t failed = session_.DeferredFailedAt();
    const std::uint64_t settled = session_.DeferredSettled();
    while (!held_.empty()) {
      const TLine& line = held_.front();
      if (failed > clientStart_ && line.After >= failed) {
        held_.clear();
        break;
      }
      if (line.After > settled) break;
      Write(line.Msg, line.Always);
      held_.pop_front();
    }
  }

 private:
  struct TLine {
    std::string Msg;
    bool Always;
    std::uint64_t After;  // the calls queued before the line
  };

  void Add(const std::string& Msg, bool Always) {
    if (!Always && !detail_) return;  // the journal would drop it: not worth holding
    Settle();
    const std::uint64_t after = session_.DeferredSent();
    if (held_.empty() && after <= session_.DeferredSettled())
      Write(Msg, Always);
    else
      held_.push_back({Msg, Always, after});
  }

  // As TLogClient::Log: a failing log does not fail the file.
  void Write(const std::string& Msg, bool Always) noexcept {
    try {
      sink_(Msg, Always);
    } catch (...) {
    }
  }

  TLogClient& client_;
  const db::TOraSession& session_;
  TLogEvent sink_;
  bool detail_;
  std::uint64_t clientStart_ = 0;
  std::deque<TLine> held_;
};

}  // namespace

void TClientDataFactory::Execute() {
  TFrame frame;
  frame.ItemBody = [this](TPackageInfo& header, db::TOraSession& session, XmlItemReader& items) {
    LogAlways("ClientData begin");
    // An error that leaves the loop (the session is gone or cannot hold a transaction) fails the
    // file, and the package, which is tried again as a whole, journals it.
    ProcessClients(header, session, items);
    LogAlways("ClientData end");
  };
  db::TOraSession& session = RunFrame(frame);
  SetLastUpdate(session);
}

const std::array<TClientDataFactory::TSubList, 15>& TClientDataFactory::SubLists() {
  using Self = TClientDataFactory;
  using Ctx = TClientContext;
  static const std::array<TSubList, 15> table{{
      {"Holders", "Holder",
       [](Self& f, const Ctx& c) { f.ProcessHolders(c.Client.ClientWebID, c.Session, c.Element); }},
      {"ADClientsParams", "ADClientParams",
       [](Self& f, const Ctx& c) {
         f.ProcessADClientParams(c.Client.ClientWebID, c.Session, c.Element);
       }},
      {"Accounts", "Accounts",
       [](Self& f, const Ctx& c) {
         f.ProcessAccounts(c.Client.EmitentWebID, c.Client.ClientWebID, c.Element, c.Session);
       }},
      {"DRReqs", "DrResult",
       [](Self& f, const Ctx& c) { f.ProcessRequests(kDrResults, c.Session, c.Element); }},
      {"ConfDRReqs", "ConfirmDr",
       [](Self& f, const Ctx& c) { f.ProcessRequests(kConfirmDr, c.Session, c.Element); }},
      {"DDReqs", "DdResult",
       [](Self& f, const Ctx& c) { f.ProcessRequests(kDdResults, c.Session, c.Element); }},
      {"ConfDDReqs", "ConfirmDd",
       [](Self& f, const Ctx& c) { f.ProcessRequests(kConfirmDd, c.Session, c.Element); }},
      {"Cards", "Cards",
       [](Self& f, const Ctx& c) {
         f.ProcessCards(c.Client.EmitentWebID, c.Client.ClientWebID, c.Element, c.Session);
       }},
      {"TRNs", "Transaction",
       [](Self& f, const Ctx& c) {
         f.ProcessTransactions(c.Header, c.Client.ClientWebID, c.Session, c.Element);
       }},
      {"RCLReqs", "OilResult",
       [](Self& f, const Ctx& c) { f.ProcessRequests(kOilResults, c.Session, c.Element); }},
      {"ConfRCLReqs", "ConfirmOil",
       [](Self& f, const Ctx& c) { f.ProcessRequests(kConfirmOil, c.Session, c.Element); }},
      {"ConfChHolderReqs", "ConfirmChHolder",
       [](Self& f, const Ctx& c) { f.ProcessRequests(kConfirmChHolder, c.Session, c.Element); }},
      {"ConfLostCardReqs", "ConfirmBlockCard",
       [](Self& f, const Ctx& c) { f.ProcessRequests(kConfirmBlockCard, c.Session, c.Element); }},
      {"IBSs", "Ibs", [](Self& f, const Ctx& c) { f.ProcessIbsTrns(c.Session, c.Element); }},
      {"ClientMifare", "MifareOnClient",
       [](Self& f, const Ctx& c) {
         f.ProcessMifareOnClient(c.Client.ClientWebID, c.Session, c.Element);
       }},
  }};
  return table;
}

void TClientDataFactory::ProcessClients(TPackageInfo& Header, db::TOraSession& Session,
                                        XmlItemReader& Items) {
  // Every call after the client's row (whose web identifier the others need) is queued and
  // checked when its answer arrives, at the latest when the client commits: the same outcome with
  // two waits for the database a client. The lines written between the calls wait for their
  // checks (THeldLines), so that the journal reads as if each call had been waited for.
  const db::TPipelineScope pipelined(Session, true);
  THeldLines held(*this, Session, Settings.WebExtendedLogs);
  TClientForDataFile client(Header, Settings);
  // A client's COMMIT is sent with the next client's first call (one wait less a client). Its
  // failure then arrives with that call, which did not run: it is the committed client's error,
  // written as a failed commit always was, and the next client starts again.
  std::int32_t committedWebID = 0;
  // A client's error is journaled here when the file goes on with the next client; when the
  // session cannot go on, it leaves and fails the file, and the package journals it.
  const auto clientFailed = [&](std::int32_t ClientWebID, const std::exception& e) {
    held.Settle();
    LogError("ClientWebID = " + std::to_string(ClientWebID));
    JournalDbError(Session, e);
  };
  const auto commitFailed = [&](const db::ECommitFailed& e) { clientFailed(committedWebID, e); };
  // The whole file was checked before its header was written, and the nodes are read from the
  // bytes the check read; a node is read when its turn comes and is gone at the next one. Should
  // those bytes no longer read (a failing disk), the clients before stay as committed and the
  // file fails.
  const auto next = [&] {
    try {
      return Items.Next();
    } catch (const XmlError&) {
      try {
        Session.FlushCommit();
      } catch (const db::ECommitFailed& e) {
        commitFailed(e);
      }
      throw;
    }
  };
  while (const XmlNode node = next()) {
    for (bool again = true; again;) {
      again = false;
      Session.StartTransaction();
      held.StartClient();
      try {
        try {
          if (node.NameIs("Client")) {
            client.ReadFromXml(node);
            client.WriteToDb(Session);
            if (Settings.WebExtendedLogs) client.Dump(*this);
            const TClientContext context{Header, client, node, Session};
            for (const TSubList& list : SubLists())
              Timed(std::string(list.TimeKey), [&] { list.Run(*this, context); });
          }
          // The next client is read from the file while the server runs this one's last calls.
          Session.CommitWithNext([&] { Items.ReadAhead(); });
          committedWebID = client.ClientWebID;
        } catch (...) {
          // A queued call that failed before this error is the client's error: it came first.
          // A commit still pending is the client's before it: it came first too.
          Session.SyncDeferred();
          throw;
        }
        held.Settle();
      } catch (const db::ECommitFailed& e) {
        commitFailed(e);
        again = true;
      } catch (const std::exception& e) {
        clientFailed(client.ClientWebID, e);
      }
    }
  }
  try {
    Session.FlushCommit();
  } catch (const db::ECommitFailed& e) {
    commitFailed(e);
  }
}

void TClientDataFactory::ClearDataOnClient(std::int32_t ClientWebID, db::TOraSession& Session,
                                           std::int32_t DataType, XmlNode List) {
  const std::string value = ReadStrictAttrText(List, "DataType");
  const bool clear = value == "1" || !List.HasAttribute("DataTypeTotal") ||
                     ReadAttrInt(List, "DataTypeTotal") == List.ChildElementCount();
  if (!clear) return;
  const bool detail = Settings.WebExtendedLogs;
  if (detail) {
    Log(kSeparatorLine, false);
    Log("    ClearDataOnClient begin", false);
  }
  auto& sp = Procedures().ospClearDataOnClient;
  BindProc(sp, Session);
  sp.ParamByName("P_CLIENT_WEB_ID").SetAsInteger(ClientWebID);
  sp.ParamByName("P_DATA_TYPE").SetAsInteger(DataType);
  sp.ExecLater();
  if (detail) {
    Log("    ClientWebID = " + std::to_string(ClientWebID), false);
    Log("    ClientDataType = " + std::to_string(DataType), false);
    Log("    ClearDataOnClient end", false);
    Log(kSeparatorLine, false);
  }
}

void TClientDataFactory::SetLastUpdate(db::TOraSession& Session) {
  auto& sp = Procedures().ospSetLastUpdate;
  BindProc(sp, Session);
  Session.StartTransaction();
  try {
    sp.Execute();
    Session.Commit();
    LogAlways("Set date of last update");
  } catch (const std::exception& e) {
    // The update's own failure is only logged; a rollback that fails leaves and fails the file.
    Session.Rollback();
    LogError(e.what());
  }
}

// ---- The sub-list routines: holders, personal parameters, accounts, cards, the client's Mifare
// cards

void TClientDataFactory::ProcessHolders(std::int32_t ClientWebID, db::TOraSession& Session,
                                        XmlNode Client) {
  THolder record(ClientWebID);
  ProcessDumpedSubList(Session, FindList(Client, "Holders"), TItemSelector::Named("Holder"),
                       {"   HoldersList begin", "   HoldersList end"}, record);
}

void TClientDataFactory::ProcessADClientParams(std::int32_t ClientWebID, db::TOraSession& Session,
                                               XmlNode Client) {
  XmlNode list = FindList(Client, "ADClientsParams");
  if (!list) return;
  Log(kSeparatorLine, false);
  Log("   ADClientParams begin", false);
  TAdClientParams record(ClientWebID);
  record.ReadFromXml(list);  // the list element is its one item
  record.WriteToDb(Session);
  if (Settings.WebExtendedLogs) record.Dump(*this);
  Log("   ADClientParams end", false);
}

void TClientDataFactory::ProcessAccounts(std::int32_t EmitentWebID, std::int32_t ClientWebID,
                                         XmlNode Client, db::TOraSession& Session) {
  XmlNode list = FindList(Client, "Accounts");
  if (!list) return;
  ClearDataOnClient(ClientWebID, Session, 4, list);
  TAccount record(EmitentWebID, ClientWebID);
  ProcessDumpedSubList(Session, list, TItemSelector::Named("Account"),
                       {"   AccountsListNode begin", "   AccountsListNode end"}, record);
}

void TClientDataFactory::ProcessCards(std::int32_t EmitentWebID, std::int32_t ClientWebID,
                                      XmlNode Client, db::TOraSession& Session) {
  XmlNode list = FindList(Client, "Cards");
  if (!list) return;
  // Cards, their purses, their Mifare cards: each decided by the same Cards element.
  for (std::int32_t dataType = 1; dataType <= 3; ++dataType)
    ClearDataOnClient(ClientWebID, Session, dataType, list);

  // A card's purses and Mifare cards are its own child elements, written right after the card.
  const auto processPurses = [&](const std::string& CardNum, XmlNode Card) {
    TPurse purse(EmitentWebID, CardNum);
    ProcessDumpedSubList(Session, Card, TItemSelector::Named("Purse"),
                         {"   PursesListNode begin", "   PursesListNode end"}, purse);
  };
  const auto processMifareOnCard = [&](const std::string& CardNum, XmlNode Card) {
    TMifareOnCard mifare(CardNum);
    ProcessDumpedSubList(Session, Card, TItemSelector::Named("Mifare"),
                         {"   MifareOnCardListNode begin", "   MifareOnCardListNode end"}, mifare);
  };

  // The frame hands the item to ReadFromXml only; the card element is taken here on its way.
  class TCardOfList : public TCard {
   public:
    using TCard::TCard;
    XmlNode Element;
    void ReadFromXml(XmlNode Item) override {
      Element = Item;
      TCard::ReadFromXml(Item);
    }
  } record(ClientWebID);
  ProcessSubList(Session, list, TItemSelector::Named("Card"),
                 {"   CardsListNode begin", "   CardsListNode end"}, record, [&] {
                   if (Settings.WebExtendedLogs) record.Dump(*this);
                   processPurses(record.Num, record.Element);
                   processMifareOnCard(record.Num, record.Element);
                 });
}

void TClientDataFactory::ProcessMifareOnClient(std::int32_t ClientWebID, db::TOraSession& Session,
                                               XmlNode Client) {
  TMifareOnClient record(ClientWebID);
  ProcessDumpedSubList(Session, FindList(Client, "ClientMifare"), TItemSelector::Named("Mifare"),
                       {"   MifareOnClientList begin", "   MifareOnClientList end"}, record);
}

// ---- The sub-list routines: transactions and IBS item lines

void TClientDataFactory::ProcessTransactions(const TPackageInfo& Header, std::int32_t ClientWebID,
                                             db::TOraSession& Session, XmlNode Client) {
  TTransaction record(Header, ClientWebID);
  ProcessDumpedSubList(Session, FindList(Client, "TRNs"), TItemSelector::Named("TRN"),
                       {"   TrnListNode begin", "   TrnListNode end"}, record);
}

void TClientDataFactory::ProcessIbsTrns(db::TOraSession& Session, XmlNode Client) {
  // Each run of consecutive lines of one parent replaces that parent's stored lines: the first
  // line of a run removes them, and a line named "to_remove" adds nothing.
  class TIbsRun : public TIbsTrn {
   public:
    void WriteToDb(db::TOraSession& Session) override {
      if (IBS139GUID != Previous) Clear(Session);
      if (IBSGUID != kIbsToRemove) TIbsTrn::WriteToDb(Session);
      Previous = IBS139GUID;
    }

   private:
    std::string Previous;  // the previous line's parent; none before the first line
  } record;
  ProcessDumpedSubList(Session, FindList(Client, "IBSs"), TItemSelector::Named("IBS"),
                       {"   IbsTrnListNode begin", "   IbsTrnListNode end"}, record);
}

// ---- The sub-list routines: request results and confirmations

void TClientDataFactory::ProcessRequests(const TRequestKind& Kind, db::TOraSession& Session,
                                         XmlNode Client) {
  const TItemSelector items =
      Kind.ItemName.empty() ? TItemSelector::AllElements() : TItemSelector::Named(Kind.ItemName);
  const std::string lines = "   " + std::string(Kind.Name) + "List ";
  const TListLines listLines{lines + "begin", lines + "end"};
  const XmlNode list = FindList(Client, Kind.ListName);
  if (Kind.Fields.empty()) {
    TConfirmation record(Kind);
    ProcessDumpedSubList(Session, list, items, listLines, record);
  } else {
    TRequestResult record(Kind);
    ProcessDumpedSubList(Session, list, items, listLines, record);
  }
}

// =============================================================================================

void RegisterClientDataProcessor(TProcessorRegistry& Registry, const TParamsStorage& Settings) {
  Registry.Register("ClientData", ProcessorFactoryOf<TClientDataFactory>(Settings));
}

}  // namespace zelk
