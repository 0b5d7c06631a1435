// Date texts of the data files, parsed by pattern.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <ostream>
#include <string>

#include "import/uDataFilesXml.h"

using namespace zelk;

namespace zelk {
void PrintTo(const XmlDateTime& t, std::ostream* os) {
  *os << t.ToTimestampText();
}
}  // namespace zelk

namespace {

XmlDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return XmlDateTime{y, mo, d, h, mi, s, ms};
}

const XmlDateTime kZero{};

}  // namespace

TEST(XmlDates, DataFileFormat) {
  struct {
    const char* text;
    XmlDateTime expected;
  } cases[] = {
      {"01-02-2010 10:20:30", At(2010, 2, 1, 10, 20, 30)},
      {"01/02/2010 10-20-30", At(2010, 2, 1, 10, 20, 30)},
      {"1-2-2010 10:20:30", kZero},  // "1-" is no day
      {"31-02-2010 00:00:00", kZero},
      {"01-02-2010", At(2010, 2, 1)},
      {"01-02-2010 10:20:30.500", At(2010, 2, 1, 10, 20, 30)},
      {"", At(1, 1, 1)},
      {"29-02-2012 23:59:59", At(2012, 2, 29, 23, 59, 59)},
      {"29-02-2011 12:00:00", kZero},
      {"01-13-2010 00:00:00", kZero},
      {"01-02-2010 24:00:00", kZero},
      {"01-02-2010 10:60:00", kZero},
      {"01-02-2010 10:20:60", kZero},
      {"00-02-2010 10:20:30", kZero},
      {"01-02-0000 10:20:30", kZero},
      {"ab-02-2010 10:20:30", kZero},
      {" 1-02-2010 10:20:30", At(2010, 2, 1, 10, 20, 30)},  // blanks of a field are trimmed
      {"01-02-2010 1 :2 :3 ", At(2010, 2, 1, 1, 2, 3)},
      {"01-02-2010 10", At(2010, 2, 1, 10)},
      {"01-02-2010 10:2", At(2010, 2, 1, 10, 2)},
      {"01-02-201", At(201, 2, 1)},
      {"30-12-1899 00:00:00", kZero},
      {"31-12-9999 23:59:59", At(9999, 12, 31, 23, 59, 59)},
      {"01-02-2010T10:20:30", At(2010, 2, 1, 10, 20, 30)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StrToXmlDateTime(c.text), c.expected) << '"' << c.text << '"';
  // Whole dates are read at once, exactly as the pattern walk reads them.
  for (const char* text : {"01-02-2010 10:20:30", "31-12-2027 00:00:00", "29-02-2011 12:00:00",
                           "00-00-0000 00:00:00", "99-99-9999 99:99:99", "01-02-2010T10:20:30",
                           "0102-2010 10:20:30", "01-02-2010 10:20:3x", "+1-02-2010 10:20:30",
                           "01-02-2010 10:20:30 ", "30-12-1899 00:00:00", "1x-02-2010 10:20:30"})
    EXPECT_EQ(StrToXmlDateTime(text), StrToDateTimeByFormat("dd-mm-yyyy hh:nn:ss", text)) << text;
}

TEST(XmlDates, PatternWalk) {
  struct {
    const char* format;
    const char* text;
    XmlDateTime expected;
  } cases[] = {
      {"yyyy-mm-dd hh:nn:ss.zzz", "2010-02-01 10:20:30.500", At(2010, 2, 1, 10, 20, 30, 500)},
      {"YYYYMMDDHHNNSSZZZ", "20100201102030007", At(2010, 2, 1, 10, 20, 30, 7)},
      {"dd.mm.yyyy", "01.02.2010", At(2010, 2, 1)},
      // Half-day marks, in any letter case.
      {"hh:nn ampm", "03:15 pm", At(1, 1, 1, 15, 15)},
      {"hh:nn ampm", "03:15 AM", At(1, 1, 1, 3, 15)},
      {"hh:nn am/pm", "03:15 xx", At(1, 1, 1, 15, 15)},
      {"hh:nn ap", "11:00 a", At(1, 1, 1, 11)},
      {"hh:nn ap", "11:00 p", At(1, 1, 1, 23)},
      {"hh ap", "12 p", kZero},  // 12 + 12 is no hour
      // Month and day names.
      // MMM removes three characters only: the rest of the name then stands where the year is.
      {"dd mmm yyyy", "05 FEBRUARY 2010", kZero},
      {"dd mmm", "05 FEBRUARY", At(1, 2, 5)},
      {"dd mmm yyyy", "05 Feb 2010", At(2010, 2, 5)},
      {"dd mmmm yyyy", "05 february 2010", At(2010, 2, 5)},
      {"dd mmmm", "05 xyz", At(1, 1, 5)},      // no name matched: the month keeps its value
      {"dd mmmm yyyy", "05 xyz 2010", kZero},  // ... and the text stays, so the year is "yz 2"
      {"dddd dd-mm-yyyy", "Monday 01-02-2010", At(2010, 2, 1)},
      {"ddd dd", "Mon 07", At(1, 1, 7)},
      // A lone letter reads nothing; YYY reads nothing.
      {"p dd", "x07", At(1, 1, 7)},
      {"p dd", "x 07", kZero},  // the blank separator removes only the x: the day is " 0"
      {"yyy dd", "07", At(1, 1, 7)},
      // A separator is not removed when one character is left.
      {"-dd", "7", At(1, 1, 7)},
      {"--dd", "07", At(1, 1, 7)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StrToDateTimeByFormat(c.format, c.text), c.expected)
        << c.format << " / \"" << c.text << '"';
}

TEST(XmlDates, TwoDigitYears) {
  EXPECT_EQ(StrToDateTimeByFormat("yy-mm-dd", "25-03-04", 2026), At(2025, 3, 4));
  EXPECT_EQ(StrToDateTimeByFormat("yy-mm-dd", "49-03-04", 2026), At(2049, 3, 4));
  EXPECT_EQ(StrToDateTimeByFormat("yy-mm-dd", "60-03-04", 2026), At(1960, 3, 4));
  EXPECT_EQ(StrToDateTimeByFormat("yy-mm-dd", "xx-03-04", 2026), At(2000, 3, 4));
  EXPECT_EQ(StrToDateTimeByFormat("yy-mm-dd", "60-03-04", 2150), At(2060, 3, 4));
  // Without a year given, the current local year decides.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const int century = (local.tm_year + 1900) / 100 * 100;
  EXPECT_EQ(StrToDateTimeByFormat("yy", "10").year, century + 10);
}

TEST(XmlDates, ForTheDatabase) {
  const XmlDateTime t = StrToXmlDateTime("01-02-2010 10:20:30");
  EXPECT_EQ(t.ToTimestampText(), "2010-02-01 10:20:30.000");
  EXPECT_EQ(kZero.ToTimestampText(), "1899-12-30 00:00:00.000");
  EXPECT_TRUE(StrToXmlDateTime("junk").IsZero());
  EXPECT_FALSE(t.IsZero());
  EXPECT_EQ(At(1, 1, 1).ToTimestampText(), "0001-01-01 00:00:00.000");

  using namespace std::chrono;
  const auto local = t.ToLocalTime();
  const auto day = floor<days>(local);
  EXPECT_EQ(year_month_day(day), 2010y / February / 1);
  EXPECT_EQ(local - day, hours(10) + minutes(20) + seconds(30));
  EXPECT_EQ(At(2010, 2, 1, 0, 0, 0, 250).ToLocalTime() - local_days(2010y / February / 1),
            milliseconds(250));
}
