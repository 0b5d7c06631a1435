// Language files: the INI reading rules, listing and finding files by language id, the Russian
// file written when missing (in Windows-1251) and read back, switching the language on an open
// form, and the texts the host shows for the applet.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QToolButton>
#include <filesystem>

#include "applet_fixture.h"
#include "base/codepage/codepage.h"
#include "common/uZelkExport_Constants.h"
#include "controls/REdit.h"
#include "controls/RoundGroupBox.h"
#include "inifile.h"
#include "langtexts.h"
#include "uCPLMain.h"
#include "uFormConfig.h"
#include "uLangUtils.h"
#include "uTimeTable.h"
#include "widgets.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

// Converts UTF-8 test text to Windows-1251 bytes, the encoding the language files are stored in,
// so expected file contents can be compared byte for byte with what is on disk.
std::string Cp1251(const std::string& utf8) {
  return cp::Utf8ToCp1251(utf8);
}

class LangTest : public AppletTest {
 protected:
  // Stores the file under the fixture's language folder in Windows-1251, so the tests can write
  // Cyrillic in UTF-8 source and the code under test sees the bytes a real language file has.
  void Write(const std::string& name, const std::string& utf8) {
    WriteFile(lang_dir_ + name, Cp1251(utf8));
  }
  // Only names starting with "Tunlet_" match, so a file such as Other_en.ini is never listed or
  // found, whatever its title says.
  std::string Mask() const { return lang_dir_ + "Tunlet_*.ini"; }
};

TEST_F(LangTest, IniValuesFollowTheProfileRules) {
  // The data mixes CRLF and bare LF line ends, repeats the key Plain as plain, and has a
  // 3000-character value, so each reading rule below meets its edge case.
  Write("t.ini",
        "; a comment\r\n"
        "[Words]\r\n"
        "  Plain =  value with blanks  \r\n"
        "quoted=\"  kept  \"\r\n"
        "half=\"open\r\n"
        "plain=second, not read\r\n"
        "number= 42 \r\n"
        "bad=4x\r\n"
        "long=" +
            std::string(3000, 'x') +
            "\r\n"
            "[TITLE]\nrstrLangName=Русский\n");
  const TIniFile ini(lang_dir_ + "t.ini");
  EXPECT_TRUE(ini.SectionExists("WORDS"));
  EXPECT_FALSE(ini.SectionExists("SCHEDULE"));
  // Section and key names match whatever their case, and blanks around an unquoted value are
  // dropped; of the two keys Plain and plain, the first one read gives the value.
  EXPECT_EQ(ini.ReadString("words", "PLAIN", "-"), "value with blanks");
  // A value inside a pair of double quotes loses the quotes but keeps its inner blanks; a lone
  // opening quote, as in half, stays part of the value.
  EXPECT_EQ(ini.ReadString("WORDS", "quoted", "-"), "  kept  ");
  EXPECT_EQ(ini.ReadString("WORDS", "half", "-"), "\"open");
  EXPECT_EQ(ini.ReadString("WORDS", "missing", "-"), "-");
  EXPECT_EQ(ini.ReadString("NONE", "plain", "-"), "-");
  // " 42 " is read after trimming, while "4x" is not a whole integer and yields the default -1.
  EXPECT_EQ(ini.ReadInteger("WORDS", "number", -1), 42);
  EXPECT_EQ(ini.ReadInteger("WORDS", "bad", -1), -1);
  // The 3000-character value comes back cut to 2047 characters.
  EXPECT_EQ(ini.ReadString("WORDS", "long", "").size(), 2047u);
  EXPECT_EQ(ini.ReadString("TITLE", "rstrLangName", ""), "Русский");
  // An empty or missing file name gives the default rather than an error.
  EXPECT_EQ(ReadIniValue(lang_dir_, "", "TITLE", "rstrLangName", "none"), "none");
  EXPECT_EQ(ReadIniValue(lang_dir_, "missing.ini", "TITLE", "rstrLangName", "none"), "none");
}

TEST_F(LangTest, WritingKeepsTheOtherKeysAndReplacesInPlace) {
  // The blank line between [A] and [B] checks where an added key lands.
  Write("t.ini", "[A]\r\nx=1\r\nY=2\r\n\r\n[B]\r\nz=3\r\n");
  TIniFile ini(lang_dir_ + "t.ini");
  // Matching is case-insensitive, so "a"/"y" replaces Y in place and the key keeps its spelling Y;
  // w is appended after A's last key, before the blank line, and the new section C goes to the
  // end. Nothing reaches the disk until UpdateFile.
  ini.WriteString("a", "y", "двадцать");
  ini.WriteString("A", "w", "4");
  ini.WriteString("C", "v", "5");
  ini.UpdateFile();
  EXPECT_EQ(ReadFile(lang_dir_ + "t.ini"),
            Cp1251("[A]\r\nx=1\r\nY=двадцать\r\nw=4\r\n\r\n[B]\r\nz=3\r\n[C]\r\nv=5\r\n"));
  // An unwritable place raises, naming the file.
  WriteFile(*dir_ / "blocker", "");
  TIniFile nowhere(*dir_ / "blocker/Tunlet_ru.ini");
  nowhere.WriteString("A", "x", "1");
  try {
    nowhere.UpdateFile();
    ADD_FAILURE() << "written";
  } catch (const EIniFileError& e) {
    // The exception text includes the full path of the file that could not be written.
    EXPECT_NE(std::string(e.what()).find(*dir_ / "blocker/Tunlet_ru.ini"), std::string::npos);
  }
}

TEST_F(LangTest, FilesAreListedAndFoundByTheirTitle) {
  Write("Tunlet_ru.ini", "[TITLE]\r\nrstrLangName=\"Русский\"\r\nrstrLangId=25\r\n");
  Write("Tunlet_b.ini", "[TITLE]\r\nrstrLangName=Second\r\nrstrLangId=9\r\n");
  Write("Tunlet_a.ini", "[TITLE]\r\nrstrLangName=First\r\nrstrLangId=9\r\n");
  // A file without rstrLangId is still listed, with id 0; Tunlet_notitle.ini has no [TITLE]
  // section and is left out.
  Write("Tunlet_noid.ini", "[TITLE]\r\nrstrLangName=No id\r\n");
  Write("Tunlet_notitle.ini", "[WORDS]\r\nrstrbtnok=OK\r\n");
  Write("Other_en.ini", "[TITLE]\r\nrstrLangId=9\r\n");

  TLangList list;
  GetLangList(Mask(), list);
  // These four come in file-name order: a, b, noid, ru; the quotes around Русский are stripped.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].FileName, "Tunlet_a.ini");
  EXPECT_EQ(list[1].FileName, "Tunlet_b.ini");
  EXPECT_EQ(list[2].FileName, "Tunlet_noid.ini");
  EXPECT_EQ(list[2].LangId, 0);
  EXPECT_EQ(list[3].LangName, "Русский");

  // Ids 9 belong to both a and b; the search returns the one listed first.
  EXPECT_EQ(FindLangFileById(Mask(), 9), "Tunlet_a.ini");  // the first found
  EXPECT_EQ(FindLangFileById(Mask(), 25), "Tunlet_ru.ini");
  EXPECT_EQ(FindLangFileById(Mask(), 0), "");  // a missing id is -1 when searching
  EXPECT_EQ(FindLangFileById(Mask(), 7), "");

  QComboBox combo;
  // With two entries for id 9, the combo selects index 1, Tunlet_b.ini; when no entry has the id
  // it returns false and clears the selection to -1.
  EXPECT_TRUE(FillLangCombo(9, list, &combo));
  EXPECT_EQ(combo.count(), 4);
  EXPECT_EQ(combo.currentIndex(), 1);  // the form selects the one listed later
  EXPECT_FALSE(FillLangCombo(7, list, &combo));
  EXPECT_EQ(combo.currentIndex(), -1);
}

TEST_F(LangTest, TheRussianFileIsWrittenWhenMissingAndReadBack) {
  auto module = MakeModule();
  // No file carries id 31, and there is no language file yet, so building the form writes
  // Tunlet_ru.ini and then selects it.
  module->CurrentLanguageId = 31;  // no file has it
  TfmConfig form(*module);

  const std::string file = lang_dir_ + "Tunlet_ru.ini";
  ASSERT_TRUE(fs::exists(file));
  const std::string bytes = ReadFile(file);
  // The written file uses CRLF line ends and quotes every value, keeping leading and trailing
  // blanks such as those around Импорт.
  EXPECT_NE(bytes.find(Cp1251("[TITLE]\r\nrstrLangName=\"Русский\"\r\nrstrLangId=25\r\n[WORDS]\r\n"
                              "rstrExportSchedule=\" Расписание экспорта \"\r\n")),
            std::string::npos);
  EXPECT_NE(bytes.find(Cp1251("rstrplusgrbox1=\"  Импорт  \"\r\n")), std::string::npos);
  EXPECT_NE(bytes.find(Cp1251("[SCHEDULE]\r\nvrstrHour=\"ч.\"\r\n")), std::string::npos);
  EXPECT_NE(bytes.find(Cp1251("vrstrNumber=\"№\"")), std::string::npos);
  EXPECT_EQ(bytes.find("rstrrgparofgenfirm"), std::string::npos);
  // Every key of the tables is in the file, but the one the default file leaves out.
  const TIniFile ini(file);
  // Keys marked as left out of the default file must be absent, as rstrrgparofgenfirm is; all
  // other WORDS keys carry the table text, and every SCHEDULE key does too.
  for (const LangText& t : WordsTexts()) {
    EXPECT_EQ(ini.ReadString(kWordsSection, t.key, "<missing>"),
              t.in_default_file ? std::string(t.text) : "<missing>")
        << t.key;
  }
  for (const LangText& t : ScheduleTexts()) {
    EXPECT_EQ(ini.ReadString(kScheduleSection, t.key, "<missing>"), t.text) << t.key;
  }

  // Read back: Russian selected, the id falls back to 25, the texts are the file's.
  EXPECT_EQ(module->CurrentLanguageId, 25);
  EXPECT_EQ(form.CurrentLanguageFile(), file);
  EXPECT_EQ(Ui(form).cbLanguages->currentText(), "Русский");
  EXPECT_EQ(Ui(form).RoundGroupBox1->Caption(), "  Импорт  ");
  EXPECT_EQ(form.windowTitle(), "Настройка Zelk Web Utils");
  EXPECT_EQ(module->FormCaption, "Настройка Zelk Web Utils");
  EXPECT_EQ(Ui(form).btnOK->text(), "Сохранить");
  EXPECT_EQ(Ui(form).chkGenerateLoginForFirm->text(), "Генерировать логин для фирм на основе");
  // These file texts differ from the built-in ones the form shows when no file can be read, which
  // tells the two sources apart.
  EXPECT_EQ(Ui(form).rgParamsOfGeneration->Items(),
            QStringList({"E-MAIL - адреса клиента", "Графическго номера карты"}));
  EXPECT_EQ(Ui(form).laOraHome->text(), "Oracle Home");
  EXPECT_EQ(Ui(form).frmTimetable->cbRepeatTime->itemText(1), "мин.");
}

TEST_F(LangTest, AFileMissingSomeKeysShowsTheTableTexts) {
  // The English file holds only two WORDS keys; every other text must come from the built-in
  // tables.
  Write("Tunlet_ru.ini", "[TITLE]\r\nrstrLangName=\"Русский\"\r\nrstrLangId=25\r\n");
  Write("Tunlet_en.ini",
        "[TITLE]\r\nrstrLangName=English\r\nrstrLangId=9\r\n[WORDS]\r\nrstrbtnok=\"Save\"\r\n"
        "rstrmsgok=Okay\r\n");
  auto module = MakeModule();
  module->CurrentLanguageId = 9;
  TfmConfig form(*module);
  EXPECT_EQ(Ui(form).cbLanguages->currentText(), "English");
  EXPECT_EQ(Ui(form).btnOK->text(), "Save");
  // rstrbtncancel is absent from the English file, so the built-in Russian text shows.
  EXPECT_EQ(Ui(form).btnCancel->text(), "Отменить");
  EXPECT_EQ(form.Word("rstrmsgok"), "Okay");
  // A file that lacks keys still keeps its id as the current one.
  EXPECT_EQ(module->CurrentLanguageId, 9);
}

// Every text of the form that has a key comes from the file: the refusals of a save and the
// hints of the system's own fields included.
TEST_F(LangTest, AnEnglishFileGivesEveryTextThatItHas) {
  Write("Tunlet_en.ini",
        "[TITLE]\r\nrstrLangName=English\r\nrstrLangId=9\r\n[WORDS]\r\n"
        "rstrlabel7=Port\r\nrstrlabel14=Port\r\nrstrlabel8=User\r\nrstrmsgerror=Error\r\n"
        "rstrmsgnotinteger=\"%1: «%2» is not an integer from -2147483648 to 2147483647!\"\r\n"
        "rstrmsgsecretlong=\"%1: at most 250 characters!\"\r\n"
        "rstrmsgsecretcp1251=\"%1: Windows-1251 characters only!\"\r\n"
        "rstrOraHomeHint=The Oracle home: kept, no effect\r\n"
        "rstrServerNameHint=A libpq connection string or service name\r\n"
        "rstrsbtabs6hint=Web services\r\nrstrsbtabs7hint=Language settings\r\n"
        "rstrbtnopensharing=Choose folder\r\nrstrbtnclearsharing=Default folder\r\n");
  auto module = MakeModule();
  module->ReadSettings();
  module->CurrentLanguageId = 9;
  TfmConfig form(*module);
  module->FillForm(form);
  ASSERT_EQ(Ui(form).cbLanguages->currentText(), "English");

  // Pairs a widget with the tooltip expected from the file; rstrOraHomeHint feeds both the Oracle
  // home combo and its label.
  struct Hint {
    QWidget* widget;
    const char* text;
  };
  for (const Hint& h : {Hint{Ui(form).cbOraHome, "The Oracle home: kept, no effect"},
                        Hint{Ui(form).laOraHome, "The Oracle home: kept, no effect"},
                        Hint{Ui(form).cbServerName, "A libpq connection string or service name"},
                        Hint{Ui(form).btnOpenSharing, "Choose folder"},
                        Hint{Ui(form).btnClearSharing, "Default folder"}}) {
    EXPECT_EQ(h.widget->toolTip(), h.text) << h.widget->metaObject()->className();
  }
  // Side-bar items 6 and 7 take their tooltips from rstrsbtabs6hint and rstrsbtabs7hint.
  EXPECT_EQ(Ui(form).sbTabs->item(6)->toolTip(), "Web services");
  EXPECT_EQ(Ui(form).sbTabs->item(7)->toolTip(), "Language settings");
  EXPECT_EQ(form.Word("rstrmsgsecretlong"), "%1: at most 250 characters!");

  // The refusals as a save shows them.
  struct Refusal {
    QLineEdit* field;
    QString text;
    QString message;
  };
  // Worked case: the template "%1: «%2» is not an integer…" gets %1 = "SMTP: Port" and %2 = the
  // text entered, giving the first message; the login field's %1 is just "User".
  for (const Refusal& r :
       {Refusal{Ui(form).edSMTPPort, "9999999999",
                "SMTP: Port: «9999999999» is not an integer from -2147483648 to 2147483647!"},
        Refusal{Ui(form).edSMTPLogin, "日本", "User: Windows-1251 characters only!"}}) {
    const QString before = r.field->text();
    r.field->setText(r.text);
    QString shown, title;
    // The handler is set before done(mrOk) because the refusal box opens during that call and is
    // pressed from inside it.
    OnNextModal([&](QWidget* box) {
      shown = MessageText(box);
      title = MessageTitle(box);
      PressButton(box);
    });
    form.done(mrOk);
    EXPECT_EQ(shown, r.message);
    EXPECT_EQ(title, "Error");
    // Restoring the field keeps the next case down to its own refusal.
    r.field->setText(before);
  }
}

TEST_F(LangTest, WithoutAnyReadableFileTheBuiltInTextsShow) {
  // The language folder is a file: nothing can be written or read there.
  WriteFile(*dir_ / "notafolder", "");
  auto module = MakeModule();
  module->LanguageFolder = *dir_ / "notafolder/";
  QString error;
  OnNextModal([&](QWidget* box) {
    error = MessageText(box);
    PressButton(box);
  });
  TfmConfig form(*module);
  // The failure is reported once, in a box whose text begins with "Unable to write to ".
  EXPECT_TRUE(error.startsWith("Unable to write to ")) << error.toStdString();
  EXPECT_EQ(Ui(form).btnOK->text(), "Сохранить");
  // The built-in texts show, such as the two trailing blanks and radio items that differ from the
  // written file's.
  EXPECT_EQ(Ui(form).chkGenerateLoginForFirm->text(), "Генерировать логин для фирм на основе  ");
  EXPECT_EQ(Ui(form).rgParamsOfGeneration->Items(),
            QStringList({"E-MAIL-адреса клиента", "Графический номер карты"}));
  EXPECT_EQ(Ui(form).laServerName->alignment() & Qt::AlignRight, Qt::AlignRight);
  EXPECT_EQ(Ui(form).frmTimetable->gbPattern->title(), "  Тип повторений  ");
}

TEST_F(LangTest, ChangingTheLanguageAppliesAndStoresItAtOnce) {
  Write("Tunlet_en.ini",
        "[TITLE]\r\nrstrLangName=English\r\nrstrLangId=9\r\n[WORDS]\r\nrstrbtnok=Save\r\n"
        "[SCHEDULE]\r\nvrstrMinute=min\r\n");
  auto module = MakeModule();
  TfmConfig form(*module);
  // No module id was set, so the Russian file is written at construction, and it is listed beside
  // English.
  ASSERT_EQ(Ui(form).cbLanguages->count(), 2);  // English and the Russian file written now
  // Index 1 is chosen on both repeat-time combos to check that a language switch keeps the
  // selection while replacing the item texts.
  Ui(form).cbUrgRepeatTime->setCurrentIndex(1);
  Ui(form).frmTimetable->cbRepeatTime->setCurrentIndex(1);
  const int english = Ui(form).cbLanguages->findText("English");
  Ui(form).cbLanguages->setCurrentIndex(english);
  // The handler is called directly after the index change; it applies the texts, sets the module's
  // id and writes CurrentLanguageId to the registry at once.
  Handlers(form).cbLanguagesChange();
  EXPECT_EQ(Ui(form).btnOK->text(), "Save");
  EXPECT_EQ(module->CurrentLanguageId, 9);
  EXPECT_EQ(Key(std::string(DBServerKey))->ReadInteger("CurrentLanguageId"), 9);
  EXPECT_EQ(Ui(form).cbUrgRepeatTime->currentIndex(), 1);
  // "min" comes from the English file's SCHEDULE vrstrMinute.
  EXPECT_EQ(Ui(form).cbUrgRepeatTime->currentText(), "min");
  EXPECT_EQ(Ui(form).frmTimetable->cbRepeatTime->currentIndex(), 1);
  EXPECT_EQ(Ui(form).frmTimetable->cbRepeatTime->currentText(), "min");
  // The settings saved later carry the new language.
  module->FillForm(form);
  EXPECT_EQ(form.Values().Number(SettingId::CurrentLanguageId), 9);
}

TEST_F(LangTest, TheHostShowsTheTextsOfTheCurrentLanguage) {
  auto module = MakeModule();
  const auto inquire = [&] {
    std::intptr_t data = 0;
    const void* icon = nullptr;
    std::string name, info;
    // Only name and info are checked; data and icon are out-parameters required by the call.
    module->NewInquire(data, icon, name, info);
    return std::make_pair(name, info);
  };
  // With no language file at all, the built-in English texts are returned.
  EXPECT_EQ(inquire(), std::make_pair(std::string("Zelk Web Utils settings"),
                                      std::string("Zelk Web Utils configuration utility")));
  Write("Tunlet_ru.ini",
        "[TITLE]\r\nrstrLangId=25\r\n[WORDS]\r\nrstrselfcaption=\"Настройка Zelk Web Utils\"\r\n"
        "rstrFormHelp=\"Утилита конфигурирования Zelk Web Utils\"\r\n");
  Write("Tunlet_en.ini", "[TITLE]\r\nrstrLangId=9\r\n[WORDS]\r\nrstrselfcaption=Zelk settings\r\n");
  // Once files exist, the Russian file's texts are returned.
  EXPECT_EQ(inquire(), std::make_pair(std::string("Настройка Zelk Web Utils"),
                                      std::string("Утилита конфигурирования Zelk Web Utils")));
  // The stored id is read again on each inquiry: with 9 the caption comes from the English file,
  // and the info, which that file lacks, falls back to the built-in English text.
  Key(std::string(DBServerKey))->WriteInteger("CurrentLanguageId", 9);
  EXPECT_EQ(inquire(), std::make_pair(std::string("Zelk settings"),
                                      std::string("Zelk Web Utils configuration utility")));
  EXPECT_EQ(module->CurrentLanguageId, 25);  // the inquiry leaves the module's own id alone
}

TEST_F(LangTest, ALibraryFolderThatTakesNoFilesFallsBackToTheUsersDataFolder) {
  const std::string data_home = *dir_ / "data";
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  // A regular file as the library folder's parent makes the library folder unable to take files.
  WriteFile(*dir_ / "file", "");
  // The fallback is $XDG_DATA_HOME/zelk/, which is created by the call.
  EXPECT_EQ(LanguageFolderOf(*dir_ / "file/lib"), data_home + "/zelk/");
  EXPECT_TRUE(fs::is_directory(data_home + "/zelk"));
  EXPECT_EQ(LanguageFolderOf(lang_dir_), lang_dir_);  // writable: the library's own
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace zelk::test
