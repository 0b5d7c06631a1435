#include "import/uClientRecordsRequests.h"

#include "db/db.h"
#include "import/uClientRecords.h"
#include "import/udmConnection.h"

namespace zelk {

namespace {

const TDRResult::TNames kDrNames{"DR_Request_ID",   "DR_Group_ID",   "DR_ID_In_Group",
                                 "P_DR_REQUEST_ID", "P_DR_GROUP_ID", "P_DR_ID_IN_GROUP"};
const TDRResult::TNames kDdNames{"DD_Request_ID",   "DD_Group_ID",   "DD_ID_In_Group",
                                 "P_DD_REQUEST_ID", "P_DD_GROUP_ID", "P_DD_ID_IN_GROUP"};

// The first Count characters of a UTF-8 text, as a byte length (fewer when the text is shorter).
std::size_t Utf8Prefix(std::string_view Text, std::size_t Count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < Count && i < Text.size(); ++n) {
    ++i;
    while (i < Text.size() && (static_cast<unsigned char>(Text[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

}  // namespace

// ---- Results

void TDRResult::ReadResult(XmlNode Item, const TNames& Names) {
  ID = ReadLenientInt(Item, Names.IdAttr, -1);
  StateID = ReadLenientInt(Item, "Request_State_ID", -1);
  CancelCauseID = ReadLenientInt(Item, "Cancel_Cause_ID", -1);
  DateBegin = ReadLenientText(Item, "Date_Begin");
  DateEnd = ReadLenientText(Item, "Date_End");
  GroupID = ReadLenientInt(Item, Names.GroupAttr, -1);
  IdInGroup = ReadLenientInt(Item, Names.IdInGroupAttr, -1);
  Price = ReadLenientFloat(Item, "Price", -1.0);
  DateOfAnswer = ReadLenientText(Item, "Date_Of_Answer");
}

void TDRResult::PrepareCall(db::TOraQuery& Proc, db::TOraSession& Session) const {
  BindProc(Proc, Session);
  ClearProcParams(Proc);
  Proc.ParamByName("P_REQUEST_STATE_ID").SetAsInteger(StateID);
  SetIntUnless(Proc, "P_CANCEL_CAUSE_ID", CancelCauseID);
  SetDateText(Proc, "P_DATE_BEGIN", DateBegin);
  SetDateText(Proc, "P_DATE_END", DateEnd);
  SetDateText(Proc, "P_DATE_OF_ANSWER", DateOfAnswer);
}

void TDRResult::WriteResult(db::TOraQuery& Proc, db::TOraSession& Session,
                            const TNames& Names) const {
  PrepareCall(Proc, Session);
  Proc.ParamByName(Names.IdParam).SetAsInteger(ID);
  SetIntUnless(Proc, Names.GroupParam, GroupID);
  SetIntUnless(Proc, Names.IdInGroupParam, IdInGroup);
  SetFloatUnless(Proc, "P_PRICE", Price);
  Proc.ExecLater();
}

void TDRResult::ReadFromXml(XmlNode Item) {
  ReadResult(Item, kDrNames);
}

void TDRResult::WriteToDb(db::TOraSession& Session) {
  WriteResult(TFileDataFactory::Procedures().ospDrResult, Session, kDrNames);
}

void TDRResult::Dump(const TLogClient& To) const {
  DumpLine(To, "    ID = " + std::to_string(ID));
  DumpLine(To, "    StateID = " + std::to_string(StateID));
  DumpLine(To, "    CancelCauseID = " + std::to_string(CancelCauseID));
  DumpLine(To, "    DateBegin = " + DateBegin);
  DumpLine(To, "    DateEnd = " + DateEnd);
  DumpLine(To, "    GroupID = " + std::to_string(GroupID));
  DumpLine(To, "    IdInGroup = " + std::to_string(IdInGroup));
  DumpLine(To, "    Price = " + DumpFloat(Price));
  DumpLine(To, "    DateOfAnswer = " + DateOfAnswer);
}

void TDDResult::ReadFromXml(XmlNode Item) {
  ReadResult(Item, kDdNames);
}

void TDDResult::WriteToDb(db::TOraSession& Session) {
  WriteResult(TFileDataFactory::Procedures().ospDdResult, Session, kDdNames);
}

void TOILResult::ReadFromXml(XmlNode Item) {
  ID = ReadLenientInt(Item, "RCL_Request_ID", 0);
  StateID = ReadLenientInt(Item, "Request_State_ID", 0);
  CancelCauseID = ReadLenientInt(Item, "Cancel_Cause_ID", -1);
  DateBegin = ReadLenientText(Item, "Date_Begin");
  DateEnd = ReadLenientText(Item, "Date_End");
  DateOfAnswer = ReadLenientText(Item, "Date_Of_Answer");
  OilGuid = ReadLenientText(Item, "GUID");
}

void TOILResult::WriteToDb(db::TOraSession& Session) {
  auto& sp = TFileDataFactory::Procedures().ospOilResult;
  PrepareCall(sp, Session);
  sp.ParamByName("P_OIL_REQUEST_ID").SetAsInteger(ID);
  sp.ParamByName("P_GUID").SetAsString(OilGuid);
  sp.ExecLater();
}

void TOILResult::Dump(const TLogClient& To) const {
  DumpLine(To, "    ID = " + std::to_string(ID));
  DumpLine(To, "    StateID = " + std::to_string(StateID));
  DumpLine(To, "    CancelCauseID = " + std::to_string(CancelCauseID));
  DumpLine(To, "    DateBegin = " + DateBegin);
  DumpLine(To, "    DateEnd = " + DateEnd);
  DumpLine(To, "    DateOfAnswer = " + DateOfAnswer);
  DumpLine(To, "    OilGuid = " + OilGuid);
}

// ---- Confirmations

void TConfirmDr::ReadFromXml(XmlNode Item) {
  ElementName = std::string(Item.Name());
}

std::int32_t TConfirmDr::RequestId(std::size_t PrefixLength) const {
  const std::size_t start = Utf8Prefix(ElementName, PrefixLength);
  return XmlStrToInt(std::string_view(ElementName).substr(start));
}

void TConfirmDr::WriteConfirmation(db::TOraQuery& Proc, db::TOraSession& Session,
                                   std::string_view ParamName, std::size_t PrefixLength) const {
  const std::int32_t id = RequestId(PrefixLength);
  BindProc(Proc, Session);
  Proc.ParamByName(ParamName).SetAsInteger(id);
  Proc.ExecLater();
}

void TConfirmDr::WriteToDb(db::TOraSession& Session) {
  WriteConfirmation(TFileDataFactory::Procedures().ospConfirmDr, Session, "P_DR_REQUEST_ID", 2);
}

void TConfirmDr::Dump(const TLogClient& To) const {
  DumpLine(To, "    ID = " + ElementName);
}

void TConfirmDd::WriteToDb(db::TOraSession& Session) {
  WriteConfirmation(TFileDataFactory::Procedures().ospConfirmDd, Session, "P_DD_REQUEST_ID", 2);
}

void TConfirmOil::WriteToDb(db::TOraSession& Session) {
  WriteConfirmation(TFileDataFactory::Procedures().ospConfirmOil, Session, "P_OIL_REQUEST_ID", 3);
}

void TConfirmChHolder::WriteToDb(db::TOraSession& Session) {
  WriteConfirmation(TFileDataFactory::Procedures().ospConfirmChHolder, Session,
                    "P_CH_CARD_HOLDER_REQ_ID", 5);
}

void TConfirmBlockCard::WriteToDb(db::TOraSession& Session) {
  WriteConfirmation(TFileDataFactory::Procedures().ospConfirmBlockCard, Session,
                    "P_LOST_CARD_REQ_ID", 6);
}

}  // namespace zelk
