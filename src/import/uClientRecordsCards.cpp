/*
 * Field tables and methods for the client's holders, personal parameters, accounts, cards, purses
 * and Mifare cards, each kind a thin layer over the shared routines of uClientRecords.h. Each
 * table row ties an element or attribute name, a member, a procedure parameter, a write rule and a
 * dump name. Reading, parameter setting and dumping walk the same rows in table order, so the row
 * order fixes both the order of the reads and the order of the dump lines. WriteToDb binds the
 * kind's procedure from TFileDataFactory::Procedures to the session, sets the table's parameters
 * by position and queues the call with ExecLater. Rows marked None hold the owner values given to
 * the constructor, so only those values must be set before writing.
 */
#include "import/uClientRecordsCards.h"

#include <array>

#include "db/db.h"
#include "import/uClientRecords.h"
#include "import/udmConnection.h"

namespace zelk {

namespace {

using F = TFieldRead;
using W = TFieldWrite;

// The owner's ClientWebID is passed but not dumped. The holder's name is the element's own text,
// so its row has no element name.
constexpr TField<THolder> kHolderFields[] = {
    {"", F::None, &THolder::ClientWebID, "P_CLIENT_WEB_ID"},
    {"", F::OwnText, &THolder::HolderName, "P_ZELK_HOLDER_NAME", W::Plain, "HolderName"},
};

// Both values are strict child nodes, so a missing Ad_birth or Ad_sex raises. An empty birth text
// is passed as NULL through DateText.
constexpr TField<TAdClientParams> kAdClientParamsFields[] = {
    {"", F::None, &TAdClientParams::ClientWebID, "P_CLIENT_WEB_ID"},
    {"Ad_birth", F::Strict, &TAdClientParams::Ad_birth, "P_BIRTH", W::DateText, "Birthday"},
    {"Ad_sex", F::Strict, &TAdClientParams::Ad_sex, "P_SEX", W::Plain, "Sex"},
};

using A = TAccount;
// EmitentWebID is passed but not dumped. TimeCredit is the only lenient row here: when it is
// absent or malformed it reads 0.0, whereas a missing value in any other row raises.
constexpr TField<A> kAccountFields[] = {
    {"", F::None, &A::EmitentWebID, "P_EMITENT_WEB_ID"},
    {"", F::None, &A::ClientWebID, "P_CLIENT_WEB_ID", W::Plain, "ClientWebID"},
    {"ServiceID", F::Strict, &A::ServiceID, "P_ZELK_SERVICE_PETROL_ID", W::Plain,
     "ServicePetrolID"},
    {"Balance", F::Strict, &A::Balance, "P_ZELK_BALANCE", W::Plain, "Balance"},
    {"DLInformBarrier", F::Strict, &A::DLInformBarrier, "P_ZELK_DL_INF_BARRIER", W::Plain,
     "DayLimInfoBarrier"},
    {"DLAlarmBarrier", F::Strict, &A::DLAlarmBarrier, "P_ZELK_DL_ALRM_BARRIER", W::Plain,
     "DayLimAlarmBarrier"},
    {"MLInformBarrier", F::Strict, &A::MLInformBarrier, "P_ZELK_ML_INF_BARRIER", W::Plain,
     "MonthlyLimInfoBarrier"},
    {"MLAlarmBarrier", F::Strict, &A::MLAlarmBarrier, "P_ZELK_ML_ALRM_BARRIER", W::Plain,
     "MonthlyLimAlarmBarrier"},
    {"TimeCredit", F::LenientNode, &A::TimeCredit, "P_ZELK_TIME_CREDIT", W::Plain, "TimeCredit",
     0.0},
};

// Every value of a card is lenient; the optional ones default to -1, passed as NULL.
using C = TCard;
// Rows with no default column take TField's default of 0. The text rows Num and CardHolder never
// use the default. The date rows become NULL when their text is empty.
constexpr TField<C> kCardFields[] = {
    {"", F::None, &C::ClientWebID, "P_CLIENT_WEB_ID", W::Plain, "ClientWebID"},
    {"Num", F::Lenient, &C::Num, "P_ZELK_CARD_NUM", W::Plain, "CardNumber"},
    {"State", F::Lenient, &C::State, "P_ZELK_CARD_STATE", W::Plain, "State", 0},
    {"CardHolder", F::LenientDecoded, &C::CardHolder, "P_ZELK_CARD_HOLDER", W::Plain, "Holder"},
    {"Bonus_Exists", F::Lenient, &C::Bonus_Exists, "P_ZELK_BONUS_EXISTS", W::Plain, "BonusExists",
     0},
    {"BonusSize", F::Lenient, &C::BonusSize, "P_ZELK_BONUS_SIZE", W::Plain, "BonusSize", 0},
    {"Bonus_Quota", F::Lenient, &C::Bonus_Quota, "P_ZELK_BONUS_QUOTA", W::Plain, "BonusQuota", 0},
    {"Lnr_Type", F::Lenient, &C::Lnr_Type, "P_ZELK_LNR_TYPES_ID", W::NullUnless, "LnrTypeID", -1},
    {"Current_Bonus", F::Lenient, &C::Current_Bonus, "P_ZELK_CURRENT_BONUS", W::NullUnless,
     "CurrentBonus", -1},
    {"Max_Bonus", F::Lenient, &C::Max_Bonus, "P_ZELK_MAX_BONUS", W::NullUnless, "MaxBonus", -1},
    {"Old_Bonus", F::Lenient, &C::Old_Bonus, "P_ZELK_OLD_BONUS", W::NullUnless, "OldBonus", -1},
    {"Discont_Percent", F::Lenient, &C::Discont_Percent, "P_ZELK_DISCONT_PERCENT", W::NullUnless,
     "DiscontPercent", -1},
    {"Expiry_Date", F::Lenient, &C::Expiry_Date, "P_ZELK_EXPIRY_DATE", W::DateText, "ExpiryDate"},
    {"Max_Consumption", F::Lenient, &C::Max_Consumption, "P_MAX_CONSUMPTION", W::NullUnless,
     "MaxConsumption", -1},
    {"PetrolTank", F::Lenient, &C::PetrolTank, "P_PETROLTANK", W::NullUnless, "PetrolTank", -1},
    {"Ad_bonus", F::Lenient, &C::Ad_bonus, "P_AD_BONUS", W::NullUnless, "AdBonus", -1},
    {"Ad_begin_of_period", F::Lenient, &C::Ad_begin_of_period, "P_AD_BEGIN_OF_PERIOD", W::DateText,
     "AdBeginOfPeriod"},
};

using P = TPurse;
// Both owner values are passed and dumped. Every other row is a strict child node, so the first
// missing one raises and the rows after it are not read.
constexpr TField<P> kPurseFields[] = {
    {"", F::None, &P::EmitentWebID, "P_EMITENT_WEB_ID", W::Plain, "EmitentWebID"},
    {"", F::None, &P::CardNum, "P_ZELK_CARD_NUM", W::Plain, "CardNumber"},
    {"ServiceID", F::Strict, &P::ServiceID, "P_ZELK_SERVICE_PETROL_ID", W::Plain,
     "ServicePetrolID"},
    {"Balance", F::Strict, &P::Balance, "P_ZELK_BALANCE", W::Plain, "Balance"},
    {"BalanceQuota", F::Strict, &P::BalanceQuota, "P_ZELK_BALANCE_QUOTA", W::Plain, "BalanceQuota"},
    {"Quota", F::Strict, &P::Quota, "P_ZELK_QUOTA", W::Plain, "Quota"},
    {"Quota_Type", F::Strict, &P::Quota_Type, "P_ZELK_QUOTA_TYPE", W::Plain, "QuotaType"},
    {"Quota_Kind", F::Strict, &P::Quota_Kind, "P_ZELK_QUOTA_KIND", W::Plain, "QuotaKind"},
    {"Schema_Number", F::Strict, &P::Schema_Number, "P_ZELK_SCHEMA_NUMBER", W::Plain,
     "SchemaNumber"},
};

// A Mifare card's eight values after its owner (a card or the client), shown as "CardNumber"
// either way.
template <class R>
constexpr std::array<TField<R>, 9> MifareFields(TField<R> Owner) {
  // The owner row comes first, so the first parameter name is the owner's. MifTimeFrom is passed
  // as a float while MifTimeTo is passed as an integer.
  return {{
      Owner,
      {"MifCrdNum", F::Strict, &R::MifCrdNum, "P_MIFARE_CARD_NUM", W::Plain, "MifareCardNum"},
      {"MifCrdSerialNum", F::Strict, &R::MifCrdSerialNum, "P_MIFARE_SERIAL_NUM", W::Plain,
       "MifareSerialNum"},
      {"MifDays", F::Strict, &R::MifDays, "P_MIFARE_DAYS", W::Plain, "Schedule"},
      {"MifTimeFrom", F::Strict, &R::MifTimeFrom, "P_MIFARE_TIME_FROM", W::AsFloat, "TimeFrom"},
      {"MifTimeTo", F::Strict, &R::MifTimeTo, "P_MIFARE_TIME_TO", W::Plain, "TimeTo"},
      {"MifPetrolTank", F::Strict, &R::MifPetrolTank, "P_PETROLTANK", W::Plain, "PetrolTank"},
      {"MifVehicleName", F::StrictDecoded, &R::MifVehicleName, "P_VEHICLE_NAME", W::Plain,
       "VehicleName"},
      {"MifVehicleNumber", F::StrictDecoded, &R::MifVehicleNumber, "P_VEHICLE_NUMBER", W::Plain,
       "VehicleNumber"},
  }};
}

// For a card's Mifare list, the owner is the card's number, passed as P_ZELK_CARD_NUM.
constexpr auto kMifareOnCardFields = MifareFields<TMifareOnCard>(
    {"", F::None, &TMifareOnCard::CardNum, "P_ZELK_CARD_NUM", W::Plain, "CardNumber"});
// For the client's list, the owner is the integer ClientWebID, passed as P_CLIENT_WEB_ID but
// dumped under the name "CardNumber".
constexpr auto kMifareOnClientFields = MifareFields<TMifareOnClient>(
    {"", F::None, &TMifareOnClient::ClientWebID, "P_CLIENT_WEB_ID", W::Plain, "CardNumber"});

}  // namespace

// ---- Holders

void THolder::ReadFromXml(XmlNode Item) {
  ReadFields<THolder>(*this, kHolderFields, Item);
}

void THolder::WriteToDb(db::TOraSession& Session) {
  // The procedure object comes from the shared Procedures() set, so every holder reuses the same
  // object and gets its parameters set again for each record.
  auto& sp = TFileDataFactory::Procedures().ospHolder;
  BindProc(sp, Session);
  // The parameters are looked up by position through the constant name list that TFieldParams
  // builds from kHolderFields.
  SetFieldParams<kHolderFields>(*this, sp);
  // The callback receives the procedure's output parameters and passes them to CheckResultCode;
  // personal parameters, cards, purses and Mifare cards queue their calls without it.
  sp.ExecLater([](db::TOraParams& Outs) { CheckResultCode(Outs); });
}

void THolder::Dump(const TLogClient& To) const {
  DumpFields<THolder>(To, *this, kHolderFields, "    ");
}

// ---- Personal parameters

void TAdClientParams::ReadFromXml(XmlNode Item) {
  ReadFields<TAdClientParams>(*this, kAdClientParamsFields, Item);
}

void TAdClientParams::WriteToDb(db::TOraSession& Session) {
  auto& sp = TFileDataFactory::Procedures().ospAdClientParams;
  BindProc(sp, Session);
  SetFieldParams<kAdClientParamsFields>(*this, sp);
  // No result-code check is queued here, unlike holders and accounts.
  sp.ExecLater();
}

void TAdClientParams::Dump(const TLogClient& To) const {
  DumpFields<TAdClientParams>(To, *this, kAdClientParamsFields, "    ");
}

// ---- Accounts

void TAccount::ReadFromXml(XmlNode Item) {
  ReadFields<TAccount>(*this, kAccountFields, Item);
}

void TAccount::WriteToDb(db::TOraSession& Session) {
  auto& sp = TFileDataFactory::Procedures().ospAccounts;
  BindProc(sp, Session);
  SetFieldParams<kAccountFields>(*this, sp);
  sp.ExecLater([](db::TOraParams& Outs) { CheckResultCode(Outs); });
}

void TAccount::Dump(const TLogClient& To) const {
  // A separator line comes before each account, so consecutive accounts stand apart in the dump.
  DumpLine(To, kSeparatorLine);
  DumpFields<TAccount>(To, *this, kAccountFields, "    ");
}

// ---- Cards

void TCard::ReadFromXml(XmlNode Item) {
  ReadFields<TCard>(*this, kCardFields, Item);
}

void TCard::WriteToDb(db::TOraSession& Session) {
  auto& sp = TFileDataFactory::Procedures().ospCards;
  BindProc(sp, Session);
  // Of the writers in this file, only the card writer clears the procedure's parameters before
  // setting the table's values.
  ClearProcParams(sp);
  SetFieldParams<kCardFields>(*this, sp);
  sp.ExecLater();
}

void TCard::Dump(const TLogClient& To) const {
  DumpLine(To, kSeparatorLine);
  DumpFields<TCard>(To, *this, kCardFields, "    ");
}

// ---- Purses

void TPurse::ReadFromXml(XmlNode Item) {
  ReadFields<TPurse>(*this, kPurseFields, Item);
}

void TPurse::WriteToDb(db::TOraSession& Session) {
  auto& sp = TFileDataFactory::Procedures().ospPurse;
  BindProc(sp, Session);
  SetFieldParams<kPurseFields>(*this, sp);
  sp.ExecLater();
}

void TPurse::Dump(const TLogClient& To) const {
  DumpLine(To, kSeparatorLine);
  // Purses are indented six spaces, two deeper than the cards and accounts.
  DumpFields<TPurse>(To, *this, kPurseFields, "      ");
}

// ---- Mifare cards

void TMifareOnCard::ReadFromXml(XmlNode Item) {
  ReadFields<TMifareOnCard>(*this, kMifareOnCardFields, Item);
}

void TMifareOnCard::WriteToDb(db::TOraSession& Session) {
  auto& sp = TFileDataFactory::Procedures().ospMifareOnCard;
  BindProc(sp, Session);
  SetFieldParams<kMifareOnCardFields>(*this, sp);
  sp.ExecLater();
}

void TMifareOnCard::Dump(const TLogClient& To) const {
  DumpLine(To, kSeparatorLine);
  // Mifare cards use the same six-space indent as purses.
  DumpFields<TMifareOnCard>(To, *this, kMifareOnCardFields, "      ");
}

void TMifareOnClient::ReadFromXml(XmlNode Item) {
  ReadFields<TMifareOnClient>(*this, kMifareOnClientFields, Item);
}

void TMifareOnClient::WriteToDb(db::TOraSession& Session) {
  auto& sp = TFileDataFactory::Procedures().ospMifareOnClient;
  BindProc(sp, Session);
  SetFieldParams<kMifareOnClientFields>(*this, sp);
  sp.ExecLater();
}

// The client's list has no card number: its owner, the client, is shown in its place.
void TMifareOnClient::Dump(const TLogClient& To) const {
  // Unlike TMifareOnCard::Dump, no separator line is written first.
  DumpFields<TMifareOnClient>(To, *this, kMifareOnClientFields, "      ");
}

}  // namespace zelk
