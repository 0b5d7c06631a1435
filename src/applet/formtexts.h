// The texts of the settings window in one language: applied to every control of the pages and to
// the timetable frame when the window is made and whenever the language changes, and the WORDS
// texts that its messages and dialogs take later.
#pragma once

#include <QString>
#include <functional>
#include <map>
#include <string>

namespace zelk {

struct TfmConfigControls;

class TFormTexts {
 public:
  // Every text of the pages from the language file File ("" the built-in texts); the WORDS texts
  // of messages, dialogs and the window's title are kept for Word.
  void Apply(TfmConfigControls& c, const std::string& File);
  // A WORDS text as last applied; its built-in text before anything is.
  QString Word(const char* key) const;

 private:
  std::map<std::string, QString, std::less<>> words_;
};

}  // namespace zelk
