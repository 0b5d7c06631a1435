// A client's card transactions and the goods lines (IBS items) of transactions, written inside
// the client's transaction; the first error ends the client.
#pragma once

#include <cstdint>
#include <string>

#include "import/uDataFiles.h"

namespace zelk {

// One fuel or service transaction at a point of sale. Values are found among the item's
// attributes and child elements; a lenient value of -1 (or absent) is passed as NULL.
class TTransaction : public TPersistentObject {
 public:
  TTransaction(const TPackageInfo& Header, std::int32_t ClientWebID)
      : EmitentWebID(Header.EmitentWebID),
        OwnerEmitentNum(Header.EmitentID),
        OwnerFilialNum(Header.FilialNum),
        ClientWebID(ClientWebID) {}

  // The context: the file's emitent and filial that own the data, and the client.
  std::int32_t EmitentWebID;
  std::int32_t OwnerEmitentNum;
  std::int32_t OwnerFilialNum;
  std::int32_t ClientWebID;

  std::string Trn_GUID;
  std::string Card_Number;
  std::string Date_Of;  // the date text as written
  std::string AccTrnComment;
  std::int32_t EmitentID = 0;  // the emitent of the card, as the centre numbers it
  std::int32_t POSID = 0;
  std::int32_t TerminalID = 0;
  std::int32_t ServiceID = 0;
  std::int32_t CurrencyID = 0;
  std::int32_t Schema_Number = -1;
  std::int32_t Trn_Number = 0;
  std::int32_t Discount_Type = -1;
  double Amount = 0;
  double Cost_On_POS = 0;
  double Cost_Client = 0;
  double Price_On_POS = 0;
  double Price_Client = 0;
  double Delta_Price = 0;
  double Delta_Cost = 0;
  double Pos_Delta_Price = 0;
  double Pos_Delta_Cost = 0;
  double Discount_Value = 0;
  double Trn_Bonus = -1.0;
  double Current_Bonus = -1.0;
  double Trn_RBonus = -1.0;
  double Trn_CashPay = -1.0;
  double Odometr = -1.0;
  double RfidNum = -1.0;

  void ReadFromXml(XmlNode Item) override;
  void WriteToDb(db::TOraSession& Session) override;
  void Dump(const TLogClient& To) const;
};

// One goods line of a parent transaction, named by the parent's GUID.
class TIbsTrn : public TPersistentObject {
 public:
  std::string IBSGUID;     // the line's own GUID
  std::string IBS139GUID;  // the parent transaction's GUID
  std::string IBSGdsCode;
  std::string IBSGdsName;
  double IBSAmount = 0;
  double IBSPrice = 0;

  void ReadFromXml(XmlNode Item) override;
  // Adds the line.
  void WriteToDb(db::TOraSession& Session) override;
  // Removes every stored line of the line's parent.
  virtual void Clear(db::TOraSession& Session);
  void Dump(const TLogClient& To) const;
};

}  // namespace zelk
