/*
 * Both record kinds take their values from constexpr field tables: each row pairs an XML name and
 * read mode with a member, a procedure parameter, a write mode and a dump label, and ReadFields,
 * SetFieldParams and DumpFields walk the same rows. A transaction goes to ospTransactions, with
 * every parameter cleared first and a result-code check passed to ExecLater. An IBS line goes to
 * ospIbsAdd with no check attached. Clear sends one GUID to ospIbsClear to drop the stored lines
 * of a parent.
 */
#include "import/uClientRecordsTrn.h"

#include "db/db.h"
#include "import/uClientRecords.h"
#include "import/udmConnection.h"

namespace zelk {

namespace {

using F = TFieldRead;
using W = TFieldWrite;
using T = TTransaction;

// The position's two deltas are passed but not dumped.
constexpr TField<T> kTrnFields[] = {
    {"", F::None, &T::EmitentWebID, "P_EMITENT_WEB_ID", W::Plain, "EmitentWebIDOwner"},
    {"", F::None, &T::OwnerEmitentNum, "P_ZELK_EMITENT_ID_OWNER", W::Plain,
     "EmitentPetrolNumOwner"},
    {"", F::None, &T::OwnerFilialNum, "P_ZELK_FILIAL_NUM_OWNER", W::Plain, "FilialPetrolNumOwner"},
    {"", F::None, &T::ClientWebID, "P_CLIENT_WEB_ID", W::Plain, "ClientWebID"},
    {"Trn_GUID", F::Strict, &T::Trn_GUID, "P_ZELK_TRN_GUID", W::Plain, "TrnGuid"},
    {"EmitentID", F::Strict, &T::EmitentID, "P_ZELK_EMITENT_ID", W::Plain, "EmitentPetrolNum"},
    {"POSID", F::Strict, &T::POSID, "P_ZELK_POS_ID", W::Plain, "PosPetrolID"},
    {"TerminalID", F::Strict, &T::TerminalID, "P_ZELK_TERMINAL_ID", W::Plain, "TerminalID"},
    {"Card_Number", F::Strict, &T::Card_Number, "P_ZELK_CARD_NUMBER", W::Plain, "CardNumber"},
    {"Date_Of", F::Strict, &T::Date_Of, "P_ZELK_DATE_OF", W::Date, "DateOf"},
    {"ServiceID", F::Strict, &T::ServiceID, "P_ZELK_SERVICE_ID", W::Plain, "ServicePetrolID"},
    {"CurrencyID", F::Strict, &T::CurrencyID, "P_ZELK_CURRENCY_ID", W::Plain, "CurrencyPetrolID"},
    {"Amount", F::Strict, &T::Amount, "P_ZELK_AMOUNT", W::Plain, "Amount"},
    {"Cost_On_POS", F::Strict, &T::Cost_On_POS, "P_ZELK_COST_ON_POS", W::Plain, "CostOnPos"},
    {"Cost_Client", F::Strict, &T::Cost_Client, "P_ZELK_COST_CLIENT", W::Plain, "CostClient"},
    {"Price_On_POS", F::Strict, &T::Price_On_POS, "P_ZELK_PRICE_ON_POS", W::Plain, "PriceOnPos"},
    {"Price_Client", F::Strict, &T::Price_Client, "P_ZELK_PRICE_CLIENT", W::Plain, "PriceClient"},
    {"Delta_Price", F::Strict, &T::Delta_Price, "P_ZELK_DELTA_PRICE", W::Plain, "DeltaPrice"},
    {"Delta_Cost", F::Strict, &T::Delta_Cost, "P_ZELK_DELTA_COST", W::Plain, "DeltaCost"},
    {"Pos_Delta_Price", F::Strict, &T::Pos_Delta_Price, "P_ZELK_POS_DELTA_PRICE"},
    {"Pos_Delta_Cost", F::Strict, &T::Pos_Delta_Cost, "P_ZELK_POS_DELTA_COST"},
    {"Schema_Number", F::LenientNode, &T::Schema_Number, "P_ZELK_SCHEMA_NUMBER", W::NullUnless,
     "SchemaNumber", -1},
    {"Trn_Number", F::Strict, &T::Trn_Number, "P_ZELK_TRN_NUMBER", W::Plain, "TrnNumber"},
    {"Discount_Value", F::Strict, &T::Discount_Value, "P_ZELK_DISCOUNT_VALUE", W::Plain,
     "DiscountValue"},
    {"Discount_Type", F::LenientNode, &T::Discount_Type, "P_ZELK_DISCOUNT_TYPE", W::NullUnless,
     "DiscountType", -1},
    {"Trn_Bonus", F::LenientNode, &T::Trn_Bonus, "P_ZELK_TRN_BONUS", W::NullUnless, "TrnBonus", -1},
    {"Current_Bonus", F::LenientNode, &T::Current_Bonus, "P_ZELK_CURRENT_BONUS", W::NullUnless,
     "CurrentBonus", -1},
    {"Trn_RBonus", F::LenientNode, &T::Trn_RBonus, "P_ZELK_TRN_RBONUS", W::NullUnless, "TrnRBonus",
     -1},
    {"Trn_CashPay", F::LenientNode, &T::Trn_CashPay, "P_ZELK_TRN_CASHPAY", W::NullUnless,
     "TrnCashPay", -1},
    {"AccTrnComment", F::LenientNode, &T::AccTrnComment, "P_ZELK_ACC_TRN_COMMENT", W::Plain,
     "AccTrnComment"},
    {"Odometr", F::LenientNode, &T::Odometr, "P_ODOMETR", W::NullUnless, "Odometer", -1},
    {"RfidNum", F::LenientNode, &T::RfidNum, "P_RFID_NUM", W::NullUnless, "RfidNum", -1},
};

using I = TIbsTrn;
// Every IBS row is read in a strict mode, so each of the six values is mandatory for a line.
constexpr TField<I> kIbsFields[] = {
    {"IBSGUID", F::Strict, &I::IBSGUID, "P_IBS_QUID", W::Plain, "IbsGuid"},
    {"IBS139GUID", F::Strict, &I::IBS139GUID, "P_GUID_139", W::Plain, "ParentTrnGuid"},
    {"IBSGdsCode", F::Strict, &I::IBSGdsCode, "P_GDSCODE", W::Plain, "GdsCode"},
    {"IBSGdsName", F::StrictDecoded, &I::IBSGdsName, "P_GDSNAME", W::Plain, "GdsName"},
    {"IBSAmount", F::Strict, &I::IBSAmount, "P_AMOUNT", W::Plain, "Amount"},
    {"IBSPrice", F::Strict, &I::IBSPrice, "P_PRICE", W::Plain, "Price"},
};
// The clear procedure's only parameter, reached by position in Clear.
constexpr std::string_view kIbsClearParams[] = {"P_TRN_QUID"};

}  // namespace

// ---- Transactions

void TTransaction::ReadFromXml(XmlNode Item) {
  // Values are taken in table order, and the same rows drive the write and the dump, so adding a
  // field means adding one row.
  ReadFields<T>(*this, kTrnFields, Item);
}

// The component is shared by every transaction of the file.
void TTransaction::WriteToDb(db::TOraSession& Session) {
  auto& sp = TFileDataFactory::Procedures().ospTransactions;
  BindProc(sp, Session);
  // Clearing every value first means a parameter that no row sets is sent as NULL, never the
  // previous transaction's value.
  ClearProcParams(sp);
  SetFieldParams<kTrnFields>(*this, sp);
  // The callback gets the call's OUT values. A P_ZELK_OUTRES other than 0 raises P_ERROR_TXT,
  // which ends the client.
  sp.ExecLater([](db::TOraParams& Outs) { CheckResultCode(Outs); });
}

// A separator line, then one four-space-indented line per labelled row; rows without a label are
// not printed.
void TTransaction::Dump(const TLogClient& To) const {
  DumpLine(To, kSeparatorLine);
  DumpFields<T>(To, *this, kTrnFields, "    ");
}

// ---- IBS item lines

void TIbsTrn::ReadFromXml(XmlNode Item) {
  ReadFields<I>(*this, kIbsFields, Item);
}

// No ClearProcParams here: the six rows set their parameters on every call, and BindProc has
// already set the OUT ones to NULL.
void TIbsTrn::WriteToDb(db::TOraSession& Session) {
  auto& sp = TFileDataFactory::Procedures().ospIbsAdd;
  BindProc(sp, Session);
  SetFieldParams<kIbsFields>(*this, sp);
  // No callback is given, so no result code is read back for a line.
  sp.ExecLater();
}

// The parent's GUID comes from IBS139GUID, so the record must already hold a line read from the
// parent's items.
void TIbsTrn::Clear(db::TOraSession& Session) {
  auto& sp = TFileDataFactory::Procedures().ospIbsClear;
  BindProc(sp, Session);
  // The line's other values play no part; every stored line under that parent GUID is targeted.
  sp.ParamsAt(kIbsClearParams)[0]->SetAsString(IBS139GUID);
  sp.ExecLater();
}

void TIbsTrn::Dump(const TLogClient& To) const {
  DumpLine(To, kSeparatorLine);
  DumpFields<I>(To, *this, kIbsFields, "    ");
}

}  // namespace zelk
