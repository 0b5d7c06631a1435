#include "import/uProcessorsDataFiles.h"

#include <cstdint>
#include <deque>

#include "db/db.h"
#include "import/uParamsStorage.h"
#include "import/udmConnection.h"

namespace zelk {

namespace {

// The debtor flags of the daily and monthly limits, as both client procedures take them.
void SetDebtorSigns(db::TOraDataSet& Proc, const TClient& Client) {
  Proc.ParamByName("P_SL_AL_DEBTOR_SIGN").SetAsInteger(Client.SLALFlag);
  Proc.ParamByName("P_SL_IN_DEBTOR_SIGN").SetAsInteger(Client.SLINFlag);
  Proc.ParamByName("P_ML_AL_DEBTOR_SIGN").SetAsInteger(Client.MLALFlag);
  Proc.ParamByName("P_ML_IN_DEBTOR_SIGN").SetAsInteger(Client.MLINFlag);
}

// The dump lines of a client's identity and contacts, shared by the client list and client data.
void DumpIdentity(const TLogClient& To, const TClient& c) {
  To.Log("EmitentWebID = " + std::to_string(c.EmitentWebID), false);
  To.Log("ClientPetrolID = " + std::to_string(c.ID), false);
  To.Log("TypeClient = " + std::to_string(c.Type), false);
  To.Log("ClientName = " + c.Name, false);
  To.Log("ClientNameForReport = " + c.RptName, false);
  To.Log("Email = " + c.EMail, false);
  To.Log("Phone = " + c.Phone, false);
}

void DumpDebtorSigns(const TLogClient& To, const TClient& c) {
  To.Log("SignDayliLimitCommon = " + std::to_string(c.SLALFlag), false);
  To.Log("SignDayliLimitIndivid = " + std::to_string(c.SLINFlag), false);
  To.Log("SignMonthlyLimitCommon = " + std::to_string(c.MLALFlag), false);
  To.Log("SignMonthlyLimitIndivid = " + std::to_string(c.MLINFlag), false);
}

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

// =============================================================================================
// Client list confirmation

void TConfirmClientState::ReadFromXml(XmlNode Client) {
  if (Client.ChildNodeCount() < 3)
    throw EDataFileError("Element \"" + std::string(Client.Name()) +
                         "\" holds fewer than three values");
  ID = ReadNodeInt(Client.ChildNode(0));
  Type = ReadNodeInt(Client.ChildNode(1));
  State = ReadNodeInt(Client.ChildNode(2));
}

void TConfirmClientState::WriteToDb(db::TOraSession& Session) {
  auto& sp = TFileDataFactory::Procedures().ospClientListConfirmUpdate;
  BindProc(sp, Session);
  sp.ParamByName("P_EMITENT_ID_WEB").SetAsInteger(EmitentWebID);
  sp.ParamByName("P_ZELK_ID").SetAsInteger(ID);
  sp.ParamByName("P_ZELK_TYPE").SetAsInteger(Type);
  sp.ParamByName("P_ZELK_STATE").SetAsInteger(State);
  sp.Execute();
  CheckErrorText(sp);
}

void TClientListConfirmFactory::Execute() {
  TFrame frame;
  frame.TimeKey = "ClientConfirm";
  frame.HeaderLines = [this](const TPackageInfo& header) {
    LogAlways("Package version: " + header.VersionUtils);
    LogAlways("Emitent: " + std::to_string(header.EmitentID) +
              " Filial: " + std::to_string(header.FilialNum));
  };
  frame.Body = [this](TPackageInfo& header, db::TOraSession& session, XmlNode root) {
    TConfirmClientState record(header.EmitentWebID);
    ProcessListInTransaction(session, root, TItemSelector::Named("Client"),
                             {"ClientConfirm begin", "ClientConfirm end"}, false, record, [&] {
                               Log("P_ZELK_ID = " + std::to_string(record.ID), false);
                               Log("P_ZELK_TYPE = " + std::to_string(record.Type), false);
                               Log("P_ZELK_STATE = " + std::to_string(record.State), false);
                             });
  };
  RunFrame(frame);
}

// =============================================================================================
// Client list

void TClient::ReadFromXml(XmlNode Client) {
  ID = ReadStrictInt(Client, "ID");
  Type = ReadStrictInt(Client, "Type");
  Name = ReadStrictTextDecoded(Client, "Name");
  RptName = ReadStrictTextDecoded(Client, "RptName");
  EMail = ReadStrictText(Client, "EMail");
  InBL = ReadStrictInt(Client, "InBL");
  MaxCrdNum = ReadStrictText(Client, "MaxCrdNum");
  SLALFlag = ReadStrictInt(Client, "SLALFlag");
  SLINFlag = ReadStrictInt(Client, "SLINFlag");
  MLALFlag = ReadStrictInt(Client, "MLALFlag");
  MLINFlag = ReadStrictInt(Client, "MLINFlag");
  Phone = (Type == 3 || Type == 4) ? ReadStrictText(Client, "Phone") : std::string();
  TrnCount = ReadStrictInt(Client, "TrnCount");
  SetLoginPolicy(TrnCount, settings_);
}

void TClient::SetLoginPolicy(std::int32_t TrnCount, const TParamsStorage& Settings) {
  const bool trnAllows = !Settings.CheckTrnExists || TrnCount != 0;
  const bool forPerson = Settings.GenerateLogin && trnAllows;
  const bool forFirm = Settings.GenerateLoginForFirm && trnAllows;
  if (Type % 2 == 0) {
    LoginGenerate = forPerson ? 1 : 0;
    LoginOnCardOrEmail = Settings.CardGrNumToLogin ? 1 : 0;
    PassOfCardNumber =
        (forPerson && Settings.CardGrNumToLogin && Settings.PasswordIsLogin == 1) ? 1 : 0;
  } else {
    LoginGenerate = forFirm ? 1 : 0;
    LoginOnCardOrEmail = Settings.CardGrNumToLoginFirm ? 1 : 0;
    PassOfCardNumber = 0;
  }
}

void TClient::WriteToDb(db::TOraSession& Session) {
  auto& sp = TFileDataFactory::Procedures().ospClientListUpdate;
  BindProc(sp, Session);
  sp.ParamByName("P_EMITENT_ID_WEB").SetAsInteger(EmitentWebID);
  sp.ParamByName("P_ZELK_ID").SetAsInteger(ID);
  sp.ParamByName("P_ZELK_TYPE").SetAsInteger(Type);
  sp.ParamByName("P_ZELK_NAME").SetAsString(Name);
  sp.ParamByName("P_ZELK_EMAIL").SetAsString(EMail);
  sp.ParamByName("P_ZELK_PHONE").SetAsString(Phone);
  sp.ParamByName("P_ZELK_INBL").SetAsInteger(InBL);
  SetDebtorSigns(sp, *this);
  // As written: the database converts the text (an empty one arrives as NULL).
  sp.ParamByName("P_GRAPH_NUM_CARD").SetAsString(MaxCrdNum);
  sp.ParamByName("P_GENERATE_LOGIN").SetAsInteger(LoginGenerate);
  sp.ParamByName("P_CARD_OR_EMAIL").SetAsInteger(LoginOnCardOrEmail);
  sp.ParamByName("P_NAME_FOR_REPORT").SetAsString(RptName);
  sp.ParamByName("P_PASSWORD_NUM_CRD").SetAsInteger(PassOfCardNumber);
  sp.Execute();
  CheckResultCode(sp);
}

void TClientListFactory::Execute() {
  TFrame frame;
  frame.TimeKey = "ClientList";
  frame.Body = [this](TPackageInfo& header, db::TOraSession& session, XmlNode root) {
    TClient c(header.EmitentWebID, Settings);
    ProcessListInTransaction(
        session, root, TItemSelector::Named("Client"), {"ClientList begin", "ClientList end"},
        false, c, [&] {
          Log(kSeparatorLine, false);
          DumpIdentity(*this, c);
          Log("GenerateLogin = " + std::to_string(c.LoginGenerate), false);
          Log("LoginOnCardOrEmail = " + std::to_string(c.LoginOnCardOrEmail), false);
          Log("MaxCardNumber = " + c.MaxCrdNum, false);
          Log("PassOfCardNumber = " + std::to_string(c.PassOfCardNumber), false);
          DumpDebtorSigns(*this, c);
          Log("TrnCount = " + std::to_string(c.TrnCount), false);
        });
  };
  RunFrame(frame);
}

// =============================================================================================
// Client data

void TClientForDataFile::ReadFromXml(XmlNode Client) {
  ID = ReadStrictAttrInt(Client, "ID");
  Type = ReadStrictAttrInt(Client, "Type");
  Name = ReadStrictAttrTextDecoded(Client, "Name");
  RptName = ReadStrictAttrTextDecoded(Client, "RptName");
  EMail = ReadStrictAttrText(Client, "EMail");
  InBL = ReadStrictAttrInt(Client, "InBL");
  SLALFlag = ReadStrictAttrInt(Client, "SLALFlag");
  SLINFlag = ReadStrictAttrInt(Client, "SLINFlag");
  MLALFlag = ReadStrictAttrInt(Client, "MLALFlag");
  MLINFlag = ReadStrictAttrInt(Client, "MLINFlag");
  Phone = ReadOptionalAttrText(Client, "Phone").value_or(std::string());
}

void TClientForDataFile::WriteToDb(db::TOraSession& Session) {
  auto& sp = TFileDataFactory::Procedures().ospClientDataUpdate;
  BindProc(sp, Session);
  sp.ParamByName("P_ZELK_EMITENT_ID").SetAsInteger(EmitentNum);
  sp.ParamByName("P_ZELK_CLIENT_ID").SetAsInteger(ID);
  sp.ParamByName("P_ZELK_CLIENT_TYPE").SetAsInteger(Type);
  sp.ParamByName("P_ZELK_FILIAL_NUM").SetAsInteger(FilialNum);
  sp.ParamByName("P_ZELK_CLIENT_NAME").SetAsString(Name);
  sp.ParamByName("P_ZELK_CLIENT_MAIL").SetAsString(EMail);
  sp.ParamByName("P_ZELK_CLIENT_PHONE").SetAsString(Phone);
  sp.ParamByName("P_ZELK_CLIENT_INBL").SetAsInteger(InBL);
  SetDebtorSigns(sp, *this);
  sp.ParamByName("P_NAME_FOR_REPORT").SetAsString(RptName);
  sp.Execute();
  ClientWebID = sp.ParamByName("P_CLIENT_ID_WEB").AsInteger();
  CheckErrorText(sp);
}

void TClientDataFactory::Execute() {
  TFrame frame;
  frame.ItemBody = [this](TPackageInfo& header, db::TOraSession& session, XmlItemReader& items) {
    LogAlways("ClientData begin");
    try {
      ProcessClients(header, session, items);
    } catch (const std::exception& e) {
      // The session is gone or cannot hold a transaction: the clients after this one were not
      // read, so the file fails and the package is tried again as a whole.
      LogError(e.what());
      throw;
    }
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
       [](Self& f, const Ctx& c) { f.ProcessDrResults(c.Session, c.Element); }},
      {"ConfDRReqs", "ConfirmDr",
       [](Self& f, const Ctx& c) { f.ProcessConfirmDr(c.Session, c.Element); }},
      {"DDReqs", "DdResult",
       [](Self& f, const Ctx& c) { f.ProcessDdResults(c.Session, c.Element); }},
      {"ConfDDReqs", "ConfirmDd",
       [](Self& f, const Ctx& c) { f.ProcessConfirmDd(c.Session, c.Element); }},
      {"Cards", "Cards",
       [](Self& f, const Ctx& c) {
         f.ProcessCards(c.Client.EmitentWebID, c.Client.ClientWebID, c.Element, c.Session);
       }},
      {"TRNs", "Transaction",
       [](Self& f, const Ctx& c) {
         f.ProcessTransactions(c.Header, c.Client.ClientWebID, c.Session, c.Element);
       }},
      {"RCLReqs", "OilResult",
       [](Self& f, const Ctx& c) { f.ProcessOilResults(c.Session, c.Element); }},
      {"ConfRCLReqs", "ConfirmOil",
       [](Self& f, const Ctx& c) { f.ProcessConfirmOil(c.Session, c.Element); }},
      {"ConfChHolderReqs", "ConfirmChHolder",
       [](Self& f, const Ctx& c) { f.ProcessConfirmChHolder(c.Session, c.Element); }},
      {"ConfLostCardReqs", "ConfirmBlockCard",
       [](Self& f, const Ctx& c) { f.ProcessConfirmBlockCard(c.Session, c.Element); }},
      {"IBSs", "Ibs", [](Self& f, const Ctx& c) { f.ProcessIbsTrns(c.Session, c.Element); }},
      {"ClientMifare", "MifareOnClient",
       [](Self& f, const Ctx& c) {
         f.ProcessMifareOnClient(c.Client.ClientWebID, c.Session, c.Element);
       }},
  }};
  return table;
}

void TClientDataFactory::DumpClient(const TClientForDataFile& c) {
  Log(kSeparatorLine, false);
  Log("ClientWebID = " + std::to_string(c.ClientWebID), false);
  Log("EmitentNum = " + std::to_string(c.EmitentNum), false);
  Log("FilialNum = " + std::to_string(c.FilialNum), false);
  DumpIdentity(*this, c);
  DumpDebtorSigns(*this, c);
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
  const auto commitFailed = [&](const db::ECommitFailed& e) {
    held.Settle();
    LogError("ClientWebID = " + std::to_string(committedWebID));
    LogError(e.what());
    HandleDbError(Session, e);
  };
  // The whole file was checked before its header was written; a node is read when its turn
  // comes and is gone at the next one. Should the file no longer read as it was checked, the
  // clients before stay as committed and the file fails.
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
            if (Settings.WebExtendedLogs) DumpClient(client);
            const TClientContext context{Header, client, node, Session};
            for (const TSubList& list : SubLists())
              Timed(std::string(list.TimeKey), [&] { list.Run(*this, context); });
          }
          Session.CommitWithNext();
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
        held.Settle();
        LogError("ClientWebID = " + std::to_string(client.ClientWebID));
        LogError(e.what());
        HandleDbError(Session, e);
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

// The fifteen sub-list routines are written with their records: uClientRecordsCards.cpp,
// uClientRecordsTrn.cpp and uClientRecordsRequests.cpp.

// =============================================================================================

void RegisterClientProcessors(TProcessorRegistry& Registry, const TParamsStorage& Settings) {
  Registry.Register("ClientListConfirm", ProcessorFactoryOf<TClientListConfirmFactory>(Settings));
  Registry.Register("ClientList", ProcessorFactoryOf<TClientListFactory>(Settings));
  Registry.Register("ClientData", ProcessorFactoryOf<TClientDataFactory>(Settings));
}

}  // namespace zelk
