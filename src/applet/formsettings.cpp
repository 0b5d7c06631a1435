/*
 * Ties the settings window's controls to stored settings through one table. Each row binds a
 * setting id to a binding kind, a way to reach its control and, for checked fields, a way to name
 * it. LoadControls puts stored values into the controls, ControlValues reads them back into a
 * values set, and RefusedField reports a typed field whose text would not be accepted. All three
 * walk the same table, so a new row is loaded, saved and, given a name, checked with no other
 * change.
 */
#include "formsettings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/number/integer.h"
#include "common/uZelkCrypto.h"
#include "controls/BitmapCheckBox.h"
#include "controls/REdit.h"
#include "controls/RoundGroupBox.h"
#include "formcontrols.h"
#include "settingsvalues.h"
#include "spinedit.h"
#include "uTimeTable.h"
#include "widgets.h"

namespace zelk {

namespace {

// StrToInt: leading blanks, an optional sign and decimal digits, within 32 bits.
std::optional<std::int32_t> ToInt32(const QString& text) {
  // For example, " -7" gives -7, while "3000000000" exceeds 32 bits and gives no value.
  return TryParseInteger<std::int32_t>(text.toStdString(), {.blanks = Blanks::Leading});
}

std::int32_t StrToInt(const QString& text) {
  const auto value = ToInt32(text);
  // This throw is how ControlValues fails on a decimal field whose text does not parse.
  if (!value) throw EConvertError(NotAnInteger(text.toStdString()));
  return *value;
}

// A row's control as the kind its binding needs; a row that names another kind is a fault of the
// table, caught by the first Load.
template <class W>
W* As(QWidget* control, SettingId id) {
  // qobject_cast also yields null for a null control, so a row with no control whose kind needs
  // one throws here too.
  auto* typed = qobject_cast<W*>(control);
  if (typed == nullptr) {
    throw std::logic_error("the control of " + std::string(SettingOf(id).name) +
                           " does not fit its binding");
  }
  return typed;
}

// How a field is named in a message: its label's text without the colon.
QString LabelName(const QLabel* label) {
  // For example, " Port: " becomes "Port".
  QString name = label->text().trimmed();
  while (name.endsWith(':')) name.chop(1);
  return name.trimmed();
}

// The caption of the nearest group box around a control that has one.
QString GroupCaptionOf(const QWidget* control) {
  // The search starts at the parent and skips boxes with empty captions; it returns "" when no
  // captioned box encloses the control.
  for (const QWidget* w = control->parentWidget(); w != nullptr; w = w->parentWidget()) {
    if (const auto* box = qobject_cast<const TRoundGroupBox*>(w)) {
      const QString caption = box->Caption().trimmed();
      if (!caption.isEmpty()) return caption;
    }
  }
  return {};
}

std::string Std(const QString& s) {
  return s.toStdString();
}

std::int32_t Flag(bool on) {
  return on ? 1 : 0;
}

// The control and the name of a row, from the form's members.
template <auto Member>
QWidget* Control(const TfmConfigControls& form) {
  // Each instantiation is a plain function that reads one member, which is what a row's control
  // slot holds.
  return form.*Member;
}

template <auto Label>
QString NameOf(const TfmConfigControls& form) {
  return LabelName(form.*Label);
}

}  // namespace

// Rows run in this order for loading, saving and checking. Only the PeriodCount and Language rows
// lack a control, and neither kind touches one. A row given a name must have a QLineEdit control,
// because RefusedField casts it to one.
std::span<const TSettingBinding> FormBindings() {
  using enum TBind;
  using F = TfmConfigControls;
  using Id = SettingId;
  // clang-format off
  static const TSettingBinding table[] = {
      // The settings key.
      {Id::ServerNameWeb, ServerName, Control<&F::cbServerName>, nullptr},
      {Id::ShemaWeb, Text, Control<&F::edShema>, nullptr},
      {Id::IntervalWeb, PeriodCount, nullptr, nullptr},
      {Id::IntervalWebInSrvc, Decimal, Control<&F::orvikedIntervalWebInSrvc>, NameOf<&F::Label1>},
      {Id::FolderInWeb, Text, Control<&F::edFolderIn>, nullptr},
      {Id::FolderOutWeb, Text, Control<&F::edFolderOut>, nullptr},
      {Id::FolderWebImport, Text, Control<&F::edFolderImport>, nullptr},
      {Id::FolderSharing, Text, Control<&F::edSharingFolder>, nullptr},
      {Id::FolderWebInSrvc, Text, Control<&F::edFolderInSrvcLog>, nullptr},
      {Id::FolderWebExport, Text, Control<&F::edFolderExport>, nullptr},
      {Id::WebExtendedLogs, Check, Control<&F::chbExtendedLogs>, nullptr},
      {Id::OraHomeWeb, ComboIndex, Control<&F::cbOraHome>, nullptr},
      {Id::GenerateLogin, Check, Control<&F::chkGenerateLogin>, nullptr},
      {Id::CardGrNumToLogin, Choice, Control<&F::rgParamsOfGeneration>, nullptr},
      {Id::TimeOutIntervalWeb, Decimal, Control<&F::orvikedTimeOutInterval>, NameOf<&F::Label18>},
      // The count sits between two labels: "repeat after ... (times)".
      {Id::TimeOutCountWeb, Decimal, Control<&F::orvikedTimeOutCount>,
       [](const TfmConfigControls& f) { return LabelName(f.Label18) + " (" + LabelName(f.Label20) + ")"; }},
      {Id::CurrentLanguageId, Language, nullptr, nullptr},
      {Id::GenerateLoginForFirm, Check, Control<&F::chkGenerateLoginForFirm>, nullptr},
      {Id::CardGrNumToLoginFirm, Choice, Control<&F::rgParamsOfGenerationFirm>, nullptr},
      {Id::CheckTrnExists, Check, Control<&F::chkCheckTrnExists>, nullptr},
      {Id::PasswordIsLogin, Check, Control<&F::chkPasswordIsLogin>, nullptr},
      {Id::UrgentRepeatTime, Spin, Control<&F::seUrgEveryNTime>, nullptr},
      {Id::UrgentRepeatTimeHMS, ComboIndex, Control<&F::cbUrgRepeatTime>, nullptr},
      {Id::Pop3Enable, Check, Control<&F::chkPop3Enable>, nullptr},
      {Id::WebDBLogin, Text, Control<&F::edWebDBLogin>, NameOf<&F::laWebDBLogin>},
      {Id::WebDBPass, Text, Control<&F::edWebDBPass>, NameOf<&F::laWebDBPass>},
      {Id::HttpSecureKey, Text, Control<&F::edHttpSecureKey>, NameOf<&F::laHttpSecureKey>},
      // The SMTP key.
      {Id::SMTPUseAuthentication, BitmapCheck, Control<&F::chbUseAuthentication>, nullptr},
      {Id::SMTPPort, Decimal, Control<&F::edSMTPPort>, NameOf<&F::Label7>},
      {Id::SMTPServer, Text, Control<&F::edSMTPServer>, nullptr},
      {Id::SMTPLogin, Text, Control<&F::edSMTPLogin>, NameOf<&F::Label8>},
      {Id::SMTPPass, Text, Control<&F::edSMTPPass>, NameOf<&F::Label9>},
      {Id::SMTPSender, Text, Control<&F::edSMTPSender>, nullptr},
      {Id::OutMailSubjectConst, Text, Control<&F::edOutMailSubject>, nullptr},
      // The POP3 key.
      {Id::POP3Port, Decimal, Control<&F::edPOP3Port>, NameOf<&F::Label14>},
      {Id::POP3Server, Text, Control<&F::edPOP3Server>, nullptr},
      {Id::POP3Login, Text, Control<&F::edPOP3Login>, NameOf<&F::Label15>},
      {Id::POP3Pass, Text, Control<&F::edPOP3Pass>, NameOf<&F::Label16>},
      {Id::POP3Get, Text, Control<&F::edPOP3Get>, nullptr},
      {Id::InMailSubjectConst, Text, Control<&F::edInMailSubject>, nullptr},
  };
  // clang-format on
  return table;
}

// Numbers are read only for settings of stored type D; text settings see 0. The PeriodCount row
// has no control, so its number is returned for the caller to place.
int LoadControls(const TfmConfigControls& c, const TSettingsValues& values) {
  int period_count = 0;
  for (const TSettingBinding& b : FormBindings()) {
    QWidget* control = b.control != nullptr ? b.control(c) : nullptr;
    const Setting& s = SettingOf(b.id);
    const std::int32_t number = s.type == StoredType::D ? values.Number(b.id) : 0;
    switch (b.bind) {
      case TBind::Text:
        As<QLineEdit>(control, b.id)->setText(QString::fromStdString(values.Text(b.id)));
        break;
      case TBind::ServerName:
        As<QComboBox>(control, b.id)->setEditText(QString::fromStdString(values.Text(b.id)));
        break;
      case TBind::Decimal:
        As<QLineEdit>(control, b.id)->setText(QString::number(number));
        break;
      case TBind::Check:
        // Only 1 checks the box; a stored 2 leaves it unchecked.
        As<QCheckBox>(control, b.id)->setChecked(number == 1);
        break;
      case TBind::BitmapCheck:
        As<TBitmapCheckBox>(control, b.id)->SetChecked(number == 1);
        break;
      case TBind::Choice:
        As<TRadioGroup>(control, b.id)->SetItemIndex(number);
        break;
      case TBind::ComboIndex: {
        auto* combo = As<QComboBox>(control, b.id);
        // An index outside the items clears the selection; for example, a stored 5 with 3 items
        // gives -1.
        combo->setCurrentIndex(number >= 0 && number < combo->count() ? number : -1);
        break;
      }
      case TBind::Spin:
        As<TSpinEdit>(control, b.id)->setValue(number);
        break;
      case TBind::PeriodCount:
        period_count = number;
        break;
      case TBind::Language:
        break;  // the module's own
    }
  }
  return period_count;
}

// The language row has no control, so its value comes from LanguageId. The period row's value
// comes from the timetable's EveryNTime.
TSettingsValues ControlValues(const TfmConfigControls& c, int LanguageId) {
  TSettingsValues v;
  for (const TSettingBinding& b : FormBindings()) {
    QWidget* control = b.control != nullptr ? b.control(c) : nullptr;
    switch (b.bind) {
      case TBind::Text:
        v.Set(b.id, Std(As<QLineEdit>(control, b.id)->text()));
        break;
      case TBind::ServerName:
        v.Set(b.id, Std(As<QComboBox>(control, b.id)->currentText()));
        break;
      case TBind::Decimal:
        // Text that is not an integer throws from StrToInt and ends the whole read; RefusedField
        // reports the same text as rstrmsgnotinteger.
        v.Set(b.id, StrToInt(As<QLineEdit>(control, b.id)->text()));
        break;
      case TBind::Check:
        v.Set(b.id, Flag(As<QCheckBox>(control, b.id)->isChecked()));
        break;
      case TBind::BitmapCheck:
        v.Set(b.id, Flag(As<TBitmapCheckBox>(control, b.id)->Checked()));
        break;
      case TBind::Choice:
        v.Set(b.id, As<TRadioGroup>(control, b.id)->ItemIndex());
        break;
      case TBind::ComboIndex:
        v.Set(b.id, As<QComboBox>(control, b.id)->currentIndex());
        break;
      case TBind::Spin:
        v.Set(b.id, As<TSpinEdit>(control, b.id)->value());
        break;
      case TBind::PeriodCount:
        v.Set(b.id, c.frmTimetable->EveryNTime);
        break;
      case TBind::Language:
        v.Set(b.id, LanguageId);
        break;
    }
  }
  return v;
}

// Only rows with a name are checked. Settings of stored type B are treated as secrets, and all
// others as signed 32-bit numbers.
std::optional<TRefusedField> RefusedField(const TfmConfigControls& c, const IFormMessages& words) {
  struct Field {
    QLineEdit* edit;
    QString name;
    bool secret;  // else a signed 32-bit number
    bool port;    // a number from 1 to 65535
    TNumberRange range;
  };
  std::vector<Field> fields;
  for (const TSettingBinding& b : FormBindings()) {
    if (b.name == nullptr) continue;
    fields.push_back({As<QLineEdit>(b.control(c), b.id), b.name(c),
                      SettingOf(b.id).type == StoredType::B, IsPortSetting(b.id),
                      NumberRange(b.id)});
  }
  // A name that two fields share is told apart by the group the field lies in (SMTP, POP3).
  std::vector<QString> shared;
  // The shared list may hold a name more than once; the find below only asks whether a name is
  // present. For example, two labels both reading Port would each gain their own group's caption.
  for (const Field& f : fields) {
    const auto same = std::count_if(fields.begin(), fields.end(),
                                    [&](const Field& other) { return other.name == f.name; });
    if (same > 1) shared.push_back(f.name);
  }
  for (Field& f : fields) {
    if (std::find(shared.begin(), shared.end(), f.name) != shared.end()) {
      f.name = GroupCaptionOf(f.edit) + ": " + f.name;
    }
  }
  for (const Field& f : fields) {
    QString message;
    // Checks run in order: parse, port limits, then the setting's range, and only the first
    // failure is reported. For example, a port of 70000 gets the port message, not the range one.
    if (!f.secret) {
      const auto number = ToInt32(f.edit->text());
      if (!number) {
        message = words.Word("rstrmsgnotinteger").arg(f.name, f.edit->text());
      } else if (f.port && (*number < kPortFirst || *number > kPortLast)) {
        message = words.Word("rstrmsgnotport").arg(f.name, f.edit->text());
      } else if (*number < f.range.first || *number > f.range.last) {
        message = words.Word("rstrmsgoutofrange")
                      .arg(f.name, f.edit->text(), QString::number(f.range.first),
                           QString::number(f.range.last));
      }
    } else {
      try {
        // The limit applies to the scrambled form, not to the typed length.
        if (ScrambleSecret(Std(f.edit->text())).size() > kBinaryStringMax) {
          message = words.Word("rstrmsgsecretlong").arg(f.name);
        }
      } catch (const std::exception&) {  // a character without a Windows-1251 form
        message = words.Word("rstrmsgsecretcp1251").arg(f.name);
      }
    }
    // The first refused field, in table order, is returned together with its edit.
    if (!message.isEmpty()) return TRefusedField{f.edit, message, mtError};
  }
  // The two package mail subjects: a warning that shows the refused one (see MailSubjectFault).
  for (QLineEdit* edit :
       {static_cast<QLineEdit*>(c.edOutMailSubject), static_cast<QLineEdit*>(c.edInMailSubject)}) {
    const TSubjectFault fault = MailSubjectFault(Std(edit->text()));
    if (fault != TSubjectFault::None) {
      return TRefusedField{edit, words.Word(MailSubjectFaultKey(fault)), mtWarning};
    }
  }
  // No value means every field would be accepted.
  return std::nullopt;
}

}  // namespace zelk
