#include "import/uProcessorsDataFiles.h"

#include <cstdint>
#include <string>

#include "db/db.h"
#include "import/uClientRecords.h"
#include "import/uParamsStorage.h"
#include "import/udmConnection.h"

namespace zelk {

namespace {

using F = TFieldRead;
using W = TFieldWrite;

// The phone of a client list is written for the clients of types 3 and 4 only.
bool ListHoldsPhone(const TClient& c) {
  return c.Type == 3 || c.Type == 4;
}

// A client list's client: its values are the element's child nodes; the login values are computed
// from the login settings after reading, and the transaction count only decides them.
using CL = TClient;
constexpr TField<CL> kClientListFields[] = {
    {"", F::None, &CL::EmitentWebID, "P_EMITENT_ID_WEB", W::Plain, "EmitentWebID"},
    {"ID", F::Strict, &CL::ID, "P_ZELK_ID", W::Plain, "ClientPetrolID"},
    {"Type", F::Strict, &CL::Type, "P_ZELK_TYPE", W::Plain, "TypeClient"},
    {"Name", F::StrictDecoded, &CL::Name, "P_ZELK_NAME", W::Plain, "ClientName"},
    {"RptName", F::StrictDecoded, &CL::RptName, "P_NAME_FOR_REPORT", W::Plain,
     "ClientNameForReport"},
    {"EMail", F::Strict, &CL::EMail, "P_ZELK_EMAIL", W::Plain, "Email"},
    {"InBL", F::Strict, &CL::InBL, "P_ZELK_INBL"},
    // As written: the database converts the text (an empty one arrives as NULL).
    {"MaxCrdNum", F::Strict, &CL::MaxCrdNum, "P_GRAPH_NUM_CARD", W::Plain, "MaxCardNumber"},
    {"SLALFlag", F::Strict, &CL::SLALFlag, "P_SL_AL_DEBTOR_SIGN", W::Plain, "SignDayliLimitCommon"},
    {"SLINFlag", F::Strict, &CL::SLINFlag, "P_SL_IN_DEBTOR_SIGN", W::Plain,
     "SignDayliLimitIndivid"},
    {"MLALFlag", F::Strict, &CL::MLALFlag, "P_ML_AL_DEBTOR_SIGN", W::Plain,
     "SignMonthlyLimitCommon"},
    {"MLINFlag", F::Strict, &CL::MLINFlag, "P_ML_IN_DEBTOR_SIGN", W::Plain,
     "SignMonthlyLimitIndivid"},
    {"Phone", F::Strict, &CL::Phone, "P_ZELK_PHONE", W::Plain, "Phone", 0, nullptr, ListHoldsPhone},
    {"TrnCount", F::Strict, &CL::TrnCount, "", W::Plain, "TrnCount"},
    {"", F::None, &CL::LoginGenerate, "P_GENERATE_LOGIN", W::Plain, "GenerateLogin"},
    {"", F::None, &CL::LoginOnCardOrEmail, "P_CARD_OR_EMAIL", W::Plain, "LoginOnCardOrEmail"},
    {"", F::None, &CL::PassOfCardNumber, "P_PASSWORD_NUM_CRD", W::Plain, "PassOfCardNumber"},
};

// A client data file's client: the same values from the element's attributes, the phone
// optional; the web identifier is the procedure's answer.
using CD = TClientForDataFile;
constexpr TField<CD> kClientDataFields[] = {
    {"", F::None, &CD::ClientWebID, "", W::Plain, "ClientWebID"},
    {"", F::None, &CD::EmitentNum, "P_ZELK_EMITENT_ID", W::Plain, "EmitentNum"},
    {"", F::None, &CD::FilialNum, "P_ZELK_FILIAL_NUM", W::Plain, "FilialNum"},
    {"", F::None, &CD::EmitentWebID, "", W::Plain, "EmitentWebID"},
    {"ID", F::StrictAttr, &CD::ID, "P_ZELK_CLIENT_ID", W::Plain, "ClientPetrolID"},
    {"Type", F::StrictAttr, &CD::Type, "P_ZELK_CLIENT_TYPE", W::Plain, "TypeClient"},
    {"Name", F::StrictAttrDecoded, &CD::Name, "P_ZELK_CLIENT_NAME", W::Plain, "ClientName"},
    {"RptName", F::StrictAttrDecoded, &CD::RptName, "P_NAME_FOR_REPORT", W::Plain,
     "ClientNameForReport"},
    {"EMail", F::StrictAttr, &CD::EMail, "P_ZELK_CLIENT_MAIL", W::Plain, "Email"},
    {"InBL", F::StrictAttr, &CD::InBL, "P_ZELK_CLIENT_INBL"},
    {"SLALFlag", F::StrictAttr, &CD::SLALFlag, "P_SL_AL_DEBTOR_SIGN", W::Plain,
     "SignDayliLimitCommon"},
    {"SLINFlag", F::StrictAttr, &CD::SLINFlag, "P_SL_IN_DEBTOR_SIGN", W::Plain,
     "SignDayliLimitIndivid"},
    {"MLALFlag", F::StrictAttr, &CD::MLALFlag, "P_ML_AL_DEBTOR_SIGN", W::Plain,
     "SignMonthlyLimitCommon"},
    {"MLINFlag", F::StrictAttr, &CD::MLINFlag, "P_ML_IN_DEBTOR_SIGN", W::Plain,
     "SignMonthlyLimitIndivid"},
    {"Phone", F::OptionalAttr, &CD::Phone, "P_ZELK_CLIENT_PHONE", W::Plain, "Phone"},
};

// The client list's dump lines: the identity and contacts, the login values, the debtor signs.
constexpr std::string_view kClientListDump[] = {"EmitentWebID",
                                                "ClientPetrolID",
                                                "TypeClient",
                                                "ClientName",
                                                "ClientNameForReport",
                                                "Email",
                                                "Phone",
                                                "GenerateLogin",
                                                "LoginOnCardOrEmail",
                                                "MaxCardNumber",
                                                "PassOfCardNumber",
                                                "SignDayliLimitCommon",
                                                "SignDayliLimitIndivid",
                                                "SignMonthlyLimitCommon",
                                                "SignMonthlyLimitIndivid",
                                                "TrnCount"};
// The client data's: its web identifier and owners first, then as the list's without the login.
constexpr std::string_view kClientDataDump[] = {"ClientWebID",
                                                "EmitentNum",
                                                "FilialNum",
                                                "EmitentWebID",
                                                "ClientPetrolID",
                                                "TypeClient",
                                                "ClientName",
                                                "ClientNameForReport",
                                                "Email",
                                                "Phone",
                                                "SignDayliLimitCommon",
                                                "SignDayliLimitIndivid",
                                                "SignMonthlyLimitCommon",
                                                "SignMonthlyLimitIndivid"};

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
  ReadFields<TClient>(*this, kClientListFields, Client);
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
  SetFieldParams<kClientListFields>(*this, sp);
  sp.Execute();
  CheckResultCode(sp);
}

void TClient::Dump(const TLogClient& To) const {
  DumpLine(To, kSeparatorLine);
  DumpFields<TClient>(To, *this, kClientListFields, "", kClientListDump);
}

void TClientListFactory::Execute() {
  TFrame frame;
  frame.TimeKey = "ClientList";
  frame.Body = [this](TPackageInfo& header, db::TOraSession& session, XmlNode root) {
    TClient c(header.EmitentWebID, Settings);
    ProcessListInTransaction(session, root, TItemSelector::Named("Client"),
                             {"ClientList begin", "ClientList end"}, false, c,
                             [&] { c.Dump(*this); });
  };
  RunFrame(frame);
}

// =============================================================================================
// Client data

void TClientForDataFile::ReadFromXml(XmlNode Client) {
  ReadFields<TClientForDataFile>(*this, kClientDataFields, Client);
}

void TClientForDataFile::WriteToDb(db::TOraSession& Session) {
  auto& sp = TFileDataFactory::Procedures().ospClientDataUpdate;
  BindProc(sp, Session);
  SetFieldParams<kClientDataFields>(*this, sp);
  sp.Execute();
  ClientWebID = sp.ParamByName("P_CLIENT_ID_WEB").AsInteger();
  CheckErrorText(sp);
}

void TClientForDataFile::Dump(const TLogClient& To) const {
  DumpLine(To, kSeparatorLine);
  DumpFields<TClientForDataFile>(To, *this, kClientDataFields, "", kClientDataDump);
}

// =============================================================================================

void RegisterClientProcessors(TProcessorRegistry& Registry, const TParamsStorage& Settings) {
  Registry.Register("ClientListConfirm", ProcessorFactoryOf<TClientListConfirmFactory>(Settings));
  Registry.Register("ClientList", ProcessorFactoryOf<TClientListFactory>(Settings));
}

}  // namespace zelk
