// The applet's texts by language-file key, with the built-in Russian text of each: the section
// WORDS (the settings form) and the section SCHEDULE (the timetable frame), in the order in which
// the default language file "Tunlet_ru.ini" holds them.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zelk {

struct LangText {
  std::string_view key;
  std::string_view text;  // UTF-8
  bool in_default_file;   // false: read, but the default file does not hold it
};

inline constexpr std::string_view kTitleSection = "TITLE";
inline constexpr std::string_view kWordsSection = "WORDS";
inline constexpr std::string_view kScheduleSection = "SCHEDULE";
inline constexpr std::string_view kLangNameKey = "rstrLangName";
inline constexpr std::string_view kLangIdKey = "rstrLangId";
inline constexpr int kRussianLangId = 25;
inline constexpr std::string_view kRussianLangName = "Русский";
inline constexpr std::string_view kDefaultLangFile = "Tunlet_ru.ini";
inline constexpr std::string_view kLangFileMask = "Tunlet_*.ini";

std::span<const LangText> WordsTexts();
std::span<const LangText> ScheduleTexts();

// The built-in text of a WORDS or SCHEDULE key; a key that is in neither table is a programming
// error (std::logic_error).
std::string WordsDefault(std::string_view key);
std::string ScheduleDefault(std::string_view key);

}  // namespace zelk
