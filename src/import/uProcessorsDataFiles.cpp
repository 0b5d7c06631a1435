/*
 * Writes client list confirmations, client lists and client data to the database. The client field
 * tables are joined at compile time from a shared identity part and a shared debtor-sign part,
 * plus the entries each file has alone. One entry therefore fixes the reading, the procedure
 * parameter and the dump label: the client list reads child nodes, the client data file reads
 * attributes. Each factory's Execute gives RunFrame a timed body that runs the root's Client items
 * in one transaction through a single reused record. Dumps print named subsets of a table in a set
 * order.
 */
#include "import/uProcessorsDataFiles.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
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

// A client's values that both client files carry: the client list as the element's child nodes,
// the client data file as its attributes (Read and ReadDecoded); the procedures name some of
// them differently.
struct TClientParams {
  // Holds only the procedure parameter names that differ between the two client procedures; the
  // XML names and dump labels are the same for both.
  std::string_view Id, Type, Name, EMail, InBL;
};

// Six entries in one order for both files. RptName goes to P_NAME_FOR_REPORT in both, and InBL has
// no dump label; none of the dump lists names it.
template <class R>
constexpr std::array<TField<R>, 6> ClientIdentity(F Read, F ReadDecoded, TClientParams P) {
  return {{
      {"ID", Read, &R::ID, P.Id, W::Plain, "ClientPetrolID"},
      {"Type", Read, &R::Type, P.Type, W::Plain, "TypeClient"},
      {"Name", ReadDecoded, &R::Name, P.Name, W::Plain, "ClientName"},
      {"RptName", ReadDecoded, &R::RptName, "P_NAME_FOR_REPORT", W::Plain, "ClientNameForReport"},
      {"EMail", Read, &R::EMail, P.EMail, W::Plain, "Email"},
      {"InBL", Read, &R::InBL, P.InBL},
  }};
}

// Both procedures take the four debtor signs under the same parameters, each file reading them
// with its own mode.
template <class R>
constexpr std::array<TField<R>, 4> DebtorSigns(F Read) {
  return {{
      {"SLALFlag", Read, &R::SLALFlag, "P_SL_AL_DEBTOR_SIGN", W::Plain, "SignDayliLimitCommon"},
      {"SLINFlag", Read, &R::SLINFlag, "P_SL_IN_DEBTOR_SIGN", W::Plain, "SignDayliLimitIndivid"},
      {"MLALFlag", Read, &R::MLALFlag, "P_ML_AL_DEBTOR_SIGN", W::Plain, "SignMonthlyLimitCommon"},
      {"MLINFlag", Read, &R::MLINFlag, "P_ML_IN_DEBTOR_SIGN", W::Plain, "SignMonthlyLimitIndivid"},
  }};
}

// The parts of a table, one after the other.
template <class T, std::size_t A, std::size_t B>
constexpr std::array<T, A + B> Join(const std::array<T, A>& First, const std::array<T, B>& Second) {
  // all is value-initialised so the function can stay constexpr. The first A entries are copied,
  // then the B entries after them: joining a 1-entry and a 6-entry table gives 7 entries, the
  // second table at indices 1 to 6.
  std::array<T, A + B> all{};
  for (std::size_t i = 0; i < A; ++i) all[i] = First[i];
  for (std::size_t i = 0; i < B; ++i) all[A + i] = Second[i];
  return all;
}

// A client list's client: the login values are computed from the login settings after reading,
// and the transaction count only decides them.
using CL = TClient;
// Seventeen entries: 1 + 6 identity entries, then 1 + 4 debtor-sign entries, then 5 more. The
// three login entries have no XML name because SetLoginPolicy sets them, and TrnCount has an empty
// parameter name.
constexpr auto kClientListFields = Join(
    Join(Join(std::array<TField<CL>, 1>{{
                  {"", F::None, &CL::EmitentWebID, "P_EMITENT_ID_WEB", W::Plain, "EmitentWebID"},
              }},
              ClientIdentity<CL>(
                  F::Strict, F::StrictDecoded,
                  {"P_ZELK_ID", "P_ZELK_TYPE", "P_ZELK_NAME", "P_ZELK_EMAIL", "P_ZELK_INBL"})),
         Join(std::array<TField<CL>, 1>{{
                  // As written: the database converts the text (an empty one arrives as NULL).
                  {"MaxCrdNum", F::Strict, &CL::MaxCrdNum, "P_GRAPH_NUM_CARD", W::Plain,
                   "MaxCardNumber"},
              }},
              DebtorSigns<CL>(F::Strict))),
    std::array<TField<CL>, 5>{{
        {"Phone", F::Strict, &CL::Phone, "P_ZELK_PHONE", W::Plain, "Phone", 0, nullptr,
         ListHoldsPhone},
        {"TrnCount", F::Strict, &CL::TrnCount, "", W::Plain, "TrnCount"},
        {"", F::None, &CL::LoginGenerate, "P_GENERATE_LOGIN", W::Plain, "GenerateLogin"},
        {"", F::None, &CL::LoginOnCardOrEmail, "P_CARD_OR_EMAIL", W::Plain, "LoginOnCardOrEmail"},
        {"", F::None, &CL::PassOfCardNumber, "P_PASSWORD_NUM_CRD", W::Plain, "PassOfCardNumber"},
    }});

// A client data file's client: the phone is optional; the web identifier is the procedure's
// answer.
using CD = TClientForDataFile;
// Fifteen entries: 4 + 6, then 4 debtor signs + 1 phone. ClientWebID and EmitentWebID have empty
// parameter names; WriteToDb fills ClientWebID from P_CLIENT_ID_WEB.
constexpr auto kClientDataFields =
    Join(Join(std::array<TField<CD>, 4>{{
                  {"", F::None, &CD::ClientWebID, "", W::Plain, "ClientWebID"},
                  {"", F::None, &CD::EmitentNum, "P_ZELK_EMITENT_ID", W::Plain, "EmitentNum"},
                  {"", F::None, &CD::FilialNum, "P_ZELK_FILIAL_NUM", W::Plain, "FilialNum"},
                  {"", F::None, &CD::EmitentWebID, "", W::Plain, "EmitentWebID"},
              }},
              ClientIdentity<CD>(F::StrictAttr, F::StrictAttrDecoded,
                                 {"P_ZELK_CLIENT_ID", "P_ZELK_CLIENT_TYPE", "P_ZELK_CLIENT_NAME",
                                  "P_ZELK_CLIENT_MAIL", "P_ZELK_CLIENT_INBL"})),
         Join(DebtorSigns<CD>(F::StrictAttr),
              std::array<TField<CD>, 1>{{
                  {"Phone", F::OptionalAttr, &CD::Phone, "P_ZELK_CLIENT_PHONE", W::Plain, "Phone"},
              }}));

using TDumpPart = std::span<const std::string_view>;

// The dump lines of both clients, in parts: their identity and contacts, then their debtor signs.
constexpr std::string_view kIdentityDump[] = {"EmitentWebID", "ClientPetrolID",      "TypeClient",
                                              "ClientName",   "ClientNameForReport", "Email",
                                              "Phone"};
constexpr std::string_view kDebtorSignsDump[] = {"SignDayliLimitCommon", "SignDayliLimitIndivid",
                                                 "SignMonthlyLimitCommon",
                                                 "SignMonthlyLimitIndivid"};
// The client list's login values, between the two; its transaction count comes last.
constexpr std::string_view kLoginDump[] = {"GenerateLogin", "LoginOnCardOrEmail", "MaxCardNumber",
                                           "PassOfCardNumber"};
// A part of its own, so the transaction count is printed after the debtor signs.
constexpr std::string_view kTrnCountDump[] = {"TrnCount"};
// The client data's web identifier and owners, before the two.
constexpr std::string_view kClientDataDump[] = {"ClientWebID", "EmitentNum", "FilialNum"};

}  // namespace

// =============================================================================================
// Client list confirmation

void TConfirmClientState::ReadFromXml(XmlNode Client) {
  // Reads by position, not by name: the first three child nodes are ID, Type and State, whatever
  // they are called. Any nodes beyond the third are ignored, and fewer than three raise
  // EDataFileError naming the element.
  if (Client.ChildNodeCount() < 3)
    throw EDataFileError("Element \"" + std::string(Client.Name()) +
                         "\" holds fewer than three values");
  ID = ReadNodeInt(Client.ChildNode(0));
  Type = ReadNodeInt(Client.ChildNode(1));
  State = ReadNodeInt(Client.ChildNode(2));
}

// EmitentWebID comes from the package header through the constructor. An error text from the
// procedure raises through CheckErrorText.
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
  // Logs the header's version and its emitent and filial numbers for the package.
  frame.HeaderLines = [this](const TPackageInfo& header) {
    LogAlways("Package version: " + header.VersionUtils);
    LogAlways("Emitent: " + std::to_string(header.EmitentID) +
              " Filial: " + std::to_string(header.FilialNum));
  };
  frame.Body = [this](TPackageInfo& header, db::TOraSession& session, XmlNode root) {
    TConfirmClientState record(header.EmitentWebID);
    // The root itself is the list of Client items, not a child found by name. The dump prints the
    // three values last read as parameter lines.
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
  // Must come after ReadFields, because the policy depends on Type and TrnCount, which are only
  // known once the item is read.
  SetLoginPolicy(TrnCount, settings_);
}

// Even types take the person settings and odd types the firm settings; a negative odd type also
// takes the firm branch, since its remainder is -1. Example: Type 2 with GenerateLogin on,
// CheckTrnExists on and TrnCount 0 gives trnAllows false. LoginGenerate and PassOfCardNumber are
// then 0, while LoginOnCardOrEmail still follows CardGrNumToLogin. PassOfCardNumber is always 0
// for the firm branch.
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

// The result is judged by CheckResultCode here, while the confirmation and client data procedures
// use CheckErrorText.
void TClient::WriteToDb(db::TOraSession& Session) {
  auto& sp = TFileDataFactory::Procedures().ospClientListUpdate;
  BindProc(sp, Session);
  SetFieldParams<kClientListFields>(*this, sp);
  sp.Execute();
  CheckResultCode(sp);
}

void TClient::Dump(const TLogClient& To) const {
  DumpLine(To, kSeparatorLine);
  // Prints the table's entries by label, part by part. The order is therefore identity, login
  // values, debtor signs, then TrnCount, not the table's own order.
  for (TDumpPart part : {TDumpPart(kIdentityDump), TDumpPart(kLoginDump),
                         TDumpPart(kDebtorSignsDump), TDumpPart(kTrnCountDump)})
    DumpFields<TClient>(To, *this, kClientListFields, "", part);
}

void TClientListFactory::Execute() {
  TFrame frame;
  frame.TimeKey = "ClientList";
  frame.Body = [this](TPackageInfo& header, db::TOraSession& session, XmlNode root) {
    // The record takes Settings for SetLoginPolicy and is reused for every Client item of the
    // root.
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
  // The web identifier is read before CheckErrorText, so it is taken from the procedure's output
  // whether or not the check then raises.
  ClientWebID = sp.ParamByName("P_CLIENT_ID_WEB").AsInteger();
  CheckErrorText(sp);
}

void TClientForDataFile::Dump(const TLogClient& To) const {
  DumpLine(To, kSeparatorLine);
  // Prints the owners and web identifier first, then the identity, then the debtor signs; this
  // record has no login values or transaction count.
  for (TDumpPart part :
       {TDumpPart(kClientDataDump), TDumpPart(kIdentityDump), TDumpPart(kDebtorSignsDump)})
    DumpFields<TClientForDataFile>(To, *this, kClientDataFields, "", part);
}

// =============================================================================================

void RegisterClientProcessors(TProcessorRegistry& Registry, const TParamsStorage& Settings) {
  Registry.Register("ClientListConfirm", ProcessorFactoryOf<TClientListConfirmFactory>(Settings));
  Registry.Register("ClientList", ProcessorFactoryOf<TClientListFactory>(Settings));
}

}  // namespace zelk
