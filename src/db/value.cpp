/*
 * Converts values between the server's text format and the program's Value variant.
 * ValueFromServer picks the alternative by the column's type identifier, keeping the text when
 * parsing fails. The As... conversions read any alternative as the requested kind and raise
 * EDatabaseError through Bad when they cannot. ServerText writes a value back as parameter text.
 * FormatDateTime and ParseDateTime share one layout, including the " BC" form for years before 1.
 */
#include "db/value.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/number/integer.h"
#include "db/errors.h"

namespace zelk::db {

namespace {

using namespace std::chrono;

// Type identifiers of the server's built-in types (they are fixed in the server's catalog).
constexpr unsigned kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700,
                   kFloat8 = 701, kDate = 1082, kTimestamp = 1114, kTimestampTz = 1184,
                   kNumeric = 1700, kRefCursor = 1790;

// to_chars without a format gives the shortest text that reads back as the same double (0.1 stays
// "0.1"); NaN and the infinities take the spellings ParseDouble reads back.
std::string ShortestDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  (void)ec;
  return std::string(buf, end);
}

// Drops the zeros a numeric of fixed scale carries ("12.50" -> "12.5", "3.000" -> "3").
std::string TrimDecimal(std::string s) {
  auto dot = s.find('.');
  if (dot == std::string::npos || s.find_first_of("eE") != std::string::npos) return s;
  // "12.50" keeps up to the 5; in "3.000" the last non-zero is the dot itself, so it goes too,
  // giving "3"; "-0.00" ends as "-0" and becomes "0". Exponent forms stay whole.
  auto last = s.find_last_not_of('0');
  if (last == dot) last--;
  s.erase(last + 1);
  if (s == "-0") s = "0";
  return s;
}

[[noreturn]] void Bad(const std::string& text, const char* kind) {
  throw EDatabaseError("'" + text + "' is not a valid " + kind + " value");
}

std::optional<double> ParseDouble(std::string_view t) {
  if (t == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (t == "Infinity") return std::numeric_limits<double>::infinity();
  if (t == "-Infinity") return -std::numeric_limits<double>::infinity();
  std::string_view s = t;
  // from_chars takes no leading '+', so it is dropped here; the rest must be consumed whole, so
  // "1.5x" and "" give nullopt.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return d;
}

std::optional<std::int64_t> ParseInt(std::string_view t) {
  return TryParseInteger<std::int64_t>(t);
}

std::int64_t RoundToInt(double d, const std::string& text) {
  double r = std::nearbyint(d);  // the default rounding mode rounds halves to even
  // 2^63 is exact as a double, so r must lie in [-2^63, 2^63); NaN fails both comparisons and
  // raises too. text only words the error.
  if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) Bad(text, "integer");
  return static_cast<std::int64_t>(r);
}

int TwoDigits(std::string_view s, size_t at) {
  if (at + 2 > s.size() || !isdigit(static_cast<unsigned char>(s[at])) ||
      !isdigit(static_cast<unsigned char>(s[at + 1])))
    return -1;
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

}  // namespace

DateTime ZeroDateTime() {
  return DateTime(local_days(year{1899} / December / 30).time_since_epoch());
}

std::string FormatDateTime(DateTime value) {
  // floor, not truncation, so a time before the epoch lands on its own day and the time of day
  // stays positive.
  const auto days = floor<std::chrono::days>(value);
  const year_month_day ymd{days};
  const hh_mm_ss<milliseconds> t{value - days};
  const int y = static_cast<int>(ymd.year());
  // Written digit by digit: dates go out with every call that carries one.
  char buf[32];
  char* p = buf;
  const auto put = [&p](unsigned v, int width) {
    char digits[10];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    for (int i = n; i < width; ++i) *p++ = '0';
    while (n > 0) *p++ = digits[--n];
  };
  // Years before 1 are written as BC with no year 0: year 0 is 0001 BC, -43 is 0044 BC.
  put(static_cast<unsigned>(y > 0 ? y : 1 - y), 4);
  *p++ = '-';
  put(static_cast<unsigned>(ymd.month()), 2);
  *p++ = '-';
  put(static_cast<unsigned>(ymd.day()), 2);
  *p++ = ' ';
  put(static_cast<unsigned>(t.hours().count()), 2);
  *p++ = ':';
  put(static_cast<unsigned>(t.minutes().count()), 2);
  *p++ = ':';
  put(static_cast<unsigned>(t.seconds().count()), 2);
  if (t.subseconds().count() != 0) {
    *p++ = '.';
    put(static_cast<unsigned>(t.subseconds().count()), 3);
  }
  std::string s(buf, p);
  if (y <= 0) s += " BC";
  return s;
}

std::optional<DateTime> ParseDateTime(std::string_view s) {
  // yyyy-mm-dd, with a year of four or more digits.
  size_t i = 0;
  int y = 0;
  while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) y = y * 10 + (s[i++] - '0');
  // Four to seven year digits, then '-'; mm at i+1 and dd at i+4, with '-' at i+3.
  if (i < 4 || i > 7 || i >= s.size() || s[i] != '-') return std::nullopt;
  int mo = TwoDigits(s, i + 1), d = TwoDigits(s, i + 4);
  if (mo < 0 || d < 0 || s.size() < i + 6 || s[i + 3] != '-') return std::nullopt;
  i += 6;
  int hh = 0, mi = 0, ss = 0, ms = 0;
  // A time is read only when ' ' or 'T' is followed by a digit, so "2020-01-01 BC" reaches the BC
  // test below.
  if (i < s.size() && (s[i] == ' ' || s[i] == 'T') && i + 1 < s.size() &&
      isdigit(static_cast<unsigned char>(s[i + 1]))) {
    hh = TwoDigits(s, i + 1);
    mi = TwoDigits(s, i + 4);
    ss = TwoDigits(s, i + 7);
    if (hh < 0 || mi < 0 || ss < 0 || s[i + 3] != ':' || s[i + 6] != ':') return std::nullopt;
    i += 9;
    if (i < s.size() && s[i] == '.') {
      int digits = 0;
      // Only the first three fraction digits count, the rest cut; short fractions are then scaled:
      // ".5" is 500 ms, ".123456" is 123.
      for (++i; i < s.size() && isdigit(static_cast<unsigned char>(s[i])); ++i, ++digits)
        if (digits < 3) ms = ms * 10 + (s[i] - '0');
      for (; digits < 3; ++digits) ms *= 10;
    }
  }
  if (s.substr(i) == " BC") {
    y = 1 - y;
    i = s.size();
  }
  // Other trailing text, such as a zone offset "+02", makes the whole text invalid.
  if (i != s.size()) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Hour 24 and second 60 pass and are carried by the addition: 24:00:00 is midnight of the next
  // day.
  if (!ymd.ok() || hh > 24 || mi > 59 || ss > 60) return std::nullopt;
  return DateTime(local_days(ymd).time_since_epoch() + hours{hh} + minutes{mi} + seconds{ss} +
                  milliseconds{ms});
}

TFieldType Value::Type() const {
  // The cases follow the order of the Storage alternatives: 1 int64, 2 double, 3 string, 4
  // DateTime, 5 Decimal; a numeric reports ftFloat.
  switch (v_.index()) {
    case 1:
      return TFieldType::ftInteger;
    case 2:
    case 5:
      return TFieldType::ftFloat;
    case 3:
      return TFieldType::ftString;
    case 4:
      return TFieldType::ftDateTime;
    default:
      return TFieldType::ftUnknown;
  }
}

std::int64_t Value::AsLargeInt() const {
  if (auto p = std::get_if<std::int64_t>(&v_)) return *p;
  if (auto p = std::get_if<double>(&v_)) return RoundToInt(*p, ShortestDouble(*p));
  if (IsNull()) return 0;
  if (std::holds_alternative<DateTime>(v_)) Bad(AsString(), "integer");
  const std::string& text =
      std::holds_alternative<Decimal>(v_) ? std::get<Decimal>(v_).text : std::get<std::string>(v_);
  if (auto i = ParseInt(text)) return *i;
  // A numeric whose text is no integer, such as "12.5", is read as a double and rounded to 12; a
  // string gets no second try and raises.
  if (auto d = ParseDouble(text); d && std::holds_alternative<Decimal>(v_))
    return RoundToInt(*d, text);
  Bad(text, "integer");
}

int Value::AsInteger() const {
  std::int64_t v = AsLargeInt();
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    Bad(std::to_string(v), "integer");
  return static_cast<int>(v);
}

double Value::AsFloat() const {
  if (auto p = std::get_if<double>(&v_)) return *p;
  if (auto p = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*p);
  if (IsNull()) return 0.0;
  if (std::holds_alternative<DateTime>(v_)) Bad(AsString(), "floating point");
  const std::string& text =
      std::holds_alternative<Decimal>(v_) ? std::get<Decimal>(v_).text : std::get<std::string>(v_);
  // A numeric goes through double, so digits past its precision are lost.
  if (auto d = ParseDouble(text)) return *d;
  Bad(text, "floating point");
}

std::string Value::AsString() const {
  switch (v_.index()) {
    case 1:
      return std::to_string(std::get<std::int64_t>(v_));
    case 2:
      return ShortestDouble(std::get<double>(v_));
    case 3:
      return std::get<std::string>(v_);
    case 4:
      return FormatDateTime(std::get<DateTime>(v_));
    case 5:
      // Only the shown text is trimmed; ServerText sends the numeric as stored.
      return TrimDecimal(std::get<Decimal>(v_).text);
    default:
      return {};
  }
}

DateTime Value::AsDateTime() const {
  if (auto p = std::get_if<DateTime>(&v_)) return *p;
  if (IsNull()) return ZeroDateTime();
  if (auto p = std::get_if<std::string>(&v_)) {
    if (auto d = ParseDateTime(*p)) return *d;
  }
  // Numbers are not read as serial dates: an integer, double or numeric raises here, as does a
  // string ParseDateTime rejects.
  Bad(AsString(), "date and time");
}

std::optional<std::string> Value::ToServerText() const {
  std::string text;
  if (!ServerText(text)) return std::nullopt;
  return text;
}

bool Value::ServerText(std::string& Text) const {
  char buf[64];
  switch (v_.index()) {
    case 0:
      return false;
    case 1: {
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::get<std::int64_t>(v_));
      (void)ec;
      Text.assign(buf, end);
      return true;
    }
    case 2: {
      const double d = std::get<double>(v_);
      if (!std::isfinite(d)) {
        Text = ShortestDouble(d);
        return true;
      }
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
      (void)ec;
      Text.assign(buf, end);
      return true;
    }
    case 3:
      Text.assign(std::get<std::string>(v_));
      return true;
    case 5:
      Text.assign(std::get<Decimal>(v_).text);
      return true;
    default:
      // A DateTime goes out through AsString, in FormatDateTime's layout.
      Text = AsString();
      return true;
  }
}

TFieldType FieldTypeOf(unsigned typeOid) {
  switch (typeOid) {
    case kBool:
    case kInt8:
    case kInt2:
    case kInt4:
    case kOid:
      return TFieldType::ftInteger;
    case kFloat4:
    case kFloat8:
    case kNumeric:
      return TFieldType::ftFloat;
    case kDate:
    case kTimestamp:
      return TFieldType::ftDateTime;
    case kRefCursor:
      return TFieldType::ftCursor;
    default:
      // Any type not listed, timestamptz included, is shown as text.
      return TFieldType::ftString;
  }
}

Value ValueFromServer(unsigned typeOid, std::string_view text) {
  switch (typeOid) {
    case kBool:
      return Value(std::int64_t{text == "t" ? 1 : 0});
    case kInt8:
    case kInt2:
    case kInt4:
    case kOid:
      if (auto i = ParseInt(text)) return Value(*i);
      // A text that fails to parse falls through and is kept as a string.
      break;
    case kFloat4:
    case kFloat8:
      if (auto d = ParseDouble(text)) return Value(*d);
      break;
    case kNumeric:
      return Value(Decimal{std::string(text)});
    case kDate:
    case kTimestamp:
      if (auto d = ParseDateTime(text)) return Value(*d);
      break;
    // timestamptz text carries a zone offset, which ParseDateTime rejects, so it stays text.
    case kTimestampTz:
    default:
      break;
  }
  return Value(std::string(text));
}

}  // namespace zelk::db
