// Values that travel between the program and the database: parameter values and field values,
// with the conversions the data-access components offer (AsInteger, AsFloat, AsString,
// AsDateTime). A NULL reads as 0, 0.0, the empty text or the zero date.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zelk::db {

// Local date and time to the millisecond (dates of the web database carry no time zone).
using DateTime = std::chrono::local_time<std::chrono::milliseconds>;

// 30 December 1899 00:00:00, the date-time whose serial number is 0 (the services' zero date):
// what a NULL date reads as.
DateTime ZeroDateTime();

// "yyyy-mm-dd hh:nn:ss" with ".zzz" appended when the milliseconds are not 0.
std::string FormatDateTime(DateTime value);
// Reads the ISO form the server writes ("yyyy-mm-dd[ hh:nn:ss[.ffffff]][ BC]"; also a "T" between
// date and time). Fractions are cut to milliseconds.
std::optional<DateTime> ParseDateTime(std::string_view text);

enum class TFieldType { ftUnknown, ftInteger, ftFloat, ftString, ftDateTime, ftCursor };

// An exact decimal number as the server wrote it (numeric), kept as text so nothing is lost.
struct Decimal {
  std::string text;
  bool operator==(const Decimal&) const = default;
};

class Value {
 public:
  using Storage =
      std::variant<std::monostate, std::int64_t, double, std::string, DateTime, Decimal>;

  Value() = default;
  Value(Storage s) : v_(std::move(s)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  const Storage& Get() const { return v_; }
  TFieldType Type() const;

  // Conversions; each raises EDatabaseError when the value cannot be read that way.
  std::int64_t AsLargeInt() const;  // a fraction is rounded to the nearest, halves to even
  int AsInteger() const;            // as AsLargeInt, and it must fit 32 bits
  double AsFloat() const;
  std::string AsString() const;  // numbers in their shortest exact decimal form, '.' separator
  DateTime AsDateTime() const;

  // The text that is sent to the server for this value; nullopt for NULL.
  std::optional<std::string> ToServerText() const;
  // The same written into Text (its room reused); false, and Text untouched, for NULL.
  bool ServerText(std::string& Text) const;

  bool operator==(const Value&) const = default;

 private:
  Storage v_;
};

// A value read from the server: its text in the server's text format and its type.
Value ValueFromServer(unsigned typeOid, std::string_view text);
// The field type that values of a server type are shown as.
TFieldType FieldTypeOf(unsigned typeOid);

}  // namespace zelk::db
