// The data files' date texts, parsed by a pattern.
#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "import/uDataFilesXml.h"
#include "import/uDataFilesXml_Chars.h"

namespace zelk {
namespace {

using xmlparts::AsciiUpper;

// Names are matched by their first three letters only (StartsLike), and a match drops the full
// name's length from the text.
constexpr std::array<std::string_view, 7> kLongDayNames = {
    "SUNDAY", "MONDAY", "TUESDAY", "WEDNESDAY", "THURSDAY", "FRIDAY", "SATURDAY"};
constexpr std::array<std::string_view, 12> kLongMonthNames = {
    "JANUARY", "FEBRUARY", "MARCH",     "APRIL",   "MAY",      "JUNE",
    "JULY",    "AUGUST",   "SEPTEMBER", "OCTOBER", "NOVEMBER", "DECEMBER"};

// These are the runs the pattern walk accepts. A run grows one character at a time while it stays
// in this list, up to four characters.
constexpr std::array<std::string_view, 18> kDateTokens = {"DD", "DDD", "DDDD", "MM", "MMM", "MMMM",
                                                          "YY", "YYY", "YYYY", "HH", "NN",  "SS",
                                                          "ZZ", "ZZZ", "AP",   "AM", "AMP", "AMPM"};

bool IsDateToken(std::string_view run) {
  for (std::string_view t : kDateTokens)
    if (t == run) return true;
  return false;
}

// The letters that may begin a run; each other pattern character skips one character of the text.
bool StartsToken(char c) {
  switch (c) {
    case 'A':
    case 'D':
    case 'H':
    case 'M':
    case 'N':
    case 'P':
    case 'S':
    case 'Y':
    case 'Z':
      return true;
    default:
      return false;
  }
}

// Every control character and the space count as blank.
bool IsBlankChar(char c) {
  return static_cast<unsigned char>(c) <= ' ';
}

// The text being parsed, consumed from the front and compared in upper case.
class DateText {
 public:
  explicit DateText(std::string_view text) : rest_(text) {}
  bool Empty() const { return rest_.empty(); }
  std::size_t Size() const { return rest_.size(); }
  // No bounds check is made, so callers check Size or Empty first.
  char At(std::size_t i) const { return AsciiUpper(rest_[i]); }
  // Returns at most n characters, so near the end of the text a field gets only what is left.
  std::string_view Take(std::size_t n) {
    const std::string_view head = rest_.substr(0, n);
    rest_.remove_prefix(head.size());
    return head;
  }
  // Drop is clamped to what is left.
  void Drop(std::size_t n) { rest_.remove_prefix(std::min(n, rest_.size())); }
  // Whether the first three characters equal the first three of `name`.
  bool StartsLike(std::string_view name) const {
    if (rest_.size() < 3 || name.size() < 3) return false;
    for (std::size_t i = 0; i < 3; ++i)
      if (At(i) != name[i]) return false;
    return true;
  }

 private:
  std::string_view rest_;
};

// A field's digits; 0 when they are no integer. Leading blanks are always allowed, trailing ones
// only where the field is trimmed.
int FieldValue(std::string_view s, bool trim) {
  while (!s.empty() && IsBlankChar(s.front())) s.remove_prefix(1);
  if (trim)
    while (!s.empty() && IsBlankChar(s.back())) s.remove_suffix(1);
  // A text that is not an integer becomes 0, which the final check rejects for the day and the
  // month.
  return TryXmlStrToInt(s).value_or(0);
}

bool IsLeapYear(int y) {
  // The Gregorian rule: 1900 is not a leap year, 2000 is.
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int y, int m) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be in 1..12; IsValid checks the month before calling this.
  return (m == 2 && IsLeapYear(y)) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

bool IsValid(const XmlDateTime& t) {
  // The month is checked before DaysInMonth is reached, so the table index stays in 0..11.
  if (t.year < 1 || t.year > 9999 || t.month < 1 || t.month > 12) return false;
  if (t.day < 1 || t.day > DaysInMonth(t.year, t.month)) return false;
  return t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 && t.second >= 0 &&
         t.second < 60 && t.millisecond >= 0 && t.millisecond < 1000;
}

int CurrentLocalYear() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r is the reentrant POSIX form, so concurrent callers do not share a result buffer.
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

// Builds the tree from the reader's stream of nodes. The reader frees what it has passed, so
}  // namespace

std::chrono::local_time<std::chrono::milliseconds> XmlDateTime::ToLocalTime() const {
  using namespace std::chrono;
  // No range check is made here. The parser only ever gives fields that IsValid accepted, or the
  // zero moment.
  const local_days date{std::chrono::year(year) / std::chrono::month(static_cast<unsigned>(month)) /
                        std::chrono::day(static_cast<unsigned>(day))};
  return local_time<milliseconds>(date) + hours(hour) + minutes(minute) + seconds(second) +
         milliseconds(millisecond);
}

std::string XmlDateTime::ToTimestampText() const {
  char buffer[48];
  // The widths are fixed: a valid time gives 23 characters, such as 2024-03-05 14:07:09.000.
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", year, month, day, hour,
                minute, second, millisecond);
  return buffer;
}

XmlDateTime StrToDateTimeByFormat(std::string_view format, std::string_view text, int currentYear) {
  enum class HalfDay { None, Am, Pm };
  // Fields the text never reaches keep year 1, January 1, 00:00:00.000.
  XmlDateTime t{1, 1, 1, 0, 0, 0, 0};
  HalfDay half = HalfDay::None;
  DateText rest(text);

  std::size_t i = 0;
  while (i < format.size()) {
    const char c = AsciiUpper(format[i]);
    if (!StartsToken(c)) {
      // A separator drops a character only while more than one is left, so a separator never
      // consumes the text's last character.
      if (rest.Size() > 1) rest.Drop(1);
      ++i;
      continue;
    }
    // The longest run of the pattern, one character at a time, that is still a token.
    char run[5] = {c, 0, 0, 0, 0};
    // For example, 'yyyy-' grows Y, YY, YYY, YYYY and stops at four characters, while 'dd-' stops
    // at DD because 'DD-' is no token.
    std::size_t len = 1;
    while (len < 4 && i + len < format.size()) {
      run[len] = AsciiUpper(format[i + len]);
      if (!IsDateToken(std::string_view(run, len + 1))) {
        run[len] = 0;
        break;
      }
      ++len;
    }
    const std::string_view token(run, len);
    i += len;
    // Once the text runs out, later tokens read nothing. A lone letter that is no token, such as
    // 'D', reads nothing either.
    if (rest.Empty() || !IsDateToken(token)) continue;

    if (token == "DD") {
      // Day, month, hour, minute and second each take two characters, with blanks allowed on both
      // sides.
      t.day = FieldValue(rest.Take(2), true);
    } else if (token == "DDD") {
      rest.Drop(3);
    } else if (token == "DDDD") {
      for (std::string_view name : kLongDayNames) {
        if (rest.StartsLike(name)) {
          rest.Drop(name.size());
          break;
        }
      }
    } else if (token == "MM") {
      t.month = FieldValue(rest.Take(2), true);
    } else if (token == "MMM" || token == "MMMM") {
      for (std::size_t m = 0; m < kLongMonthNames.size(); ++m) {
        if (rest.StartsLike(kLongMonthNames[m])) {
          t.month = static_cast<int>(m) + 1;
          rest.Drop(token == "MMM" ? 3 : kLongMonthNames[m].size());
          break;
        }
      }
    } else if (token == "YY") {
      // This field is not trimmed, so a trailing blank makes it 0. With currentYear 2150 the
      // century is 2100, so 23 gives 2123 and 75 gives 2075.
      const int n = FieldValue(rest.Take(2), false);
      const int century = currentYear / 100 * 100;
      t.year = n < 50 ? century + n : century - 100 + n;
    } else if (token == "YYYY") {
      // Takes four characters, untrimmed.
      t.year = FieldValue(rest.Take(4), false);
    } else if (token == "HH") {
      t.hour = FieldValue(rest.Take(2), true);
    } else if (token == "NN") {
      t.minute = FieldValue(rest.Take(2), true);
    } else if (token == "SS") {
      t.second = FieldValue(rest.Take(2), true);
    } else if (token == "ZZ" || token == "ZZZ") {
      // ZZ and ZZZ both take three characters.
      t.millisecond = FieldValue(rest.Take(3), true);
    } else if (token == "AP") {
      // Anything but a leading 'A' counts as PM.
      half = rest.At(0) == 'A' ? HalfDay::Am : HalfDay::Pm;
      rest.Drop(1);
    } else if (token == "AM" || token == "AMP" || token == "AMPM") {
      // Only 'AM', in any letter case, is AM, and two characters are dropped either way.
      const bool am = rest.Size() >= 2 && rest.At(0) == 'A' && rest.At(1) == 'M';
      half = am ? HalfDay::Am : HalfDay::Pm;
      rest.Drop(2);
    }
    // YYY reads nothing.
  }
  // Applied after all fields are read, so the pattern may give the half-day before or after HH.
  if (half == HalfDay::Pm) t.hour += 12;
  // Any invalid combination gives the zero moment, such as day 31 in April or a 0 from an
  // unreadable field.
  return IsValid(t) ? t : XmlDateTime{};
}

XmlDateTime StrToDateTimeByFormat(std::string_view format, std::string_view text) {
  return StrToDateTimeByFormat(format, text, CurrentLocalYear());
}

XmlDateTime StrToXmlDateTime(std::string_view text) {
  // Nearly every date of a file is written whole, two digits a field and the year in four: read
  // at once, as the pattern walk reads it (each separator skips one character of any kind).
  constexpr std::string_view kFormat = "dd-mm-yyyy hh:nn:ss";
  // The fast path is taken only for a 19-character text whose digit positions all hold digits.
  // Separator positions may hold any character, as in the pattern walk.
  if (text.size() == kFormat.size()) {
    const auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
    const auto field = [&](std::size_t at, std::size_t width) {
      int v = 0;
      for (std::size_t i = at; i < at + width; ++i) v = v * 10 + (text[i] - '0');
      return v;
    };
    bool whole = true;
    for (std::size_t i = 0; i < kFormat.size() && whole; ++i)
      if (kFormat[i] != '-' && kFormat[i] != ' ' && kFormat[i] != ':') whole = digit(i);
    if (whole) {
      const XmlDateTime t{
          field(6, 4), field(3, 2), field(0, 2), field(11, 2), field(14, 2), field(17, 2), 0};
      return IsValid(t) ? t : XmlDateTime{};
    }
  }
  // The pattern has no two-digit year, so the current year is never asked for.
  return StrToDateTimeByFormat(kFormat, text, 0);
}

}  // namespace zelk
