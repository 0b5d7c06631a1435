// The language file of the settings window: chosen when the window is made (the Russian default
// file written where it or every file is missing), and switched by the entries of the language
// page's list.
#pragma once

#include <string>

#include "uLangUtils.h"

class QComboBox;

namespace zelk {

class TFormLanguage {
 public:
  // Lists the language files of Folder, fills Combo with them and selects the file of Id, else
  // the Russian one; Id becomes the language chosen.
  void Choose(const std::string& Folder, int& Id, QComboBox* Combo);
  // Makes the file of the list's entry Index current, Id its language; false (nothing changed)
  // for an index outside the list.
  bool Select(int Index, int& Id);
  // The current file when it exists, else "": the built-in texts.
  std::string ExistingFile() const;
  // The language that File declares; Russian for "", the built-in texts.
  static int LanguageOf(const std::string& File);

  const std::string& Folder() const { return folder_; }
  const std::string& CurrentFile() const { return current_file_; }
  const TLangList& List() const { return list_; }

 private:
  void WriteDefaultFile() const;

  std::string folder_;  // ends in '/' unless empty
  std::string current_file_;
  TLangList list_;
};

}  // namespace zelk
