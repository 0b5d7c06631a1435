// The centre's answers to the requests the web side sent: results of DR, DD and oil requests, and
// confirmations of DR, DD, oil, card-holder-change and lost-card requests. They are written inside
// the transaction of the client element that carries them, but name the requests by their own
// identifiers: no client or emitent identifier is passed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "import/uDataFiles.h"

namespace zelk {

namespace db {
class TOraQuery;
}

// The result of a DR request. Every value is read leniently from the item's attributes, so
// reading never fails; an absent value is passed as NULL except the request and its state.
class TDRResult : public TPersistentObject {
 public:
  std::int32_t CancelCauseID = -1;
  std::string DateBegin;  // date texts as written
  std::string DateEnd;
  std::string DateOfAnswer;
  std::int32_t GroupID = -1;
  std::int32_t IdInGroup = -1;
  std::int32_t ID = -1;  // the request's identifier
  double Price = -1.0;
  std::int32_t StateID = -1;

  void ReadFromXml(XmlNode Item) override;
  void WriteToDb(db::TOraSession& Session) override;
  void Dump(const TLogClient& To) const;

  // The names that differ between the DR and DD results.
  struct TNames {
    std::string_view IdAttr, GroupAttr, IdInGroupAttr;
    std::string_view IdParam, GroupParam, IdInGroupParam;
  };

 protected:
  void ReadResult(XmlNode Item, const TNames& Names);
  void WriteResult(db::TOraQuery& Proc, db::TOraSession& Session, const TNames& Names) const;
  // Binds the component, clears all its parameters and sets the dates every result passes.
  void PrepareCall(db::TOraQuery& Proc, db::TOraSession& Session) const;
};

// The result of a DD request: the same values from the DD attributes.
class TDDResult : public TDRResult {
 public:
  void ReadFromXml(XmlNode Item) override;
  void WriteToDb(db::TOraSession& Session) override;
};

// The result of an oil request: no group, position or price, but the GUID it was given.
class TOILResult : public TDRResult {
 public:
  std::string OilGuid;

  void ReadFromXml(XmlNode Item) override;
  void WriteToDb(db::TOraSession& Session) override;
  void Dump(const TLogClient& To) const;
};

// A confirmation of a DR request: an element whose name is a two-character prefix followed by the
// request's identifier (DR15). Only the prefix's length counts.
class TConfirmDr : public TPersistentObject {
 public:
  std::string ElementName;  // as written

  void ReadFromXml(XmlNode Item) override;
  void WriteToDb(db::TOraSession& Session) override;
  void Dump(const TLogClient& To) const;

 protected:
  // The identifier after PrefixLength characters; a name without one is an error.
  std::int32_t RequestId(std::size_t PrefixLength) const;
  void WriteConfirmation(db::TOraQuery& Proc, db::TOraSession& Session, std::string_view ParamName,
                         std::size_t PrefixLength) const;
};

class TConfirmDd : public TConfirmDr {  // DD15
 public:
  void WriteToDb(db::TOraSession& Session) override;
};

class TConfirmOil : public TConfirmDr {  // RCL15
 public:
  void WriteToDb(db::TOraSession& Session) override;
};

class TConfirmChHolder : public TConfirmDr {  // a five-character prefix
 public:
  void WriteToDb(db::TOraSession& Session) override;
};

class TConfirmBlockCard : public TConfirmDr {  // a six-character prefix
 public:
  void WriteToDb(db::TOraSession& Session) override;
};

}  // namespace zelk
