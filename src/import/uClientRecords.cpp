#include "import/uClientRecords.h"

#include <cstdio>

#include "base/number/integer.h"
#include "db/db.h"
#include "import/uDataFilesXml.h"

namespace zelk {

void SetIntUnless(db::TOraParam& Param, std::int32_t Value, std::int32_t Absent) {
  if (Value == Absent)
    Param.Clear();
  else
    Param.SetAsInteger(Value);
}

void SetFloatUnless(db::TOraParam& Param, double Value, double Absent) {
  if (Value == Absent)
    Param.Clear();
  else
    Param.SetAsFloat(Value);
}

void SetDateText(db::TOraParam& Param, const std::string& Text) {
  if (Text.empty())
    Param.Clear();
  else
    Param.SetAsDateTime(StrToXmlDateTime(Text).ToLocalTime());
}

std::string DumpFloat(double Value) {
  if (Value == 0) Value = 0;  // no "-0"
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "%.15g", Value);
  std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  // "1e+20" and "1e-05" are written "1E20" and "1E-5".
  const std::size_t e = text.find_first_of("eE");
  if (e == std::string::npos) return text;
  const int exponent = TryParseInteger<int>(std::string_view(text).substr(e + 1)).value_or(0);
  return text.substr(0, e) + "E" + std::to_string(exponent);
}

}  // namespace zelk
