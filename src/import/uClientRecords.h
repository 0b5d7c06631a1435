// What the records of the data files share: the table that describes a record kind's fields once,
// and the reading, the procedure's parameters and the extended dump lines that go through it.
//
// A record kind is a class with one member a field and a constant table of TField rows, in the
// order the values are read and dumped. The reading of a row raises or falls back as its TFieldRead
// says; its parameter is set by its TFieldWrite rule; its dump line shows the value as it was read.
// The records themselves live by kind: uClientRecordsCards (holders, personal parameters,
// accounts, cards, purses, Mifare cards), uClientRecordsTrn (transactions and IBS item lines),
// uClientRecordsRequests (request results and confirmations) and uProcessorInfoData (the
// reference data). The sub-list routines that write the client's records inside its transaction
// are TClientDataFactory's (uProcessorsDataFiles_ClientData).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "db/db.h"
#include "import/logevent.h"
#include "import/uDataFilesXml.h"

namespace zelk {

// A floating-point number as the dump lines show it: the general format with up to 15
// significant digits, an exponent only for very large or small values ("1E20", "1E-5"), and the
// decimal separator of the process's locale (the system's regional settings), not the comma of
// the data files.
std::string DumpFloat(double Value);

// The NULL rule of the setters of uDataFiles.h, for a parameter found by position
// (db::TOraDataSet::ParamsAt): the parameter stays NULL for the value that means "absent".
void SetIntUnless(db::TOraParam& Param, std::int32_t Value, std::int32_t Absent = -1);
void SetFloatUnless(db::TOraParam& Param, double Value, double Absent = -1.0);
// A date text of the data files ("dd-mm-yyyy hh:nn:ss"), parsed; NULL when the text is empty.
void SetDateText(db::TOraParam& Param, const std::string& Text);

// An extended line (written only when extended logging is on).
inline void DumpLine(const TLogClient& To, const std::string& Line) {
  To.Log(Line, false);
}

// ---- The field tables

// Where a field's value comes from (the reads of uDataFilesXml.h).
enum class TFieldRead {
  None,               // not in the file: a value of the record's owner, set before the list
  Strict,             // the first child node of that name; missing or malformed raises
  StrictDecoded,      // Strict, a text narrowed to the Windows-1251 repertoire
  Lenient,            // the attribute of that name; the default when absent or malformed
  LenientDecoded,     // Lenient, a text narrowed to the Windows-1251 repertoire
  LenientNode,        // the first child node of that name; the default when absent or malformed
  OwnText,            // the element's own text, narrowed to the Windows-1251 repertoire
  StrictAttr,         // the attribute of that name; child elements are not looked at
  StrictAttrDecoded,  // StrictAttr, a text narrowed to the Windows-1251 repertoire
  OptionalAttr,       // a text: the attribute of exactly that name; empty when there is none
};

// How a field is passed to the procedure.
enum class TFieldWrite {
  Plain,       // as it is
  NullUnless,  // NULL for -1, the value that means "absent"
  DateText,    // a date text parsed; NULL when empty
  Date,        // a date text parsed; an empty text is the parser's starting value (1 January 1)
  AsFloat,     // an integer passed as a floating-point value
  Decimal,     // a floating-point value as the exact decimal text of TField::Decimal
};

template <class TRecord>
struct TField {
  using TMember = std::variant<std::int32_t TRecord::*, double TRecord::*, std::string TRecord::*>;

  std::string_view Xml;  // its name in the file; empty: TFieldRead::None
  TFieldRead Read;
  TMember Member;
  std::string_view Param;  // the procedure's parameter; empty: not passed
  TFieldWrite Write = TFieldWrite::Plain;
  std::string_view Dump = {};  // its name in the dump lines; empty: not dumped
  double Default = 0;          // the lenient reads' value when absent (integers take it whole)
  std::string (*Decimal)(double) = nullptr;  // TFieldWrite::Decimal: the text passed and dumped
  // Whether the file holds the field for the values read before it; none: always. A field the
  // file does not hold is cleared (0, empty).
  bool (*Held)(const TRecord&) = nullptr;
};

// The parameters of a table, in its order, as db::TOraDataSet::ParamsAt takes them: a constant
// table of its own for each field table.
template <const auto& Fields>
struct TFieldParams {
  static constexpr std::size_t Count = [] {
    std::size_t n = 0;
    for (const auto& f : Fields) n += f.Param.empty() ? 0 : 1;
    return n;
  }();
  static constexpr std::array<std::string_view, Count> Names = [] {
    std::array<std::string_view, Count> names{};
    std::size_t n = 0;
    for (const auto& f : Fields)
      if (!f.Param.empty()) names[n++] = f.Param;
    return names;
  }();
};

namespace fields {

std::int32_t ReadInt(XmlNode Item, std::string_view Name, TFieldRead Read, double Default);
double ReadFloat(XmlNode Item, std::string_view Name, TFieldRead Read, double Default);
std::string ReadText(XmlNode Item, std::string_view Name, TFieldRead Read);
void SetInt(db::TOraParam& Param, std::int32_t Value, TFieldWrite Write);
void SetFloat(db::TOraParam& Param, double Value, TFieldWrite Write,
              std::string (*Decimal)(double));
void SetText(db::TOraParam& Param, const std::string& Value, TFieldWrite Write);

}  // namespace fields

// Reads the fields of Item into Record in the table's order; the first strict read that fails
// raises, the fields after it keep their values.
template <class TRecord>
void ReadFields(TRecord& Record, std::span<const TField<TRecord>> Fields, XmlNode Item) {
  for (const TField<TRecord>& f : Fields) {
    if (f.Read == TFieldRead::None) continue;
    std::visit(
        [&](auto Member) {
          auto& value = Record.*Member;
          using T = std::remove_reference_t<decltype(value)>;
          if (f.Held && !f.Held(Record))
            value = T();
          else if constexpr (std::is_same_v<T, std::int32_t>)
            value = fields::ReadInt(Item, f.Xml, f.Read, f.Default);
          else if constexpr (std::is_same_v<T, double>)
            value = fields::ReadFloat(Item, f.Xml, f.Read, f.Default);
          else
            value = fields::ReadText(Item, f.Xml, f.Read);
        },
        f.Member);
  }
}

// Sets the parameters of the table's fields; Params are those of TFieldParams, in its order.
template <class TRecord>
void SetFields(const TRecord& Record, std::span<const TField<TRecord>> Fields,
               db::TOraParam* const* Params) {
  std::size_t n = 0;
  for (const TField<TRecord>& f : Fields) {
    if (f.Param.empty()) continue;
    db::TOraParam& param = *Params[n++];
    std::visit(
        [&](auto Member) {
          const auto& value = Record.*Member;
          using T = std::remove_cvref_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::int32_t>)
            fields::SetInt(param, value, f.Write);
          else if constexpr (std::is_same_v<T, double>)
            fields::SetFloat(param, value, f.Write, f.Decimal);
          else
            fields::SetText(param, value, f.Write);
        },
        f.Member);
  }
}

// The parameters of Fields set on Proc (found once by position, see ParamsAt).
template <const auto& Fields, class TRecord>
void SetFieldParams(const TRecord& Record, db::TOraDataSet& Proc) {
  SetFields<TRecord>(Record, Fields, Proc.ParamsAt(TFieldParams<Fields>::Names));
}

// The extended line of a field: Indent, its dump name, " = " and its value (integers in decimal,
// floating-point values by DumpFloat, texts as read).
template <class TRecord>
void DumpField(const TLogClient& To, const TRecord& Record, const TField<TRecord>& f,
               std::string_view Indent) {
  std::string line = std::string(Indent) + std::string(f.Dump) + " = ";
  std::visit(
      [&](auto Member) {
        const auto& value = Record.*Member;
        using T = std::remove_cvref_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::int32_t>)
          line += std::to_string(value);
        else if constexpr (std::is_same_v<T, double>)
          line += f.Decimal ? f.Decimal(value) : DumpFloat(value);
        else
          line += value;
      },
      f.Member);
  DumpLine(To, line);
}

// The lines of the dumped fields, in the table's order.
template <class TRecord>
void DumpFields(const TLogClient& To, const TRecord& Record,
                std::span<const TField<TRecord>> Fields, std::string_view Indent) {
  for (const TField<TRecord>& f : Fields)
    if (!f.Dump.empty()) DumpField(To, Record, f, Indent);
}

// The same lines in the order of Order, a list of dump names, where the dump lists the fields in
// another order than the file.
template <class TRecord>
void DumpFields(const TLogClient& To, const TRecord& Record,
                std::span<const TField<TRecord>> Fields, std::string_view Indent,
                std::span<const std::string_view> Order) {
  for (std::string_view name : Order)
    for (const TField<TRecord>& f : Fields)
      if (f.Dump == name) DumpField(To, Record, f, Indent);
}

}  // namespace zelk
