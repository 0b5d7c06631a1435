// The centre's answers to the requests the web side sent: results of DR, DD and oil requests, and
// confirmations of DR, DD, oil, card-holder-change and lost-card requests. They are written inside
// the transaction of the client element that carries them, but name the requests by their own
// identifiers: no client or emitent identifier is passed.
//
// The eight lists differ only by what TRequestKind holds: the list's names, the procedure, and
// either the result's field table or the confirmation's parameter and name prefix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "import/uClientRecords.h"
#include "import/uDataFiles.h"

namespace zelk {

class TdmMainDataModule;
struct TRequestKind;

// The result of a DR, DD or oil request. Every value is read leniently from the item's attributes,
// so reading never fails; an absent value is passed as NULL except the request and its state.
class TRequestResult : public TPersistentObject {
 public:
  explicit TRequestResult(const TRequestKind& Kind) : Kind(Kind) {}

  const TRequestKind& Kind;
  std::int32_t CancelCauseID = -1;
  std::string DateBegin;  // date texts as written
  std::string DateEnd;
  std::string DateOfAnswer;
  std::int32_t GroupID = -1;
  std::int32_t IdInGroup = -1;
  std::int32_t ID = -1;  // the request's identifier
  double Price = -1.0;
  std::int32_t StateID = -1;
  std::string OilGuid;  // oil requests: the GUID it was given

  void ReadFromXml(XmlNode Item) override;
  void WriteToDb(db::TOraSession& Session) override;
  void Dump(const TLogClient& To) const;
};

struct TRequestKind {
  std::string_view ListName;  // the list element under the client
  std::string_view ItemName;  // the items' name; empty: every child element (the confirmations)
  std::string_view Name;      // the list's time key; its log lines are "   <Name>List begin/end"
  db::TOraQuery TdmMainDataModule::*Proc;
  std::span<const TField<TRequestResult>> Fields;  // a result's fields; empty: a confirmation
  std::span<const std::string_view> Params;        // TFieldParams of Fields
  // A confirmation: the parameter that takes the request's identifier, and how many characters
  // of the element's name come before it (DR15, RCL15).
  std::string_view IdParam = {};
  std::size_t PrefixLength = 0;
};

// The eight lists, in the order they run inside a client's transaction.
extern const TRequestKind kDrResults, kConfirmDr, kDdResults, kConfirmDd, kOilResults, kConfirmOil,
    kConfirmChHolder, kConfirmBlockCard;

// A confirmation: an element whose name is the kind's prefix followed by the request's identifier
// (DR15). Only the prefix's length counts.
class TConfirmation : public TPersistentObject {
 public:
  explicit TConfirmation(const TRequestKind& Kind) : Kind(Kind) {}

  const TRequestKind& Kind;
  std::string ElementName;  // as written

  void ReadFromXml(XmlNode Item) override;
  // Raises for a name without an identifier after the prefix.
  void WriteToDb(db::TOraSession& Session) override;
  void Dump(const TLogClient& To) const;
};

}  // namespace zelk
