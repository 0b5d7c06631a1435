// The processor of the reference data files ("InfoData") and their records.
//
// A reference data file carries what the processing centre knows about the package's emitent:
// its services (fuels and goods), the emitents and filials it serves, the points of sale with
// their prices, and the emitent's discount and RFID parameters. After the header the processor
// writes six lists, each in a transaction of its own, so that a bad list is rolled back alone and
// the lists after it still run.
#pragma once

#include <cstdint>
#include <string>

#include "import/uDataFiles.h"

namespace zelk {

class TProcessorRegistry;

// The records: their fields, as read, passed and dumped, are described by their tables in
// uProcessorInfoData.cpp (see uClientRecords.h).

// A service of the emitent (item "Service", infoclientdata_service).
class TServices : public TPersistentObject {
 public:
  explicit TServices(const TPackageInfo& Header) : EmitentWebID(Header.EmitentWebID) {}

  std::int32_t Active = 0;
  std::int32_t EmitentWebID;
  std::int32_t ID = 0;
  std::int32_t IsCurrency = 0;
  std::string Name;
  std::string Unit;

  void ReadFromXml(XmlNode Item) override;
  void WriteToDb(db::TOraSession& Session) override;
  void Dump(const TLogClient& To) const;
};

// An emitent and filial known to the centre (item "Emitent", infoclientdata_emitent).
class TEmitent : public TPersistentObject {
 public:
  explicit TEmitent(const TPackageInfo& Header)
      : EmitentNumOwner(Header.EmitentID), FilialNumOwner(Header.FilialNum) {}

  std::string Name;
  std::int32_t EmitentNumOwner;
  std::int32_t ID = 0;
  std::int32_t FilialNumOwner;
  std::int32_t FilialNum = 0;
  std::int32_t IsActive = 0;

  void ReadFromXml(XmlNode Item) override;
  void WriteToDb(db::TOraSession& Session) override;
  void Dump(const TLogClient& To) const;
};

// A point of sale (item "POS", infoclientdata_pos).
class TPos : public TPersistentObject {
 public:
  explicit TPos(const TPackageInfo& Header)
      : EmitentNumOwner(Header.EmitentID), FilialNumOwner(Header.FilialNum) {}

  std::string Address;
  std::string Name;
  std::int32_t EmitentID = 0;
  std::int32_t EmitentNumOwner;
  std::int32_t FilialNum = 0;
  std::int32_t FilialNumOwner;
  std::int32_t POS_Number = 0;

  void ReadFromXml(XmlNode Item) override;
  void WriteToDb(db::TOraSession& Session) override;
  void Dump(const TLogClient& To) const;
};

// A price at a point of sale and terminal (item "POSPrice", infoclientdata_pos_prices).
class TPosPrices : public TPersistentObject {
 public:
  explicit TPosPrices(const TPackageInfo& Header)
      : EmitentNumOwner(Header.EmitentID), FilialNumOwner(Header.FilialNum) {}

  std::string PosPriceStartDate;  // as written; the database keeps the text
  std::int32_t EmitentNumOwner;
  std::int32_t FilialNumOwner;
  std::int32_t POS_Number = 0;
  std::int32_t PosPriceStatus = 0;
  double Price_On_POS = 0.0;
  std::int32_t ServiceID = 0;
  std::int32_t TrmNumber = 0;

  void ReadFromXml(XmlNode Item) override;
  void WriteToDb(db::TOraSession& Session) override;
  void Dump(const TLogClient& To) const;
  // The price as it is passed: a fixed-point amount with four decimals, in decimal text.
  std::string PriceText() const;
};

// The emitent's active-discount parameters (the element "ADParams", set_ad_params).
class TADParams : public TPersistentObject {
 public:
  explicit TADParams(const TPackageInfo& Header) : EmitentWebID(Header.EmitentWebID) {}

  std::int32_t AdCalcMonthCount = -1;  // -1: absent, passed as NULL
  std::int32_t EmitentWebID;
  std::int32_t HasActiveDiscount = 0;

  void ReadFromXml(XmlNode Element) override;
  void WriteToDb(db::TOraSession& Session) override;
  void Dump(const TLogClient& To) const;
};

// Whether the emitent uses RFID (the element "RFIDParams", set_rfid_params).
class TRfidParams : public TPersistentObject {
 public:
  explicit TRfidParams(const TPackageInfo& Header) : EmitentWebID(Header.EmitentWebID) {}

  std::int32_t HasRFID = 0;
  std::int32_t EmitentWebID;

  void ReadFromXml(XmlNode Element) override;
  void WriteToDb(db::TOraSession& Session) override;
  void Dump(const TLogClient& To) const;
};

// A price as a fixed-point amount with four decimals: the value in ten-thousandths, rounded to
// the nearest (halves to the even one). Raises for a value that such an amount cannot hold.
std::int64_t PriceTenThousandths(double Value);
// Ten-thousandths as decimal text without trailing zeros ("1.2346", "12.5", "-3").
std::string TenThousandthsText(std::int64_t Value);

class TClientInfoFactory : public TFileDataFactory {
 public:
  using TFileDataFactory::TFileDataFactory;

  void Execute() override;

  // The six lists, in the order Execute runs them. Each finds its element under Root and skips
  // without a log line when there is none; a failure stays inside the list unless HandleDbError
  // raises.
  void ProcessServices(TPackageInfo& Header, db::TOraSession& Session, XmlNode Root);
  void ProcessEmitents(TPackageInfo& Header, db::TOraSession& Session, XmlNode Root);
  void ProcessPoses(TPackageInfo& Header, db::TOraSession& Session, XmlNode Root);
  void ProcessPosPrices(TPackageInfo& Header, db::TOraSession& Session, XmlNode Root);
  void ProcessADParams(TPackageInfo& Header, db::TOraSession& Session, XmlNode Root);
  void ProcessRfidParams(TPackageInfo& Header, db::TOraSession& Session, XmlNode Root);
  // Shows the header's emitent and filial points of sale on the web (make_pos_in_web); raises
  // the procedure's error text.
  void MakePosVisible(const TPackageInfo& Header, db::TOraSession& Session);
};

// Registers TClientInfoFactory under the kind "InfoData".
void RegisterInfoDataProcessor(TProcessorRegistry& Registry, const TParamsStorage& Settings);

}  // namespace zelk
