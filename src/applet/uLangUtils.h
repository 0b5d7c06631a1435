// Listing and choosing the applet's language files ("Tunlet_*.ini"): each file is one language,
// named by TITLE/rstrLangName and identified by TITLE/rstrLangId; the code in the file name means
// nothing.
#pragma once

#include <string>
#include <vector>

class QComboBox;

namespace zelk {

struct TLangRecord {
  std::string FileName;  // without folder
  std::string LangName;
  int LangId = 0;
};

using TLangList = std::vector<TLangRecord>;

// The value of Key in Section of the INI file Folder + FileName; Default when the file, the section
// or the key is missing (an empty FileName is a missing file).
std::string ReadIniValue(const std::string& Folder, const std::string& FileName,
                         const std::string& Section, const std::string& Key,
                         const std::string& Default);

// The name (without folder) of the first file matching Mask (a folder + a file pattern, e.g.
// "/opt/zelk/Tunlet_*.ini") whose section TITLE has rstrLangId == Id; "" when none has.
std::string FindLangFileById(const std::string& Mask, int Id);

// The files matching Mask that have a section TITLE (rstrLangId 0 when missing), in listing order:
// by file name.
void GetLangList(const std::string& Mask, TLangList& List);

// Fills Combo with the display names and selects the entry of Id (the last one, when several have
// it); true when one has.
bool FillLangCombo(int Id, const TLangList& List, QComboBox* Combo);

}  // namespace zelk
