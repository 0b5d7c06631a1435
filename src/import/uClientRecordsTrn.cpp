#include "import/uClientRecordsTrn.h"

#include "db/db.h"
#include "import/uClientRecords.h"
#include "import/udmConnection.h"

namespace zelk {

namespace {

// The parameters of each procedure in the order the values are set.
enum TTrnParam {
  tpEmitentWebID,
  tpOwnerEmitent,
  tpOwnerFilial,
  tpClientWebID,
  tpGuid,
  tpEmitent,
  tpPos,
  tpTerminal,
  tpCard,
  tpDate,
  tpService,
  tpCurrency,
  tpAmount,
  tpCostOnPos,
  tpCostClient,
  tpPriceOnPos,
  tpPriceClient,
  tpDeltaPrice,
  tpDeltaCost,
  tpPosDeltaPrice,
  tpPosDeltaCost,
  tpSchema,
  tpNumber,
  tpDiscountValue,
  tpDiscountType,
  tpBonus,
  tpCurrentBonus,
  tpRBonus,
  tpCashPay,
  tpComment,
  tpOdometer,
  tpRfid,
  tpTrnParams
};
constexpr std::string_view kTrnParams[tpTrnParams] = {"P_EMITENT_WEB_ID",
                                                      "P_ZELK_EMITENT_ID_OWNER",
                                                      "P_ZELK_FILIAL_NUM_OWNER",
                                                      "P_CLIENT_WEB_ID",
                                                      "P_ZELK_TRN_GUID",
                                                      "P_ZELK_EMITENT_ID",
                                                      "P_ZELK_POS_ID",
                                                      "P_ZELK_TERMINAL_ID",
                                                      "P_ZELK_CARD_NUMBER",
                                                      "P_ZELK_DATE_OF",
                                                      "P_ZELK_SERVICE_ID",
                                                      "P_ZELK_CURRENCY_ID",
                                                      "P_ZELK_AMOUNT",
                                                      "P_ZELK_COST_ON_POS",
                                                      "P_ZELK_COST_CLIENT",
                                                      "P_ZELK_PRICE_ON_POS",
                                                      "P_ZELK_PRICE_CLIENT",
                                                      "P_ZELK_DELTA_PRICE",
                                                      "P_ZELK_DELTA_COST",
                                                      "P_ZELK_POS_DELTA_PRICE",
                                                      "P_ZELK_POS_DELTA_COST",
                                                      "P_ZELK_SCHEMA_NUMBER",
                                                      "P_ZELK_TRN_NUMBER",
                                                      "P_ZELK_DISCOUNT_VALUE",
                                                      "P_ZELK_DISCOUNT_TYPE",
                                                      "P_ZELK_TRN_BONUS",
                                                      "P_ZELK_CURRENT_BONUS",
                                                      "P_ZELK_TRN_RBONUS",
                                                      "P_ZELK_TRN_CASHPAY",
                                                      "P_ZELK_ACC_TRN_COMMENT",
                                                      "P_ODOMETR",
                                                      "P_RFID_NUM"};

enum TIbsParam { ipGuid, ipParent, ipCode, ipName, ipAmount, ipPrice, ipIbsParams };
constexpr std::string_view kIbsParams[ipIbsParams] = {"P_IBS_QUID", "P_GUID_139", "P_GDSCODE",
                                                      "P_GDSNAME",  "P_AMOUNT",   "P_PRICE"};
constexpr std::string_view kIbsClearParams[] = {"P_TRN_QUID"};

}  // namespace

// ---- Transactions

void TTransaction::ReadFromXml(XmlNode Item) {
  Trn_GUID = ReadStrictText(Item, "Trn_GUID");
  EmitentID = ReadStrictInt(Item, "EmitentID");
  POSID = ReadStrictInt(Item, "POSID");
  TerminalID = ReadStrictInt(Item, "TerminalID");
  Card_Number = ReadStrictText(Item, "Card_Number");
  Date_Of = ReadStrictText(Item, "Date_Of");
  ServiceID = ReadStrictInt(Item, "ServiceID");
  CurrencyID = ReadStrictInt(Item, "CurrencyID");
  Amount = ReadStrictFloat(Item, "Amount");
  Cost_On_POS = ReadStrictFloat(Item, "Cost_On_POS");
  Cost_Client = ReadStrictFloat(Item, "Cost_Client");
  Price_On_POS = ReadStrictFloat(Item, "Price_On_POS");
  Price_Client = ReadStrictFloat(Item, "Price_Client");
  Delta_Price = ReadStrictFloat(Item, "Delta_Price");
  Delta_Cost = ReadStrictFloat(Item, "Delta_Cost");
  Pos_Delta_Price = ReadStrictFloat(Item, "Pos_Delta_Price");
  Pos_Delta_Cost = ReadStrictFloat(Item, "Pos_Delta_Cost");
  Schema_Number = ReadLenientNodeInt(Item, "Schema_Number", -1);
  Trn_Number = ReadStrictInt(Item, "Trn_Number");
  Discount_Value = ReadStrictFloat(Item, "Discount_Value");
  Discount_Type = ReadLenientNodeInt(Item, "Discount_Type", -1);
  Trn_Bonus = ReadLenientNodeFloat(Item, "Trn_Bonus", -1.0);
  Current_Bonus = ReadLenientNodeFloat(Item, "Current_Bonus", -1.0);
  Trn_RBonus = ReadLenientNodeFloat(Item, "Trn_RBonus", -1.0);
  Trn_CashPay = ReadLenientNodeFloat(Item, "Trn_CashPay", -1.0);
  AccTrnComment = ReadLenientNodeTextDecoded(Item, "AccTrnComment");
  Odometr = ReadLenientNodeFloat(Item, "Odometr", -1.0);
  RfidNum = ReadLenientNodeFloat(Item, "RfidNum", -1.0);
}

void TTransaction::WriteToDb(db::TOraSession& Session) {
  auto& sp = TFileDataFactory::Procedures().ospTransactions;
  BindProc(sp, Session);
  ClearProcParams(sp);
  db::TOraParam* const* p = sp.ParamsAt(kTrnParams);
  p[tpEmitentWebID]->SetAsInteger(EmitentWebID);
  p[tpOwnerEmitent]->SetAsInteger(OwnerEmitentNum);
  p[tpOwnerFilial]->SetAsInteger(OwnerFilialNum);
  p[tpClientWebID]->SetAsInteger(ClientWebID);
  p[tpGuid]->SetAsString(Trn_GUID);
  p[tpEmitent]->SetAsInteger(EmitentID);
  p[tpPos]->SetAsInteger(POSID);
  p[tpTerminal]->SetAsInteger(TerminalID);
  p[tpCard]->SetAsString(Card_Number);
  // Always a date: an empty text parses to the parser's starting value, 1 January of year 1.
  p[tpDate]->SetAsDateTime(StrToXmlDateTime(Date_Of).ToLocalTime());
  p[tpService]->SetAsInteger(ServiceID);
  p[tpCurrency]->SetAsInteger(CurrencyID);
  p[tpAmount]->SetAsFloat(Amount);
  p[tpCostOnPos]->SetAsFloat(Cost_On_POS);
  p[tpCostClient]->SetAsFloat(Cost_Client);
  p[tpPriceOnPos]->SetAsFloat(Price_On_POS);
  p[tpPriceClient]->SetAsFloat(Price_Client);
  p[tpDeltaPrice]->SetAsFloat(Delta_Price);
  p[tpDeltaCost]->SetAsFloat(Delta_Cost);
  p[tpPosDeltaPrice]->SetAsFloat(Pos_Delta_Price);
  p[tpPosDeltaCost]->SetAsFloat(Pos_Delta_Cost);
  SetIntUnless(*p[tpSchema], Schema_Number);
  p[tpNumber]->SetAsInteger(Trn_Number);
  p[tpDiscountValue]->SetAsFloat(Discount_Value);
  SetIntUnless(*p[tpDiscountType], Discount_Type);
  SetFloatUnless(*p[tpBonus], Trn_Bonus);
  SetFloatUnless(*p[tpCurrentBonus], Current_Bonus);
  SetFloatUnless(*p[tpRBonus], Trn_RBonus);
  SetFloatUnless(*p[tpCashPay], Trn_CashPay);
  p[tpComment]->SetAsString(AccTrnComment);
  SetFloatUnless(*p[tpOdometer], Odometr);
  SetFloatUnless(*p[tpRfid], RfidNum);
  sp.ExecLater([](db::TOraParams& Outs) { CheckResultCode(Outs); });
}

void TTransaction::Dump(const TLogClient& To) const {
  DumpLine(To, kSeparatorLine);
  DumpLine(To, "    EmitentWebIDOwner = " + std::to_string(EmitentWebID));
  DumpLine(To, "    EmitentPetrolNumOwner = " + std::to_string(OwnerEmitentNum));
  DumpLine(To, "    FilialPetrolNumOwner = " + std::to_string(OwnerFilialNum));
  DumpLine(To, "    ClientWebID = " + std::to_string(ClientWebID));
  DumpLine(To, "    TrnGuid = " + Trn_GUID);
  DumpLine(To, "    EmitentPetrolNum = " + std::to_string(EmitentID));
  DumpLine(To, "    PosPetrolID = " + std::to_string(POSID));
  DumpLine(To, "    TerminalID = " + std::to_string(TerminalID));
  DumpLine(To, "    CardNumber = " + Card_Number);
  DumpLine(To, "    DateOf = " + Date_Of);
  DumpLine(To, "    ServicePetrolID = " + std::to_string(ServiceID));
  DumpLine(To, "    CurrencyPetrolID = " + std::to_string(CurrencyID));
  DumpLine(To, "    Amount = " + DumpFloat(Amount));
  DumpLine(To, "    CostOnPos = " + DumpFloat(Cost_On_POS));
  DumpLine(To, "    CostClient = " + DumpFloat(Cost_Client));
  DumpLine(To, "    PriceOnPos = " + DumpFloat(Price_On_POS));
  DumpLine(To, "    PriceClient = " + DumpFloat(Price_Client));
  DumpLine(To, "    DeltaPrice = " + DumpFloat(Delta_Price));
  DumpLine(To, "    DeltaCost = " + DumpFloat(Delta_Cost));
  DumpLine(To, "    SchemaNumber = " + std::to_string(Schema_Number));
  DumpLine(To, "    TrnNumber = " + std::to_string(Trn_Number));
  DumpLine(To, "    DiscountValue = " + DumpFloat(Discount_Value));
  DumpLine(To, "    DiscountType = " + std::to_string(Discount_Type));
  DumpLine(To, "    TrnBonus = " + DumpFloat(Trn_Bonus));
  DumpLine(To, "    CurrentBonus = " + DumpFloat(Current_Bonus));
  DumpLine(To, "    TrnRBonus = " + DumpFloat(Trn_RBonus));
  DumpLine(To, "    TrnCashPay = " + DumpFloat(Trn_CashPay));
  DumpLine(To, "    AccTrnComment = " + AccTrnComment);
  DumpLine(To, "    Odometer = " + DumpFloat(Odometr));
  DumpLine(To, "    RfidNum = " + DumpFloat(RfidNum));
}

// ---- IBS item lines

void TIbsTrn::ReadFromXml(XmlNode Item) {
  IBSGUID = ReadStrictText(Item, "IBSGUID");
  IBS139GUID = ReadStrictText(Item, "IBS139GUID");
  IBSGdsCode = ReadStrictText(Item, "IBSGdsCode");
  IBSGdsName = ReadStrictTextDecoded(Item, "IBSGdsName");
  IBSAmount = ReadStrictFloat(Item, "IBSAmount");
  IBSPrice = ReadStrictFloat(Item, "IBSPrice");
}

void TIbsTrn::WriteToDb(db::TOraSession& Session) {
  auto& sp = TFileDataFactory::Procedures().ospIbsAdd;
  BindProc(sp, Session);
  db::TOraParam* const* p = sp.ParamsAt(kIbsParams);
  p[ipGuid]->SetAsString(IBSGUID);
  p[ipParent]->SetAsString(IBS139GUID);
  p[ipCode]->SetAsString(IBSGdsCode);
  p[ipName]->SetAsString(IBSGdsName);
  p[ipAmount]->SetAsFloat(IBSAmount);
  p[ipPrice]->SetAsFloat(IBSPrice);
  sp.ExecLater();
}

void TIbsTrn::Clear(db::TOraSession& Session) {
  auto& sp = TFileDataFactory::Procedures().ospIbsClear;
  BindProc(sp, Session);
  sp.ParamsAt(kIbsClearParams)[0]->SetAsString(IBS139GUID);
  sp.ExecLater();
}

void TIbsTrn::Dump(const TLogClient& To) const {
  DumpLine(To, kSeparatorLine);
  DumpLine(To, "    IbsGuid = " + IBSGUID);
  DumpLine(To, "    ParentTrnGuid = " + IBS139GUID);
  DumpLine(To, "    GdsCode = " + IBSGdsCode);
  DumpLine(To, "    GdsName = " + IBSGdsName);
  DumpLine(To, "    Amount = " + DumpFloat(IBSAmount));
  DumpLine(To, "    Price = " + DumpFloat(IBSPrice));
}

}  // namespace zelk
