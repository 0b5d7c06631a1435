#include "import/uProcessorsDataFiles.h"

#include <cstdint>
#include <string>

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

void TClientForDataFile::Dump(const TLogClient& To) const {
  To.Log(kSeparatorLine, false);
  To.Log("ClientWebID = " + std::to_string(ClientWebID), false);
  To.Log("EmitentNum = " + std::to_string(EmitentNum), false);
  To.Log("FilialNum = " + std::to_string(FilialNum), false);
  DumpIdentity(To, *this);
  DumpDebtorSigns(To, *this);
}

// =============================================================================================

void RegisterClientProcessors(TProcessorRegistry& Registry, const TParamsStorage& Settings) {
  Registry.Register("ClientListConfirm", ProcessorFactoryOf<TClientListConfirmFactory>(Settings));
  Registry.Register("ClientList", ProcessorFactoryOf<TClientListFactory>(Settings));
}

}  // namespace zelk
