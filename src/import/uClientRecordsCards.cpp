#include "import/uClientRecordsCards.h"

#include "db/db.h"
#include "import/uClientRecords.h"
#include "import/udmConnection.h"

namespace zelk {

namespace {

// The parameters of each procedure in the order the values are set.
constexpr std::string_view kHolderParams[] = {"P_CLIENT_WEB_ID", "P_ZELK_HOLDER_NAME"};

enum TAccountParam {
  apEmitentWebID,
  apClientWebID,
  apService,
  apBalance,
  apDLInform,
  apDLAlarm,
  apMLInform,
  apMLAlarm,
  apTimeCredit,
  apAccountParams
};
constexpr std::string_view kAccountParams[apAccountParams] = {
    "P_EMITENT_WEB_ID",      "P_CLIENT_WEB_ID",        "P_ZELK_SERVICE_PETROL_ID",
    "P_ZELK_BALANCE",        "P_ZELK_DL_INF_BARRIER",  "P_ZELK_DL_ALRM_BARRIER",
    "P_ZELK_ML_INF_BARRIER", "P_ZELK_ML_ALRM_BARRIER", "P_ZELK_TIME_CREDIT"};

enum TCardParam {
  cpClientWebID,
  cpNum,
  cpState,
  cpHolder,
  cpBonusExists,
  cpBonusSize,
  cpBonusQuota,
  cpLnrType,
  cpCurrentBonus,
  cpMaxBonus,
  cpOldBonus,
  cpDiscount,
  cpExpiry,
  cpMaxConsumption,
  cpPetrolTank,
  cpAdBonus,
  cpAdBegin,
  cpCardParams
};
constexpr std::string_view kCardParams[cpCardParams] = {
    "P_CLIENT_WEB_ID",      "P_ZELK_CARD_NUM",   "P_ZELK_CARD_STATE",  "P_ZELK_CARD_HOLDER",
    "P_ZELK_BONUS_EXISTS",  "P_ZELK_BONUS_SIZE", "P_ZELK_BONUS_QUOTA", "P_ZELK_LNR_TYPES_ID",
    "P_ZELK_CURRENT_BONUS", "P_ZELK_MAX_BONUS",  "P_ZELK_OLD_BONUS",   "P_ZELK_DISCONT_PERCENT",
    "P_ZELK_EXPIRY_DATE",   "P_MAX_CONSUMPTION", "P_PETROLTANK",       "P_AD_BONUS",
    "P_AD_BEGIN_OF_PERIOD"};

enum TPurseParam {
  ppEmitentWebID,
  ppCard,
  ppService,
  ppBalance,
  ppBalanceQuota,
  ppQuota,
  ppQuotaType,
  ppQuotaKind,
  ppSchema,
  ppPurseParams
};
constexpr std::string_view kPurseParams[ppPurseParams] = {
    "P_EMITENT_WEB_ID",  "P_ZELK_CARD_NUM",      "P_ZELK_SERVICE_PETROL_ID",
    "P_ZELK_BALANCE",    "P_ZELK_BALANCE_QUOTA", "P_ZELK_QUOTA",
    "P_ZELK_QUOTA_TYPE", "P_ZELK_QUOTA_KIND",    "P_ZELK_SCHEMA_NUMBER"};

}  // namespace

// ---- Holders

void THolder::ReadFromXml(XmlNode Item) {
  HolderName = DecodeXmlText(Item.ValueView());
}

void THolder::WriteToDb(db::TOraSession& Session) {
  auto& sp = TFileDataFactory::Procedures().ospHolder;
  BindProc(sp, Session);
  db::TOraParam* const* p = sp.ParamsAt(kHolderParams);
  p[0]->SetAsInteger(ClientWebID);
  p[1]->SetAsString(HolderName);
  sp.ExecLater([](db::TOraParams& Outs) { CheckResultCode(Outs); });
}

void THolder::Dump(const TLogClient& To) const {
  DumpLine(To, "    HolderName = " + HolderName);
}

// ---- Personal parameters

void TAdClientParams::ReadFromXml(XmlNode Item) {
  Ad_birth = ReadStrictText(Item, "Ad_birth");
  Ad_sex = ReadStrictText(Item, "Ad_sex");
}

void TAdClientParams::WriteToDb(db::TOraSession& Session) {
  auto& sp = TFileDataFactory::Procedures().ospAdClientParams;
  BindProc(sp, Session);
  sp.ParamByName("P_CLIENT_WEB_ID").SetAsInteger(ClientWebID);
  SetDateText(sp, "P_BIRTH", Ad_birth);
  sp.ParamByName("P_SEX").SetAsString(Ad_sex);
  sp.ExecLater();
}

void TAdClientParams::Dump(const TLogClient& To) const {
  DumpLine(To, "    Birthday = " + Ad_birth);
  DumpLine(To, "    Sex = " + Ad_sex);
}

// ---- Accounts

void TAccount::ReadFromXml(XmlNode Item) {
  ServiceID = ReadStrictInt(Item, "ServiceID");
  Balance = ReadStrictFloat(Item, "Balance");
  DLInformBarrier = ReadStrictFloat(Item, "DLInformBarrier");
  DLAlarmBarrier = ReadStrictFloat(Item, "DLAlarmBarrier");
  MLInformBarrier = ReadStrictFloat(Item, "MLInformBarrier");
  MLAlarmBarrier = ReadStrictFloat(Item, "MLAlarmBarrier");
  TimeCredit = ReadLenientNodeFloat(Item, "TimeCredit", 0.0);
}

void TAccount::WriteToDb(db::TOraSession& Session) {
  auto& sp = TFileDataFactory::Procedures().ospAccounts;
  BindProc(sp, Session);
  db::TOraParam* const* p = sp.ParamsAt(kAccountParams);
  p[apEmitentWebID]->SetAsInteger(EmitentWebID);
  p[apClientWebID]->SetAsInteger(ClientWebID);
  p[apService]->SetAsInteger(ServiceID);
  p[apBalance]->SetAsFloat(Balance);
  p[apDLInform]->SetAsFloat(DLInformBarrier);
  p[apDLAlarm]->SetAsFloat(DLAlarmBarrier);
  p[apMLInform]->SetAsFloat(MLInformBarrier);
  p[apMLAlarm]->SetAsFloat(MLAlarmBarrier);
  p[apTimeCredit]->SetAsFloat(TimeCredit);
  sp.ExecLater([](db::TOraParams& Outs) { CheckResultCode(Outs); });
}

void TAccount::Dump(const TLogClient& To) const {
  DumpLine(To, kSeparatorLine);
  DumpLine(To, "    ClientWebID = " + std::to_string(ClientWebID));
  DumpLine(To, "    ServicePetrolID = " + std::to_string(ServiceID));
  DumpLine(To, "    Balance = " + DumpFloat(Balance));
  DumpLine(To, "    DayLimInfoBarrier = " + DumpFloat(DLInformBarrier));
  DumpLine(To, "    DayLimAlarmBarrier = " + DumpFloat(DLAlarmBarrier));
  DumpLine(To, "    MonthlyLimInfoBarrier = " + DumpFloat(MLInformBarrier));
  DumpLine(To, "    MonthlyLimAlarmBarrier = " + DumpFloat(MLAlarmBarrier));
  DumpLine(To, "    TimeCredit = " + DumpFloat(TimeCredit));
}

// ---- Cards

void TCard::ReadFromXml(XmlNode Item) {
  Num = ReadLenientText(Item, "Num");
  State = ReadLenientInt(Item, "State", 0);
  CardHolder = ReadLenientTextDecoded(Item, "CardHolder");
  Bonus_Exists = ReadLenientInt(Item, "Bonus_Exists", 0);
  BonusSize = ReadLenientFloat(Item, "BonusSize", 0.0);
  Bonus_Quota = ReadLenientFloat(Item, "Bonus_Quota", 0.0);
  Lnr_Type = ReadLenientInt(Item, "Lnr_Type", -1);
  Current_Bonus = ReadLenientFloat(Item, "Current_Bonus", -1.0);
  Max_Bonus = ReadLenientFloat(Item, "Max_Bonus", -1.0);
  Old_Bonus = ReadLenientFloat(Item, "Old_Bonus", -1.0);
  Discont_Percent = ReadLenientFloat(Item, "Discont_Percent", -1.0);
  Expiry_Date = ReadLenientText(Item, "Expiry_Date");
  Max_Consumption = ReadLenientFloat(Item, "Max_Consumption", -1.0);
  PetrolTank = ReadLenientFloat(Item, "PetrolTank", -1.0);
  Ad_bonus = ReadLenientFloat(Item, "Ad_bonus", -1.0);
  Ad_begin_of_period = ReadLenientText(Item, "Ad_begin_of_period");
}

void TCard::WriteToDb(db::TOraSession& Session) {
  auto& sp = TFileDataFactory::Procedures().ospCards;
  BindProc(sp, Session);
  ClearProcParams(sp);
  db::TOraParam* const* p = sp.ParamsAt(kCardParams);
  p[cpClientWebID]->SetAsInteger(ClientWebID);
  p[cpNum]->SetAsString(Num);
  p[cpState]->SetAsInteger(State);
  p[cpHolder]->SetAsString(CardHolder);
  p[cpBonusExists]->SetAsInteger(Bonus_Exists);
  p[cpBonusSize]->SetAsFloat(BonusSize);
  p[cpBonusQuota]->SetAsFloat(Bonus_Quota);
  SetIntUnless(*p[cpLnrType], Lnr_Type);
  SetFloatUnless(*p[cpCurrentBonus], Current_Bonus);
  SetFloatUnless(*p[cpMaxBonus], Max_Bonus);
  SetFloatUnless(*p[cpOldBonus], Old_Bonus);
  SetFloatUnless(*p[cpDiscount], Discont_Percent);
  SetDateText(*p[cpExpiry], Expiry_Date);
  SetFloatUnless(*p[cpMaxConsumption], Max_Consumption);
  SetFloatUnless(*p[cpPetrolTank], PetrolTank);
  SetFloatUnless(*p[cpAdBonus], Ad_bonus);
  SetDateText(*p[cpAdBegin], Ad_begin_of_period);
  sp.ExecLater();
}

void TCard::Dump(const TLogClient& To) const {
  DumpLine(To, kSeparatorLine);
  DumpLine(To, "    ClientWebID = " + std::to_string(ClientWebID));
  DumpLine(To, "    CardNumber = " + Num);
  DumpLine(To, "    State = " + std::to_string(State));
  DumpLine(To, "    Holder = " + CardHolder);
  DumpLine(To, "    BonusExists = " + std::to_string(Bonus_Exists));
  DumpLine(To, "    BonusSize = " + DumpFloat(BonusSize));
  DumpLine(To, "    BonusQuota = " + DumpFloat(Bonus_Quota));
  DumpLine(To, "    LnrTypeID = " + std::to_string(Lnr_Type));
  DumpLine(To, "    CurrentBonus = " + DumpFloat(Current_Bonus));
  DumpLine(To, "    MaxBonus = " + DumpFloat(Max_Bonus));
  DumpLine(To, "    OldBonus = " + DumpFloat(Old_Bonus));
  DumpLine(To, "    DiscontPercent = " + DumpFloat(Discont_Percent));
  DumpLine(To, "    ExpiryDate = " + Expiry_Date);
  DumpLine(To, "    MaxConsumption = " + DumpFloat(Max_Consumption));
  DumpLine(To, "    PetrolTank = " + DumpFloat(PetrolTank));
  DumpLine(To, "    AdBonus = " + DumpFloat(Ad_bonus));
  DumpLine(To, "    AdBeginOfPeriod = " + Ad_begin_of_period);
}

// ---- Purses

void TPurse::ReadFromXml(XmlNode Item) {
  ServiceID = ReadStrictInt(Item, "ServiceID");
  Balance = ReadStrictFloat(Item, "Balance");
  BalanceQuota = ReadStrictFloat(Item, "BalanceQuota");
  Quota = ReadStrictFloat(Item, "Quota");
  Quota_Type = ReadStrictInt(Item, "Quota_Type");
  Quota_Kind = ReadStrictInt(Item, "Quota_Kind");
  Schema_Number = ReadStrictInt(Item, "Schema_Number");
}

void TPurse::WriteToDb(db::TOraSession& Session) {
  auto& sp = TFileDataFactory::Procedures().ospPurse;
  BindProc(sp, Session);
  db::TOraParam* const* p = sp.ParamsAt(kPurseParams);
  p[ppEmitentWebID]->SetAsInteger(EmitentWebID);
  p[ppCard]->SetAsString(CardNum);
  p[ppService]->SetAsInteger(ServiceID);
  p[ppBalance]->SetAsFloat(Balance);
  p[ppBalanceQuota]->SetAsFloat(BalanceQuota);
  p[ppQuota]->SetAsFloat(Quota);
  p[ppQuotaType]->SetAsInteger(Quota_Type);
  p[ppQuotaKind]->SetAsInteger(Quota_Kind);
  p[ppSchema]->SetAsInteger(Schema_Number);
  sp.ExecLater();
}

void TPurse::Dump(const TLogClient& To) const {
  DumpLine(To, kSeparatorLine);
  DumpLine(To, "      EmitentWebID = " + std::to_string(EmitentWebID));
  DumpLine(To, "      CardNumber = " + CardNum);
  DumpLine(To, "      ServicePetrolID = " + std::to_string(ServiceID));
  DumpLine(To, "      Balance = " + DumpFloat(Balance));
  DumpLine(To, "      BalanceQuota = " + DumpFloat(BalanceQuota));
  DumpLine(To, "      Quota = " + DumpFloat(Quota));
  DumpLine(To, "      QuotaType = " + std::to_string(Quota_Type));
  DumpLine(To, "      QuotaKind = " + std::to_string(Quota_Kind));
  DumpLine(To, "      SchemaNumber = " + std::to_string(Schema_Number));
}

// ---- Mifare cards

void TMifareOnCard::ReadFromXml(XmlNode Item) {
  MifCrdNum = ReadStrictText(Item, "MifCrdNum");
  MifCrdSerialNum = ReadStrictText(Item, "MifCrdSerialNum");
  MifDays = ReadStrictText(Item, "MifDays");
  MifTimeFrom = ReadStrictInt(Item, "MifTimeFrom");
  MifTimeTo = ReadStrictInt(Item, "MifTimeTo");
  MifPetrolTank = ReadStrictInt(Item, "MifPetrolTank");
  MifVehicleName = ReadStrictTextDecoded(Item, "MifVehicleName");
  MifVehicleNumber = ReadStrictTextDecoded(Item, "MifVehicleNumber");
}

void TMifareOnCard::SetMifareParams(db::TOraDataSet& Proc) const {
  Proc.ParamByName("P_MIFARE_CARD_NUM").SetAsString(MifCrdNum);
  Proc.ParamByName("P_MIFARE_SERIAL_NUM").SetAsString(MifCrdSerialNum);
  Proc.ParamByName("P_MIFARE_DAYS").SetAsString(MifDays);
  Proc.ParamByName("P_MIFARE_TIME_FROM").SetAsFloat(MifTimeFrom);
  Proc.ParamByName("P_MIFARE_TIME_TO").SetAsInteger(MifTimeTo);
  Proc.ParamByName("P_PETROLTANK").SetAsInteger(MifPetrolTank);
  Proc.ParamByName("P_VEHICLE_NAME").SetAsString(MifVehicleName);
  Proc.ParamByName("P_VEHICLE_NUMBER").SetAsString(MifVehicleNumber);
}

void TMifareOnCard::WriteToDb(db::TOraSession& Session) {
  auto& sp = TFileDataFactory::Procedures().ospMifareOnCard;
  BindProc(sp, Session);
  sp.ParamByName("P_ZELK_CARD_NUM").SetAsString(CardNum);
  SetMifareParams(sp);
  sp.ExecLater();
}

void TMifareOnCard::DumpMifare(const TLogClient& To, const std::string& Owner) const {
  DumpLine(To, "      CardNumber = " + Owner);
  DumpLine(To, "      MifareCardNum = " + MifCrdNum);
  DumpLine(To, "      MifareSerialNum = " + MifCrdSerialNum);
  DumpLine(To, "      Schedule = " + MifDays);
  DumpLine(To, "      TimeFrom = " + std::to_string(MifTimeFrom));
  DumpLine(To, "      TimeTo = " + std::to_string(MifTimeTo));
  DumpLine(To, "      PetrolTank = " + std::to_string(MifPetrolTank));
  DumpLine(To, "      VehicleName = " + MifVehicleName);
  DumpLine(To, "      VehicleNumber = " + MifVehicleNumber);
}

void TMifareOnCard::Dump(const TLogClient& To) const {
  DumpLine(To, kSeparatorLine);
  DumpMifare(To, CardNum);
}

void TMifareOnClient::ReadFromXml(XmlNode Item) {
  TMifareOnCard::ReadFromXml(Item);
}

void TMifareOnClient::WriteToDb(db::TOraSession& Session) {
  auto& sp = TFileDataFactory::Procedures().ospMifareOnClient;
  BindProc(sp, Session);
  sp.ParamByName("P_CLIENT_WEB_ID").SetAsInteger(ClientWebID);
  SetMifareParams(sp);
  sp.ExecLater();
}

void TMifareOnClient::Dump(const TLogClient& To) const {
  // The client's list has no card number: its owner is the client.
  DumpMifare(To, std::to_string(ClientWebID));
}

}  // namespace zelk
