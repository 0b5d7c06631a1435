// The settings table of the settings window: which control shows each setting and how, the values
// into the controls and back, and the check of the fields that a save converts or refuses. A
// setting is added to the window by one row of the table.
#pragma once

#include <QString>
#include <optional>
#include <span>

#include "common/settings.h"
#include "formmessages.h"

class QLineEdit;
class QWidget;

namespace zelk {

class TSettingsValues;
struct TfmConfigControls;

// How a control of the form shows a setting and gives it back.
enum class TBind {
  Text,         // a line edit's text
  ServerName,   // the server combo's text
  Decimal,      // a line edit's text as a signed 32-bit decimal number
  Check,        // a check box, ticked when the value is 1; saved as 0 or 1
  BitmapCheck,  // the same, for TBitmapCheckBox
  Choice,       // a radio group's item index; a value outside the items chooses none (-1)
  ComboIndex,   // a drop-down list's item index; a value outside the items shows none (-1)
  Spin,         // a spin edit's value
  PeriodCount,  // no control: handed to the timetable frame when shown, and taken back from it
  Language,     // no control: the applet module's current language
};

// One row of the form's settings table: the setting, how it is shown, its control, and the name
// that messages give the control (its label's text).
struct TSettingBinding {
  SettingId id;
  TBind bind;
  QWidget* (*control)(const TfmConfigControls&);  // null for PeriodCount and Language
  QString (*name)(const TfmConfigControls&);      // null: the control is not checked on saving
};

// Every setting that the form edits, in the order in which they are saved (by key: the settings
// key, then the SMTP and the POP3 key).
std::span<const TSettingBinding> FormBindings();

// The values into the controls; returns the export period count, which no control shows.
int LoadControls(const TfmConfigControls& c, const TSettingsValues& values);

// Every value of the controls, with the timetable frame's period count and the language
// LanguageId; the numeric texts are converted first (a text that is not a 32-bit integer raises).
TSettingsValues ControlValues(const TfmConfigControls& c, int LanguageId);

// A field that a save would refuse, and what to tell the user of it.
struct TRefusedField {
  QLineEdit* field;
  QString message;
  TMsgDlgType type;
};

// The first field that a save converts or refuses (the numbers, the logins, passwords and key,
// then the mail subjects), with its message in the window's words; nothing when all can be saved.
std::optional<TRefusedField> RefusedField(const TfmConfigControls& c, const IFormMessages& words);

}  // namespace zelk
