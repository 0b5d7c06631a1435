// The answers file that a test writes for the centre: line N tells how to answer the N-th call,
// as words, optionally led by "delay <milliseconds>".
#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/number/integer.h"

namespace zelk::centre {

// A number written in a script or a request: decimal with an optional sign, blanks around it
// ignored; nothing when the text is no number of type T.
template <class T>
std::optional<T> NumberOf(const QByteArray& text) {
  return TryParseInteger<T>(
      std::string_view(text.constData(), static_cast<std::size_t>(text.size())), {Blanks::Around});
}

// The words of line `sequence` (from 1); none when the file or the line is missing.
inline QList<QByteArray> AnswerWords(const QString& file, std::uint64_t sequence) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return {};
  const QList<QByteArray> lines = f.readAll().split('\n');
  if (sequence > static_cast<std::uint64_t>(lines.size())) return {};
  QList<QByteArray> words = lines[static_cast<qsizetype>(sequence - 1)].simplified().split(' ');
  words.removeAll(QByteArray());
  return words;
}

// Takes a leading "delay <milliseconds>" off the words into `delay`; false when its number is not
// one.
[[nodiscard]] inline bool TakeDelay(QList<QByteArray>& words, std::chrono::milliseconds& delay) {
  if (words.size() < 2 || words[0] != "delay") return true;
  const auto milliseconds = NumberOf<std::int64_t>(words[1]);
  delay = std::chrono::milliseconds(milliseconds.value_or(0));
  words = words.mid(2);
  return milliseconds.has_value();
}

}  // namespace zelk::centre
