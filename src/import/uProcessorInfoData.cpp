#include "import/uProcessorInfoData.h"

#include <cmath>
#include <cstdio>

#include "db/db.h"
#include "import/uPackageManager.h"
#include "import/uParamsStorage.h"
#include "import/udmConnection.h"

namespace zelk {

namespace {

// P_ZELK_OUTRES of the two parameter procedures, which carry no error text of their own.
void CheckOutRes(db::TOraDataSet& Proc, const char* Error) {
  if (Proc.ParamByName("P_ZELK_OUTRES").AsInteger() != 0) throw EDataFileError(Error);
}

}  // namespace

// =============================================================================================
// Records

void TServices::ReadFromXml(XmlNode Item) {
  ID = ReadStrictInt(Item, "ID");
  Name = ReadStrictTextDecoded(Item, "Name");
  Unit = ReadStrictTextDecoded(Item, "Unit");
  Active = ReadStrictInt(Item, "Active");
  IsCurrency = ReadStrictInt(Item, "IsCurrency");
}

void TServices::WriteToDb(db::TOraSession& Session) {
  auto& sp = TFileDataFactory::Procedures().ospServices;
  BindProc(sp, Session);
  sp.ParamByName("P_EMITENT_ID_WEB").SetAsInteger(EmitentWebID);
  sp.ParamByName("P_ZELK_ID").SetAsInteger(ID);
  sp.ParamByName("P_ZELK_NAME").SetAsString(Name);
  sp.ParamByName("P_ZELK_UNIT").SetAsString(Unit);
  sp.ParamByName("P_ZELK_ACTIVE").SetAsInteger(Active);
  sp.ParamByName("P_ZELK_IS_CURRENCY").SetAsInteger(IsCurrency);
  sp.Execute();
  CheckResultCode(sp);
}

void TEmitent::ReadFromXml(XmlNode Item) {
  ID = ReadStrictInt(Item, "ID");
  FilialNum = ReadStrictInt(Item, "FilialNum");
  Name = ReadStrictTextDecoded(Item, "Name");
  IsActive = ReadStrictInt(Item, "IsActive");
}

void TEmitent::WriteToDb(db::TOraSession& Session) {
  auto& sp = TFileDataFactory::Procedures().ospEmitent;
  BindProc(sp, Session);
  sp.ParamByName("P_ZELK_EMITENT_ID_OWNER").SetAsInteger(EmitentNumOwner);
  sp.ParamByName("P_ZELK_FILIAL_OWNER").SetAsInteger(FilialNumOwner);
  sp.ParamByName("P_ZELK_EMITENT_ID").SetAsInteger(ID);
  sp.ParamByName("P_ZELK_FILIAL_NUM").SetAsInteger(FilialNum);
  sp.ParamByName("P_ZELK_NAME").SetAsString(Name);
  sp.ParamByName("P_ZELK_ISACTIVE").SetAsInteger(IsActive);
  sp.Execute();
  CheckResultCode(sp);
}

void TPos::ReadFromXml(XmlNode Item) {
  EmitentID = ReadStrictInt(Item, "EmitentID");
  FilialNum = ReadStrictInt(Item, "FilialNum");
  POS_Number = ReadStrictInt(Item, "POS_Number");
  Name = ReadStrictTextDecoded(Item, "Name");
  Address = ReadStrictTextDecoded(Item, "Address");
}

void TPos::WriteToDb(db::TOraSession& Session) {
  auto& sp = TFileDataFactory::Procedures().ospPos;
  BindProc(sp, Session);
  sp.ParamByName("P_ZELK_EMITENT_ID_OWNER").SetAsInteger(EmitentNumOwner);
  sp.ParamByName("P_ZELK_EMITENT_ID").SetAsInteger(EmitentID);
  sp.ParamByName("P_ZELK_FILIAL_OWNER").SetAsInteger(FilialNumOwner);
  sp.ParamByName("P_ZELK_FILIAL_NUM").SetAsInteger(FilialNum);
  sp.ParamByName("P_ZELK_POS_NUMBER").SetAsInteger(POS_Number);
  sp.ParamByName("P_ZELK_NAME").SetAsString(Name);
  sp.ParamByName("P_ZELK_ADDRESS").SetAsString(Address);
  sp.Execute();
  CheckResultCode(sp);
}

std::int64_t PriceTenThousandths(double Value) {
  // The largest amount a 64-bit count of ten-thousandths holds, with a margin for the rounding.
  constexpr double kLimit = 9.2233720368547e18;
  const double scaled = Value * 10000.0;
  if (!std::isfinite(scaled) || std::fabs(scaled) >= kLimit) {
    char text[64];
    std::snprintf(text, sizeof text, "%.15g", Value);
    throw EDataFileError(std::string("Price ") + text + " is out of range");
  }
  // The default rounding mode rounds halves to the even neighbour.
  return static_cast<std::int64_t>(std::nearbyint(scaled));
}

std::string TenThousandthsText(std::int64_t Value) {
  const bool negative = Value < 0;
  // Magnitudes stay below 2^63 (PriceTenThousandths), so negating is safe.
  const std::uint64_t magnitude =
      negative ? static_cast<std::uint64_t>(-Value) : static_cast<std::uint64_t>(Value);
  std::string text = (negative ? "-" : "") + std::to_string(magnitude / 10000);
  if (const std::uint64_t fraction = magnitude % 10000; fraction != 0) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04u", static_cast<unsigned>(fraction));
    std::string f = digits;
    f.erase(f.find_last_not_of('0') + 1);
    text += "." + f;
  }
  return text;
}

void TPosPrices::ReadFromXml(XmlNode Item) {
  POS_Number = ReadStrictInt(Item, "POS_Number");
  TrmNumber = ReadStrictInt(Item, "TrmNumber");
  ServiceID = ReadStrictInt(Item, "ServiceID");
  Price_On_POS = ReadStrictFloat(Item, "Price_On_POS");
  PosPriceStartDate = ReadStrictText(Item, "PosPriceStartDate");
  PosPriceStatus = ReadStrictInt(Item, "PosPriceStatus");
}

std::string TPosPrices::PriceText() const {
  return TenThousandthsText(PriceTenThousandths(Price_On_POS));
}

void TPosPrices::WriteToDb(db::TOraSession& Session) {
  auto& sp = TFileDataFactory::Procedures().ospPosPrices;
  BindProc(sp, Session);
  sp.ParamByName("P_ZELK_EMITENT_ID").SetAsInteger(EmitentNumOwner);
  sp.ParamByName("P_ZELK_FILIAL_NUM").SetAsInteger(FilialNumOwner);
  sp.ParamByName("P_ZELK_POS_ID").SetAsInteger(POS_Number);
  sp.ParamByName("P_ZELK_TRM_NUM").SetAsInteger(TrmNumber);
  sp.ParamByName("P_ZELK_SERVICE_ID").SetAsInteger(ServiceID);
  // An exact decimal, so that the four decimals reach the database as they are.
  sp.ParamByName("P_ZELK_PRICE").SetValue(db::Value(db::Decimal{PriceText()}));
  sp.ParamByName("P_ZELK_PRICE_START_DATE").SetAsString(PosPriceStartDate);
  sp.ParamByName("P_ZELK_STATUS").SetAsInteger(PosPriceStatus);
  sp.Execute();
  CheckResultCode(sp);
}

void TADParams::ReadFromXml(XmlNode Element) {
  HasActiveDiscount = ReadStrictInt(Element, "HasActiveDiscount");
  AdCalcMonthCount = ReadLenientNodeInt(Element, "AdCalcMonthCount", -1);
}

void TADParams::WriteToDb(db::TOraSession& Session) {
  auto& sp = TFileDataFactory::Procedures().ospADParams;
  BindProc(sp, Session);
  sp.ParamByName("P_EMITENT_ID_WEB").SetAsInteger(EmitentWebID);
  sp.ParamByName("P_HAS_ACTIVE_DISCOUNT").SetAsInteger(HasActiveDiscount);
  SetIntUnless(sp, "P_AD_CALC_MONTH_COUNT", AdCalcMonthCount, -1);
  sp.Execute();
  CheckOutRes(sp, "Error adding active discount parameters");
}

void TRfidParams::ReadFromXml(XmlNode Element) {
  HasRFID = ReadLenientNodeInt(Element, "HasRFID", 0);
}

void TRfidParams::WriteToDb(db::TOraSession& Session) {
  auto& sp = TFileDataFactory::Procedures().ospRfidParams;
  BindProc(sp, Session);
  sp.ParamByName("P_EMITENT_ID_WEB").SetAsInteger(EmitentWebID);
  sp.ParamByName("P_HAS_RFID").SetAsInteger(HasRFID);
  sp.Execute();
  CheckOutRes(sp, "Error adding RFID parameters");
}

// =============================================================================================
// The processor

void TClientInfoFactory::Execute() {
  TFrame frame;  // the file as a whole is not timed
  frame.Body = [this](TPackageInfo& header, db::TOraSession& session, XmlNode root) {
    Timed("Service", [&] { ProcessServices(header, session, root); });
    Timed("Emitent", [&] { ProcessEmitents(header, session, root); });
    Timed("Pos", [&] { ProcessPoses(header, session, root); });
    Timed("PosPrices", [&] { ProcessPosPrices(header, session, root); });
    Timed("ADParams", [&] { ProcessADParams(header, session, root); });
    Timed("RfidParams", [&] { ProcessRfidParams(header, session, root); });
  };
  RunFrame(frame);
}

void TClientInfoFactory::ProcessServices(TPackageInfo& Header, db::TOraSession& Session,
                                         XmlNode Root) {
  XmlNode list = FindList(Root, "Services");
  if (!list) return;
  TServices r(Header);
  ProcessListInTransaction(Session, list, TItemSelector::Named("Service"),
                           {"ServiceList begin", "ServiceList end"}, true, r, [&] {
                             Log(kSeparatorLine, false);
                             Log("EmitentWebID = " + std::to_string(r.EmitentWebID), false);
                             Log("ServiceID = " + std::to_string(r.ID), false);
                             Log("ServiceName = " + r.Name, false);
                             Log("ServiceUnit = " + r.Unit, false);
                             Log("Active = " + std::to_string(r.Active), false);
                             Log("IsCurrency = " + std::to_string(r.IsCurrency), false);
                           });
}

void TClientInfoFactory::ProcessEmitents(TPackageInfo& Header, db::TOraSession& Session,
                                         XmlNode Root) {
  XmlNode list = FindList(Root, "Emitents");
  if (!list) return;
  TEmitent r(Header);
  ProcessListInTransaction(Session, list, TItemSelector::Named("Emitent"),
                           {"EmitentList begin", "EmitentList end"}, true, r, [&] {
                             Log(kSeparatorLine, false);
                             Log("EmitentNumOwner = " + std::to_string(r.EmitentNumOwner), false);
                             Log("FilialNumOwner = " + std::to_string(r.FilialNumOwner), false);
                             Log("EmitentNum = " + std::to_string(r.ID), false);
                             Log("FilialNum = " + std::to_string(r.FilialNum), false);
                             Log("EmitentName = " + r.Name, false);
                             Log("IsActive = " + std::to_string(r.IsActive), false);
                           });
}

void TClientInfoFactory::ProcessPoses(TPackageInfo& Header, db::TOraSession& Session,
                                      XmlNode Root) {
  XmlNode list = FindList(Root, "POSes");
  if (!list) return;
  TPos r(Header);
  // The points of sale are made visible inside the list's transaction, after the last of them:
  // a failure there rolls the whole list back.
  ProcessListInTransaction(
      Session, list, TItemSelector::Named("POS"), {"PosList begin", "PosList end"}, true, r,
      [&] {
        Log(kSeparatorLine, false);
        Log("EmitentNumOwner = " + std::to_string(r.EmitentNumOwner), false);
        Log("FilialNumOwner = " + std::to_string(r.FilialNumOwner), false);
        Log("EmitentNum = " + std::to_string(r.EmitentID), false);
        Log("FilialNum = " + std::to_string(r.FilialNum), false);
        Log("PosNumber = " + std::to_string(r.POS_Number), false);
        Log("PosName = " + r.Name, false);
        Log("Address = " + r.Address, false);
      },
      [&] {
        if (list.AttributeValue("DataType") == "3") MakePosVisible(Header, Session);
      });
}

void TClientInfoFactory::MakePosVisible(const TPackageInfo& Header, db::TOraSession& Session) {
  Log(kSeparatorLine, false);
  LogAlways("    PosVisible begin");
  auto& sp = Procedures().ospPosVisible;
  BindProc(sp, Session);
  sp.ParamByName("P_ZELK_EMITENT_ID_OWNER").SetAsInteger(Header.EmitentID);
  sp.ParamByName("P_ZELK_FILIAL_OWNER").SetAsInteger(Header.FilialNum);
  sp.Execute();
  CheckErrorText(sp);
  LogAlways("    PosVisible end");
  Log(kSeparatorLine, false);
}

void TClientInfoFactory::ProcessPosPrices(TPackageInfo& Header, db::TOraSession& Session,
                                          XmlNode Root) {
  XmlNode list = FindList(Root, "POSPrices");
  if (!list) return;
  TPosPrices r(Header);
  ProcessListInTransaction(Session, list, TItemSelector::Named("POSPrice"),
                           {"PosPricesList begin", "PosPricesList end"}, true, r, [&] {
                             Log(kSeparatorLine, false);
                             Log("EmitentNumOwner = " + std::to_string(r.EmitentNumOwner), false);
                             Log("FilialNumOwner = " + std::to_string(r.FilialNumOwner), false);
                             Log("PosNumber = " + std::to_string(r.POS_Number), false);
                             Log("TerminalNumber = " + std::to_string(r.TrmNumber), false);
                             Log("ServiceID = " + std::to_string(r.ServiceID), false);
                             Log("Price = " + r.PriceText(), false);
                             Log("DatePriceStart = " + r.PosPriceStartDate, false);
                             Log("PosPriceStatus = " + std::to_string(r.PosPriceStatus), false);
                           });
}

void TClientInfoFactory::ProcessADParams(TPackageInfo& Header, db::TOraSession& Session,
                                         XmlNode Root) {
  XmlNode element = FindList(Root, "ADParams");
  if (!element) return;
  RunInOwnTransaction(Session, {"ADParams begin", "ADParams end"}, true, [&] {
    TADParams r(Header);
    r.ReadFromXml(element);
    r.WriteToDb(Session);
    Log(kSeparatorLine, false);
    Log("EmitentWebID = " + std::to_string(r.EmitentWebID), false);
    Log("HasActiveDiscount = " + std::to_string(r.HasActiveDiscount), false);
    Log("AdCalcMonthCount = " + std::to_string(r.AdCalcMonthCount), false);
  });
}

void TClientInfoFactory::ProcessRfidParams(TPackageInfo& Header, db::TOraSession& Session,
                                           XmlNode Root) {
  XmlNode element = FindList(Root, "RFIDParams");
  if (!element) return;
  RunInOwnTransaction(Session, {"RfidParams begin", "RfidParams end"}, true, [&] {
    TRfidParams r(Header);
    r.ReadFromXml(element);
    r.WriteToDb(Session);
    Log(kSeparatorLine, false);
    Log("EmitentWebID = " + std::to_string(r.EmitentWebID), false);
    Log("HasRFID = " + std::to_string(r.HasRFID), false);
  });
}

void RegisterInfoDataProcessor(TProcessorRegistry& Registry, const TParamsStorage& Settings) {
  Registry.Register("InfoData", ProcessorFactoryOf<TClientInfoFactory>(Settings));
}

}  // namespace zelk
