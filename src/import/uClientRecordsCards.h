// What the centre reports about a client's card holders, personal parameters, accounts, cards
// (each with its purses and Mifare cards) and the Mifare cards bound to the client itself. The
// records are written inside the client's transaction; the first error ends the client.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "import/uDataFiles.h"

namespace zelk {

// A card holder's name: the Holder element's text.
class THolder : public TPersistentObject {
 public:
  explicit THolder(std::int32_t ClientWebID) : ClientWebID(ClientWebID) {}

  std::int32_t ClientWebID;
  std::string HolderName;

  void ReadFromXml(XmlNode Item) override;
  void WriteToDb(db::TOraSession& Session) override;
  void Dump(const TLogClient& To) const;
};

// The client's birth date and sex, read from the list element itself.
class TAdClientParams : public TPersistentObject {
 public:
  explicit TAdClientParams(std::int32_t ClientWebID) : ClientWebID(ClientWebID) {}

  std::int32_t ClientWebID;
  std::string Ad_birth;  // a date text as written; empty: no birth date
  std::string Ad_sex;

  void ReadFromXml(XmlNode Item) override;
  void WriteToDb(db::TOraSession& Session) override;
  void Dump(const TLogClient& To) const;
};

// One account of the client: its service, balance and limit barriers.
class TAccount : public TPersistentObject {
 public:
  TAccount(std::int32_t EmitentWebID, std::int32_t ClientWebID)
      : EmitentWebID(EmitentWebID), ClientWebID(ClientWebID) {}

  std::int32_t EmitentWebID;
  std::int32_t ClientWebID;
  std::int32_t ServiceID = 0;
  double Balance = 0;
  double DLInformBarrier = 0;
  double DLAlarmBarrier = 0;
  double MLInformBarrier = 0;
  double MLAlarmBarrier = 0;
  double TimeCredit = 0;

  void ReadFromXml(XmlNode Item) override;
  void WriteToDb(db::TOraSession& Session) override;
  void Dump(const TLogClient& To) const;
};

// One card of the client. Every value is read leniently from the item's attributes, so reading a
// card never fails; a value of -1 (or absent) in the optional fields is passed as NULL.
class TCard : public TPersistentObject {
 public:
  explicit TCard(std::int32_t ClientWebID) : ClientWebID(ClientWebID) {}

  std::int32_t ClientWebID;
  std::string Num;
  std::int32_t State = 0;
  std::string CardHolder;
  std::int32_t Bonus_Exists = 0;
  double BonusSize = 0;
  double Bonus_Quota = 0;
  std::int32_t Lnr_Type = -1;
  double Current_Bonus = -1.0;
  double Max_Bonus = -1.0;
  double Old_Bonus = -1.0;
  double Discont_Percent = -1.0;
  std::string Expiry_Date;  // a date text as written
  double Max_Consumption = -1.0;
  double PetrolTank = -1.0;
  double Ad_bonus = -1.0;
  std::string Ad_begin_of_period;  // a date text as written

  void ReadFromXml(XmlNode Item) override;
  void WriteToDb(db::TOraSession& Session) override;
  void Dump(const TLogClient& To) const;
};

// One purse of a card.
class TPurse : public TPersistentObject {
 public:
  TPurse(std::int32_t EmitentWebID, std::string CardNum)
      : EmitentWebID(EmitentWebID), CardNum(std::move(CardNum)) {}

  std::int32_t EmitentWebID;
  std::string CardNum;  // the card's number as read, empty included
  std::int32_t ServiceID = 0;
  std::int32_t Quota_Type = 0;
  std::int32_t Quota_Kind = 0;
  std::int32_t Schema_Number = 0;
  double Balance = 0;
  double BalanceQuota = 0;
  double Quota = 0;

  void ReadFromXml(XmlNode Item) override;
  void WriteToDb(db::TOraSession& Session) override;
  void Dump(const TLogClient& To) const;
};

// One Mifare card bound to a card.
class TMifareOnCard : public TPersistentObject {
 public:
  explicit TMifareOnCard(std::string CardNum) : CardNum(std::move(CardNum)) {}

  std::string CardNum;
  std::string MifCrdNum;
  std::string MifCrdSerialNum;
  std::string MifDays;  // the schedule
  std::string MifVehicleName;
  std::string MifVehicleNumber;
  std::int32_t MifTimeFrom = 0;
  std::int32_t MifTimeTo = 0;
  std::int32_t MifPetrolTank = 0;

  void ReadFromXml(XmlNode Item) override;
  void WriteToDb(db::TOraSession& Session) override;
  void Dump(const TLogClient& To) const;
};

// One Mifare card bound to the client: read as a card's, written with the client as its owner.
class TMifareOnClient : public TMifareOnCard {
 public:
  explicit TMifareOnClient(std::int32_t ClientWebID)
      : TMifareOnCard({}), ClientWebID(ClientWebID) {}

  std::int32_t ClientWebID;

  void ReadFromXml(XmlNode Item) override;
  void WriteToDb(db::TOraSession& Session) override;
  void Dump(const TLogClient& To) const;
};

}  // namespace zelk
