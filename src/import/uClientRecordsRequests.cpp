/*
 * Request results and confirmations, each driven by a TRequestKind constant that names its
 * elements, its dump name and a pointer to its procedure in TdmMainDataModule. A result kind also
 * carries a field table and that table's parameter names; a confirmation kind instead carries an
 * id parameter name and a prefix length. TRequestResult reads, writes and dumps through the shared
 * field routines using its kind's table. TConfirmation keeps only the element's name and takes the
 * request id from the characters after the prefix.
 */
#include "import/uClientRecordsRequests.h"

#include <array>

#include "db/db.h"
#include "import/udmConnection.h"

namespace zelk {

namespace {

using R = TRequestResult;
using F = TFieldRead;
using W = TFieldWrite;

// The DR and DD results differ only by the names of their request, group and position.
struct TResultNames {
  std::string_view Id, Group, IdInGroup;                 // in the file
  std::string_view IdParam, GroupParam, IdInGroupParam;  // of the procedure
};

// ID and StateID default to -1 but are written Plain, so an absent one is passed as -1 rather than
// NULL. The group, position, price and cancel cause become NULL at -1, and the dates become NULL
// when empty.
constexpr std::array<TField<R>, 9> ResultFields(TResultNames N) {
  return {{
      {N.Id, F::Lenient, &R::ID, N.IdParam, W::Plain, "ID", -1},
      {"Request_State_ID", F::Lenient, &R::StateID, "P_REQUEST_STATE_ID", W::Plain, "StateID", -1},
      {"Cancel_Cause_ID", F::Lenient, &R::CancelCauseID, "P_CANCEL_CAUSE_ID", W::NullUnless,
       "CancelCauseID", -1},
      {"Date_Begin", F::Lenient, &R::DateBegin, "P_DATE_BEGIN", W::DateText, "DateBegin"},
      {"Date_End", F::Lenient, &R::DateEnd, "P_DATE_END", W::DateText, "DateEnd"},
      {N.Group, F::Lenient, &R::GroupID, N.GroupParam, W::NullUnless, "GroupID", -1},
      {N.IdInGroup, F::Lenient, &R::IdInGroup, N.IdInGroupParam, W::NullUnless, "IdInGroup", -1},
      {"Price", F::Lenient, &R::Price, "P_PRICE", W::NullUnless, "Price", -1},
      {"Date_Of_Answer", F::Lenient, &R::DateOfAnswer, "P_DATE_OF_ANSWER", W::DateText,
       "DateOfAnswer"},
  }};
}

// Passing the DR names to the shared builder gives the DR table; kDdFields below differs only in
// its DD names.
constexpr auto kDrFields = ResultFields({"DR_Request_ID", "DR_Group_ID", "DR_ID_In_Group",
                                         "P_DR_REQUEST_ID", "P_DR_GROUP_ID", "P_DR_ID_IN_GROUP"});
constexpr auto kDdFields = ResultFields({"DD_Request_ID", "DD_Group_ID", "DD_ID_In_Group",
                                         "P_DD_REQUEST_ID", "P_DD_GROUP_ID", "P_DD_ID_IN_GROUP"});

// An oil result has no group, position or price, but the GUID it was given; its request and
// state default to 0.
constexpr TField<R> kOilFields[] = {
    {"RCL_Request_ID", F::Lenient, &R::ID, "P_OIL_REQUEST_ID", W::Plain, "ID", 0},
    {"Request_State_ID", F::Lenient, &R::StateID, "P_REQUEST_STATE_ID", W::Plain, "StateID", 0},
    {"Cancel_Cause_ID", F::Lenient, &R::CancelCauseID, "P_CANCEL_CAUSE_ID", W::NullUnless,
     "CancelCauseID", -1},
    {"Date_Begin", F::Lenient, &R::DateBegin, "P_DATE_BEGIN", W::DateText, "DateBegin"},
    {"Date_End", F::Lenient, &R::DateEnd, "P_DATE_END", W::DateText, "DateEnd"},
    {"Date_Of_Answer", F::Lenient, &R::DateOfAnswer, "P_DATE_OF_ANSWER", W::DateText,
     "DateOfAnswer"},
    {"GUID", F::Lenient, &R::OilGuid, "P_GUID", W::Plain, "OilGuid"},
};

// The first Count characters of a UTF-8 text, as a byte length (fewer when the text is shorter).
std::size_t Utf8Prefix(std::string_view Text, std::size_t Count) {
  // i counts bytes and n counts characters.
  std::size_t i = 0;
  // Each step passes one lead byte and any continuation bytes (10xxxxxx) after it. For "RCL42"
  // with Count 3, i ends at 3; for a shorter text the loop stops at the end of the text.
  for (std::size_t n = 0; n < Count && i < Text.size(); ++n) {
    ++i;
    while (i < Text.size() && (static_cast<unsigned char>(Text[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

using M = TdmMainDataModule;

}  // namespace

// Result kinds carry their table and its TFieldParams names, so WriteToDb's parameter positions
// match the table's rows.
const TRequestKind kDrResults{"DRReqs",        "DRReq",   "DrResult",
                              &M::ospDrResult, kDrFields, TFieldParams<kDrFields>::Names};
// A confirmation kind leaves the table and names empty and gives the id parameter plus the number
// of leading characters to skip in the element name, here 2.
const TRequestKind kConfirmDr{"ConfDRReqs", {}, "ConfirmDr",       &M::ospConfirmDr,
                              {},           {}, "P_DR_REQUEST_ID", 2};
const TRequestKind kDdResults{"DDReqs",        "DDReq",   "DdResult",
                              &M::ospDdResult, kDdFields, TFieldParams<kDdFields>::Names};
const TRequestKind kConfirmDd{"ConfDDReqs", {}, "ConfirmDd",       &M::ospConfirmDd,
                              {},           {}, "P_DD_REQUEST_ID", 2};
const TRequestKind kOilResults{"RCLReqs",        "RCLReq",   "OilResult",
                               &M::ospOilResult, kOilFields, TFieldParams<kOilFields>::Names};
const TRequestKind kConfirmOil{"ConfRCLReqs",      {}, "ConfirmOil", &M::ospConfirmOil, {}, {},
                               "P_OIL_REQUEST_ID", 3};
const TRequestKind kConfirmChHolder{"ConfChHolderReqs",        {}, "ConfirmChHolder",
                                    &M::ospConfirmChHolder,    {}, {},
                                    "P_CH_CARD_HOLDER_REQ_ID", 5};
const TRequestKind kConfirmBlockCard{"ConfLostCardReqs",      {}, "ConfirmBlockCard",
                                     &M::ospConfirmBlockCard, {}, {},
                                     "P_LOST_CARD_REQ_ID",    6};

// ---- Results

void TRequestResult::ReadFromXml(XmlNode Item) {
  ReadFields(*this, Kind.Fields, Item);
}

void TRequestResult::WriteToDb(db::TOraSession& Session) {
  // The pointer to member picks this kind's procedure from the shared data module.
  auto& sp = TFileDataFactory::Procedures().*Kind.Proc;
  BindProc(sp, Session);
  ClearProcParams(sp);
  // Kind.Params was built from the same table as Kind.Fields, so the n-th parameter found is the
  // n-th row that has a parameter.
  SetFields(*this, Kind.Fields, sp.ParamsAt(Kind.Params));
  sp.ExecLater();
}

void TRequestResult::Dump(const TLogClient& To) const {
  DumpFields(To, *this, Kind.Fields, "    ");
}

// ---- Confirmations

void TConfirmation::ReadFromXml(XmlNode Item) {
  // Only the element's name is kept; its attributes and children are not read.
  ElementName = std::string(Item.Name());
}

void TConfirmation::WriteToDb(db::TOraSession& Session) {
  // For example, with a prefix length of 3 and the name "RCL42", start is 3 and the id text is
  // "42".
  const std::size_t start = Utf8Prefix(ElementName, Kind.PrefixLength);
  const std::int32_t id = XmlStrToInt(std::string_view(ElementName).substr(start));
  auto& sp = TFileDataFactory::Procedures().*Kind.Proc;
  BindProc(sp, Session);
  // The id parameter is found by name, whereas result kinds find their parameters by position.
  sp.ParamByName(Kind.IdParam).SetAsInteger(id);
  sp.ExecLater();
}

void TConfirmation::Dump(const TLogClient& To) const {
  // The dump shows the whole element name, prefix included, not the parsed id.
  DumpLine(To, "    ID = " + ElementName);
}

}  // namespace zelk
