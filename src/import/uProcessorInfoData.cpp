/*
 * Turns prices into exact four-decimal text and drives the reference records of an InfoData file
 * from constant field tables. Each record's ReadFromXml, WriteToDb and Dump hand its table to
 * ReadFields, WriteRecord and DumpRecord, so one table entry fixes how a field is read, which
 * procedure parameter gets it and under which label it is logged. TClientInfoFactory::Execute runs
 * the six lists in a fixed order inside one frame. The four item lists each reuse one record
 * through ProcessListInTransaction, while the two parameter elements each get a fresh record
 * inside RunInOwnTransaction.
 */
#include "import/uProcessorInfoData.h"

#include <cmath>
#include <cstdio>

#include "db/db.h"
#include "import/uClientRecords.h"
#include "import/uPackageManager.h"
#include "import/uParamsStorage.h"
#include "import/udmConnection.h"

namespace zelk {

// Scales to ten-thousandths and rounds: 1.23456 scales to about 12345.6 and gives 12346; a scaled
// value of exactly 12344.5 gives 12344, and 12345.5 gives 12346. NaN, infinities and magnitudes at
// or past the limit raise EDataFileError with the value printed by %.15g, so the conversion below
// only ever sees a value that fits in 64 bits.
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

// Splits the magnitude into whole units and a four-digit fraction: 12346 gives "1" and 2346, so
// "1.2346"; 125000 gives "12" and 5000, whose zeros are cut, so "12.5"; -30000 has no fraction and
// gives "-3". The sign is taken before the division, so -5 gives "-0.0005" even though its whole
// part is 0.
std::string TenThousandthsText(std::int64_t Value) {
  const bool negative = Value < 0;
  // Magnitudes stay below 2^63 (PriceTenThousandths), so negating is safe.
  const std::uint64_t magnitude =
      negative ? static_cast<std::uint64_t>(-Value) : static_cast<std::uint64_t>(Value);
  std::string text = (negative ? "-" : "") + std::to_string(magnitude / 10000);
  if (const std::uint64_t fraction = magnitude % 10000; fraction != 0) {
    char digits[8];
    // %04u keeps the fraction's leading zeros, so 5 becomes "0005", not "5". Since the fraction is
    // not 0, find_last_not_of always finds a digit and the erase never empties the text.
    std::snprintf(digits, sizeof digits, "%04u", static_cast<unsigned>(fraction));
    std::string f = digits;
    f.erase(f.find_last_not_of('0') + 1);
    text += "." + f;
  }
  return text;
}

// =============================================================================================
// Records

namespace {

using F = TFieldRead;
using W = TFieldWrite;

// The converter of the price entry and of PriceText, so both produce the same text, or the same
// error, for a given price.
std::string PriceDecimal(double Value) {
  return TenThousandthsText(PriceTenThousandths(Value));
}

// Each entry gives the XML name, the read mode, the member, the procedure parameter, the write
// mode and the dump label. Entries without an XML name and with read mode None carry the value
// that the constructor took from the package header.
constexpr TField<TServices> kServiceFields[] = {
    {"", F::None, &TServices::EmitentWebID, "P_EMITENT_ID_WEB", W::Plain, "EmitentWebID"},
    {"ID", F::Strict, &TServices::ID, "P_ZELK_ID", W::Plain, "ServiceID"},
    {"Name", F::StrictDecoded, &TServices::Name, "P_ZELK_NAME", W::Plain, "ServiceName"},
    {"Unit", F::StrictDecoded, &TServices::Unit, "P_ZELK_UNIT", W::Plain, "ServiceUnit"},
    {"Active", F::Strict, &TServices::Active, "P_ZELK_ACTIVE", W::Plain, "Active"},
    {"IsCurrency", F::Strict, &TServices::IsCurrency, "P_ZELK_IS_CURRENCY", W::Plain, "IsCurrency"},
};

constexpr TField<TEmitent> kEmitentFields[] = {
    {"", F::None, &TEmitent::EmitentNumOwner, "P_ZELK_EMITENT_ID_OWNER", W::Plain,
     "EmitentNumOwner"},
    {"", F::None, &TEmitent::FilialNumOwner, "P_ZELK_FILIAL_OWNER", W::Plain, "FilialNumOwner"},
    {"ID", F::Strict, &TEmitent::ID, "P_ZELK_EMITENT_ID", W::Plain, "EmitentNum"},
    {"FilialNum", F::Strict, &TEmitent::FilialNum, "P_ZELK_FILIAL_NUM", W::Plain, "FilialNum"},
    {"Name", F::StrictDecoded, &TEmitent::Name, "P_ZELK_NAME", W::Plain, "EmitentName"},
    {"IsActive", F::Strict, &TEmitent::IsActive, "P_ZELK_ISACTIVE", W::Plain, "IsActive"},
};

constexpr TField<TPos> kPosFields[] = {
    {"", F::None, &TPos::EmitentNumOwner, "P_ZELK_EMITENT_ID_OWNER", W::Plain, "EmitentNumOwner"},
    {"", F::None, &TPos::FilialNumOwner, "P_ZELK_FILIAL_OWNER", W::Plain, "FilialNumOwner"},
    {"EmitentID", F::Strict, &TPos::EmitentID, "P_ZELK_EMITENT_ID", W::Plain, "EmitentNum"},
    {"FilialNum", F::Strict, &TPos::FilialNum, "P_ZELK_FILIAL_NUM", W::Plain, "FilialNum"},
    {"POS_Number", F::Strict, &TPos::POS_Number, "P_ZELK_POS_NUMBER", W::Plain, "PosNumber"},
    {"Name", F::StrictDecoded, &TPos::Name, "P_ZELK_NAME", W::Plain, "PosName"},
    {"Address", F::StrictDecoded, &TPos::Address, "P_ZELK_ADDRESS", W::Plain, "Address"},
};

// The price is passed as an exact decimal, so that its four decimals reach the database as they
// are; the start date is passed as the text it is.
using PP = TPosPrices;
// Only the price entry has a converter, after a 0 for the trailing value; it is PriceDecimal, the
// same function that PriceText calls.
constexpr TField<PP> kPosPriceFields[] = {
    {"", F::None, &PP::EmitentNumOwner, "P_ZELK_EMITENT_ID", W::Plain, "EmitentNumOwner"},
    {"", F::None, &PP::FilialNumOwner, "P_ZELK_FILIAL_NUM", W::Plain, "FilialNumOwner"},
    {"POS_Number", F::Strict, &PP::POS_Number, "P_ZELK_POS_ID", W::Plain, "PosNumber"},
    {"TrmNumber", F::Strict, &PP::TrmNumber, "P_ZELK_TRM_NUM", W::Plain, "TerminalNumber"},
    {"ServiceID", F::Strict, &PP::ServiceID, "P_ZELK_SERVICE_ID", W::Plain, "ServiceID"},
    {"Price_On_POS", F::Strict, &PP::Price_On_POS, "P_ZELK_PRICE", W::Decimal, "Price", 0,
     PriceDecimal},
    {"PosPriceStartDate", F::Strict, &PP::PosPriceStartDate, "P_ZELK_PRICE_START_DATE", W::Plain,
     "DatePriceStart"},
    {"PosPriceStatus", F::Strict, &PP::PosPriceStatus, "P_ZELK_STATUS", W::Plain, "PosPriceStatus"},
};

// Both parameter tables describe one element each, not list items. Their LenientNode entries carry
// a trailing fallback: -1 here and 0 for HasRFID, the same values the members start with.
constexpr TField<TADParams> kADParamFields[] = {
    {"", F::None, &TADParams::EmitentWebID, "P_EMITENT_ID_WEB", W::Plain, "EmitentWebID"},
    {"HasActiveDiscount", F::Strict, &TADParams::HasActiveDiscount, "P_HAS_ACTIVE_DISCOUNT",
     W::Plain, "HasActiveDiscount"},
    {"AdCalcMonthCount", F::LenientNode, &TADParams::AdCalcMonthCount, "P_AD_CALC_MONTH_COUNT",
     W::NullUnless, "AdCalcMonthCount", -1},
};

constexpr TField<TRfidParams> kRfidParamFields[] = {
    {"", F::None, &TRfidParams::EmitentWebID, "P_EMITENT_ID_WEB", W::Plain, "EmitentWebID"},
    {"HasRFID", F::LenientNode, &TRfidParams::HasRFID, "P_HAS_RFID", W::Plain, "HasRFID", 0},
};

// P_ZELK_OUTRES of the two parameter procedures, which carry no error text of their own.
void CheckOutRes(db::TOraDataSet& Proc, const char* Error) {
  // Only zero counts as success; any other value, negative included, raises EDataFileError with
  // the caller's text.
  if (Proc.ParamByName("P_ZELK_OUTRES").AsInteger() != 0) throw EDataFileError(Error);
}

// A reference record's call: its fields passed, the procedure run and its result checked.
template <const auto& Fields, class TRecord>
void WriteRecord(const TRecord& Record, db::TOraQuery& Proc, db::TOraSession& Session,
                 const char* OutResError = nullptr) {
  // Fields refers to one of the constexpr tables and is fixed at compile time, so SetFieldParams
  // is built for that table alone. The procedure is bound to Session before its parameters are set
  // and it is run. With OutResError the result is judged by P_ZELK_OUTRES, otherwise by
  // CheckResultCode, and either check raises out of WriteToDb.
  BindProc(Proc, Session);
  SetFieldParams<Fields>(Record, Proc);
  Proc.Execute();
  if (OutResError)
    CheckOutRes(Proc, OutResError);
  else
    CheckResultCode(Proc);
}

// A reference record's dump: a separator, then its fields without indent.
template <class TRecord>
void DumpRecord(const TLogClient& To, const TRecord& Record,
                std::span<const TField<TRecord>> Fields) {
  // The processor passes itself as To, so the lines go to its log with an empty indent.
  DumpLine(To, kSeparatorLine);
  DumpFields(To, Record, Fields, "");
}

}  // namespace

void TServices::ReadFromXml(XmlNode Item) {
  ReadFields<TServices>(*this, kServiceFields, Item);
}

void TServices::WriteToDb(db::TOraSession& Session) {
  WriteRecord<kServiceFields>(*this, TFileDataFactory::Procedures().ospServices, Session);
}

void TServices::Dump(const TLogClient& To) const {
  DumpRecord<TServices>(To, *this, kServiceFields);
}

void TEmitent::ReadFromXml(XmlNode Item) {
  ReadFields<TEmitent>(*this, kEmitentFields, Item);
}

void TEmitent::WriteToDb(db::TOraSession& Session) {
  WriteRecord<kEmitentFields>(*this, TFileDataFactory::Procedures().ospEmitent, Session);
}

void TEmitent::Dump(const TLogClient& To) const {
  DumpRecord<TEmitent>(To, *this, kEmitentFields);
}

void TPos::ReadFromXml(XmlNode Item) {
  ReadFields<TPos>(*this, kPosFields, Item);
}

void TPos::WriteToDb(db::TOraSession& Session) {
  WriteRecord<kPosFields>(*this, TFileDataFactory::Procedures().ospPos, Session);
}

void TPos::Dump(const TLogClient& To) const {
  DumpRecord<TPos>(To, *this, kPosFields);
}

void TPosPrices::ReadFromXml(XmlNode Item) {
  ReadFields<TPosPrices>(*this, kPosPriceFields, Item);
}

// Gives the same text that the price entry is converted with.
std::string TPosPrices::PriceText() const {
  return PriceDecimal(Price_On_POS);
}

void TPosPrices::WriteToDb(db::TOraSession& Session) {
  WriteRecord<kPosPriceFields>(*this, TFileDataFactory::Procedures().ospPosPrices, Session);
}

void TPosPrices::Dump(const TLogClient& To) const {
  DumpRecord<TPosPrices>(To, *this, kPosPriceFields);
}

void TADParams::ReadFromXml(XmlNode Element) {
  ReadFields<TADParams>(*this, kADParamFields, Element);
}

void TADParams::WriteToDb(db::TOraSession& Session) {
  WriteRecord<kADParamFields>(*this, TFileDataFactory::Procedures().ospADParams, Session,
                              "Error adding active discount parameters");
}

void TADParams::Dump(const TLogClient& To) const {
  DumpRecord<TADParams>(To, *this, kADParamFields);
}

void TRfidParams::ReadFromXml(XmlNode Element) {
  ReadFields<TRfidParams>(*this, kRfidParamFields, Element);
}

void TRfidParams::WriteToDb(db::TOraSession& Session) {
  WriteRecord<kRfidParamFields>(*this, TFileDataFactory::Procedures().ospRfidParams, Session,
                                "Error adding RFID parameters");
}

void TRfidParams::Dump(const TLogClient& To) const {
  DumpRecord<TRfidParams>(To, *this, kRfidParamFields);
}

// =============================================================================================
// The processor

void TClientInfoFactory::Execute() {
  TFrame frame;  // the file as a whole is not timed
  // RunFrame calls this with the package header, the database session and the file's root element.
  // Each list is timed under its own key.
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
  // As in the other item lists, one record serves every item. The dump closure holds it by
  // reference, so it logs whichever item was read into it last.
  TServices r(Header);
  ProcessListInTransaction(Session, list, TItemSelector::Named("Service"),
                           {"ServiceList begin", "ServiceList end"}, true, r,
                           [&] { r.Dump(*this); });
}

void TClientInfoFactory::ProcessEmitents(TPackageInfo& Header, db::TOraSession& Session,
                                         XmlNode Root) {
  XmlNode list = FindList(Root, "Emitents");
  if (!list) return;
  TEmitent r(Header);
  ProcessListInTransaction(Session, list, TItemSelector::Named("Emitent"),
                           {"EmitentList begin", "EmitentList end"}, true, r,
                           [&] { r.Dump(*this); });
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
      [&] { r.Dump(*this); },
      [&] {
        // Runs only when the list's DataType attribute is exactly "3"; for any other value, or
        // none, MakePosVisible is not called.
        if (list.AttributeValue("DataType") == "3") MakePosVisible(Header, Session);
      });
}

// Passes the header's emitent and filial as the owners and logs the begin and end lines between
// separators. An error text from the procedure raises through CheckErrorText.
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
                           {"PosPricesList begin", "PosPricesList end"}, true, r,
                           [&] { r.Dump(*this); });
}

void TClientInfoFactory::ProcessADParams(TPackageInfo& Header, db::TOraSession& Session,
                                         XmlNode Root) {
  XmlNode element = FindList(Root, "ADParams");
  if (!element) return;
  // A fresh record is read, written and then dumped inside the element's own transaction, so a
  // read or write that raises skips the dump.
  RunInOwnTransaction(Session, {"ADParams begin", "ADParams end"}, true, [&] {
    TADParams r(Header);
    r.ReadFromXml(element);
    r.WriteToDb(Session);
    r.Dump(*this);
  });
}

void TClientInfoFactory::ProcessRfidParams(TPackageInfo& Header, db::TOraSession& Session,
                                           XmlNode Root) {
  // Same steps as ProcessADParams. The element is named "RFIDParams" in capitals, while the log
  // keys use "RfidParams".
  XmlNode element = FindList(Root, "RFIDParams");
  if (!element) return;
  RunInOwnTransaction(Session, {"RfidParams begin", "RfidParams end"}, true, [&] {
    TRfidParams r(Header);
    r.ReadFromXml(element);
    r.WriteToDb(Session);
    r.Dump(*this);
  });
}

void RegisterInfoDataProcessor(TProcessorRegistry& Registry, const TParamsStorage& Settings) {
  Registry.Register("InfoData", ProcessorFactoryOf<TClientInfoFactory>(Settings));
}

}  // namespace zelk
