/*
 * Implements the per-type readers and parameter setters that the templates of uClientRecords.h
 * call for each row of a field table, the setters that leave a parameter NULL for an "absent"
 * value, and the dump text of floating-point values. ReadFields picks ReadInt, ReadFloat or
 * ReadText by the member's type, and each of them picks an uDataFilesXml read by the row's
 * TFieldRead. SetFields picks SetInt, SetFloat or SetText in the same way, and the row's
 * TFieldWrite picks the TOraParam setter. DumpFloat gives the text of a double when its row has no
 * Decimal function.
 */
#include "import/uClientRecords.h"

#include <cstdio>

#include "base/number/integer.h"
#include "db/db.h"
#include "import/uDataFilesXml.h"

namespace zelk {

// The comparison is exact, and only Absent becomes NULL: with the default of -1, a value of -1 is
// NULL while 0 or 5 are set as integers.
void SetIntUnless(db::TOraParam& Param, std::int32_t Value, std::int32_t Absent) {
  if (Value == Absent)
    Param.Clear();
  else
    Param.SetAsInteger(Value);
}

// The comparison is exact: a value read as -1.0 becomes NULL, while -0.999 is set.
void SetFloatUnless(db::TOraParam& Param, double Value, double Absent) {
  if (Value == Absent)
    Param.Clear();
  else
    Param.SetAsFloat(Value);
}

// An empty text becomes NULL; any other text is parsed as a data-file date and converted to local
// time.
void SetDateText(db::TOraParam& Param, const std::string& Text) {
  if (Text.empty())
    Param.Clear();
  else
    Param.SetAsDateTime(StrToXmlDateTime(Text).ToLocalTime());
}

namespace fields {

std::int32_t ReadInt(XmlNode Item, std::string_view Name, TFieldRead Read, double Default) {
  // Default is a double so that one table column serves every type; the cast truncates toward
  // zero, so -1.0 gives -1 and 0.0 gives 0.
  const auto def = static_cast<std::int32_t>(Default);
  switch (Read) {
    case TFieldRead::Lenient:
    case TFieldRead::LenientDecoded:
      return ReadLenientInt(Item, Name, def);
    case TFieldRead::LenientNode:
      return ReadLenientNodeInt(Item, Name, def);
    // The strict reads take no default.
    case TFieldRead::StrictAttr:
    case TFieldRead::StrictAttrDecoded:
      return ReadStrictAttrInt(Item, Name);
    // Every other read, including None, OwnText and OptionalAttr, falls to the strict child-node
    // read.
    default:
      return ReadStrictInt(Item, Name);
  }
}

double ReadFloat(XmlNode Item, std::string_view Name, TFieldRead Read, double Default) {
  switch (Read) {
    case TFieldRead::Lenient:
    case TFieldRead::LenientDecoded:
      return ReadLenientFloat(Item, Name, Default);
    case TFieldRead::LenientNode:
      return ReadLenientNodeFloat(Item, Name, Default);
    // StrictAttr and all other non-lenient reads go to ReadStrictFloat.
    default:
      return ReadStrictFloat(Item, Name);
  }
}

std::string ReadText(XmlNode Item, std::string_view Name, TFieldRead Read) {
  switch (Read) {
    case TFieldRead::StrictDecoded:
      return ReadStrictTextDecoded(Item, Name);
    case TFieldRead::Lenient:
      return ReadLenientText(Item, Name);
    case TFieldRead::LenientDecoded:
      return ReadLenientTextDecoded(Item, Name);
    case TFieldRead::LenientNode:
      return ReadLenientNodeTextDecoded(Item, Name);
    // Name is not used here: the value is the element's own text, decoded.
    case TFieldRead::OwnText:
      return DecodeXmlText(Item.ValueView());
    case TFieldRead::StrictAttr:
      return ReadStrictAttrText(Item, Name);
    case TFieldRead::StrictAttrDecoded:
      return ReadStrictAttrTextDecoded(Item, Name);
    case TFieldRead::OptionalAttr:
      // A missing attribute gives an empty text instead of an error.
      return ReadOptionalAttrText(Item, Name).value_or(std::string());
    default:
      return ReadStrictText(Item, Name);
  }
}

// NullUnless uses SetIntUnless's default Absent of -1.
void SetInt(db::TOraParam& Param, std::int32_t Value, TFieldWrite Write) {
  if (Write == TFieldWrite::NullUnless)
    SetIntUnless(Param, Value);
  else if (Write == TFieldWrite::AsFloat)
    Param.SetAsFloat(Value);
  else
    Param.SetAsInteger(Value);
}

// The Decimal rule applies only when a Decimal function is given; without one, the value is set as
// a plain float.
void SetFloat(db::TOraParam& Param, double Value, TFieldWrite Write,
              std::string (*Decimal)(double)) {
  if (Write == TFieldWrite::NullUnless)
    SetFloatUnless(Param, Value);
  else if (Write == TFieldWrite::Decimal && Decimal)
    Param.SetValue(db::Value(db::Decimal{Decimal(Value)}));
  else
    Param.SetAsFloat(Value);
}

// Date parses even an empty text, while DateText turns an empty text into NULL.
void SetText(db::TOraParam& Param, const std::string& Value, TFieldWrite Write) {
  if (Write == TFieldWrite::DateText)
    SetDateText(Param, Value);
  else if (Write == TFieldWrite::Date)
    Param.SetAsDateTime(StrToXmlDateTime(Value).ToLocalTime());
  else
    Param.SetAsString(Value);
}

}  // namespace fields

std::string DumpFloat(double Value) {
  // -0.0 compares equal to 0, so the assignment replaces negative zero with positive zero.
  if (Value == 0) Value = 0;  // no "-0"
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "%.15g", Value);
  std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  // "1e+20" and "1e-05" are written "1E20" and "1E-5".
  const std::size_t e = text.find_first_of("eE");
  if (e == std::string::npos) return text;
  // The exponent text after the 'e' is parsed as a number, so "+20" becomes 20 and "-05" becomes
  // -5; text that does not parse gives 0.
  const int exponent = TryParseInteger<int>(std::string_view(text).substr(e + 1)).value_or(0);
  // The mantissa is kept as it was printed: "1.5e+20" becomes "1.5E20".
  return text.substr(0, e) + "E" + std::to_string(exponent);
}

}  // namespace zelk
