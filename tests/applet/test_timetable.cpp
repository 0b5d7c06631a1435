// The timetable frame: loading the schedule (with the stored list cleaned), adding and deleting
// start times with their renumbering, the limits of the period count, the actions' rules, and
// writing the four schedule values.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QTableView>
#include <QTest>
#include <QTimeEdit>
#include <vector>

#include "applet_fixture.h"
#include "common/uZelkExport_Constants.h"
#include "spinedit.h"
#include "uTimeTable.h"

namespace zelk::test {
namespace {

const std::string kSchedule(WebScheduleKey);

class TimetableTest : public AppletTest {
 protected:
  void StoreSchedule(const char* time_list, int type = 0, int unit = 0, int auto_start = 1) {
    auto key = Key(kSchedule);
    key->WriteInteger("IsAutoStart", auto_start);
    key->WriteInteger("ScheduleType", type);
    key->WriteInteger("RepeatEveryTimeHMS", unit);
    if (time_list != nullptr) key->WriteString("TimeList", time_list);
  }

  // A frame loaded as the settings form loads it.
  std::unique_ptr<TfrmTimetable> Load(int every = 5) {
    auto frame = std::make_unique<TfrmTimetable>();
    frame->EveryNTime = every;
    frame->SetKeys(kSchedule);
    frame->SetPageActive(true);
    return frame;
  }

  static std::vector<std::pair<int, std::string>> Rows(const TfrmTimetable& frame) {
    std::vector<std::pair<int, std::string>> rows;
    for (int i = 0; i < frame.cdsTime->Count(); ++i) {
      rows.emplace_back(frame.cdsTime->At(i).id, frame.cdsTime->At(i).time.toStdString());
    }
    return rows;
  }

  std::string StoredList() { return Key(kSchedule)->ReadString("TimeList"); }

  // The rows whose row header shows the current-row indicator, as the grid paints them.
  static std::vector<int> IndicatedRows(const TfrmTimetable& frame) {
    std::vector<int> rows;
    for (int i = 0; i < frame.cdsTime->Count(); ++i) {
      const QString header = frame.cdsTime->headerData(i, Qt::Vertical, Qt::DisplayRole).toString();
      if (header == QString(QChar(TTimeTableModel::kRowIndicator))) rows.push_back(i);
    }
    return rows;
  }
  // The indicator stands on the current row, and only there.
  static void ExpectIndicatorOnCurrentRow(const TfrmTimetable& frame) {
    const int current = frame.CurrentRow();
    EXPECT_EQ(IndicatedRows(frame), current < 0 ? std::vector<int>{} : std::vector<int>{current});
  }
};

using RowList = std::vector<std::pair<int, std::string>>;

TEST_F(TimetableTest, StoredListsAreShownInTimeOrderAndCleaned) {
  struct Case {
    const char* stored;
    RowList rows;
    const char* written;
  };
  const Case cases[] = {
      {"12:30;08:00;", {{2, "08:00"}, {1, "12:30"}}, "08:00;12:30;"},
      {"9:30", {{1, "09:30"}}, "09:30;"},
      {"09:30;9:30;", {{1, "09:30"}}, "09:30;"},
      {"25:00;abc;;", {}, ""},
      {"", {}, ""},
      // Items that the old frame would have mangled ("12:5" into "012:5") are written whole.
      {"12:5;7:05;", {{2, "07:05"}, {1, "12:05"}}, "07:05;12:05;"},
      {"23:59;00:00;12:60;", {{2, "00:00"}, {1, "23:59"}}, "00:00;23:59;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    StoreSchedule(c.stored);
    auto frame = Load();
    EXPECT_TRUE(frame->rbPlanned->isChecked());
    EXPECT_EQ(Rows(*frame), c.rows);
    EXPECT_EQ(frame->CurrentRow(), c.rows.empty() ? -1 : 0);
    ExpectIndicatorOnCurrentRow(*frame);
    frame->WriteSchedule();
    EXPECT_EQ(StoredList(), c.written);
  }
}

TEST_F(TimetableTest, AMissingOrWrongValueGivesTheDefaultSchedule) {
  StoreSchedule(nullptr, 0, 2, 0);  // no TimeList
  auto frame = Load(42);
  EXPECT_TRUE(frame->rbRepeat->isChecked());
  EXPECT_TRUE(frame->chkAutoStart->isChecked());
  EXPECT_EQ(frame->cbRepeatTime->currentIndex(), 0);
  EXPECT_EQ(frame->seEveryNTime->value(), 42);
  EXPECT_TRUE(frame->seEveryNTime->isEnabled());
  EXPECT_FALSE(frame->pnlTime->isEnabled());

  StoreSchedule("08:00;", 1, 1, 7);  // periodic, any auto-start value but 0 is on
  frame = Load(10);
  EXPECT_TRUE(frame->rbRepeat->isChecked());
  EXPECT_TRUE(frame->chkAutoStart->isChecked());
  EXPECT_EQ(frame->cbRepeatTime->currentIndex(), 1);
  EXPECT_EQ(Rows(*frame), (RowList{{1, "08:00"}}));
}

TEST_F(TimetableTest, AddingAndDeletingRenumberInTimeOrder) {
  StoreSchedule("12:30;08:00;");
  auto frame = Load();
  frame->InsertTime("10:00");
  EXPECT_EQ(Rows(*frame), (RowList{{1, "08:00"}, {2, "10:00"}, {3, "12:30"}}));
  EXPECT_EQ(frame->CurrentRow(), 1);
  ExpectIndicatorOnCurrentRow(*frame);
  frame->InsertTime("12:30");  // listed: nothing changes, the row becomes current
  EXPECT_EQ(frame->cdsTime->Count(), 3);
  EXPECT_EQ(frame->CurrentRow(), 2);
  ExpectIndicatorOnCurrentRow(*frame);

  // The add action asks for a time in the time dialog.
  OnNextModal([](QWidget* dialog) {
    auto* picker = dialog->findChild<QTimeEdit*>();
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->displayFormat(), "HH:mm");
    picker->setTime(QTime(6, 5));
    QTest::keyClick(dialog, Qt::Key_Return);  // the default button: "Принять"
  });
  frame->actAdd->trigger();
  EXPECT_EQ(Rows(*frame), (RowList{{1, "06:05"}, {2, "08:00"}, {3, "10:00"}, {4, "12:30"}}));

  // Delete asks first: Cancel keeps the row, OK deletes it and the last row becomes current.
  frame->InsertTime("08:00");
  OnNextModal([](QWidget* box) {
    EXPECT_EQ(MessageText(box), "Удалить?");
    EXPECT_EQ(MessageTitle(box), "Удаление времени выполнения");
    PressButton(box, "Отмена");  // the buttons in the form's language
  });
  frame->actDel->trigger();
  EXPECT_EQ(frame->cdsTime->Count(), 4);
  OnNextModal([](QWidget* box) { PressButton(box, "OK"); });
  frame->actDel->trigger();
  EXPECT_EQ(Rows(*frame), (RowList{{1, "06:05"}, {2, "10:00"}, {3, "12:30"}}));
  EXPECT_EQ(frame->CurrentRow(), 2);
  ExpectIndicatorOnCurrentRow(*frame);
  frame->WriteSchedule();
  EXPECT_EQ(StoredList(), "06:05;10:00;12:30;");
}

TEST_F(TimetableTest, TheActionsWorkOnlyInPlannedModeOnTheActivePage) {
  StoreSchedule("08:00;");
  auto frame = Load();
  EXPECT_TRUE(frame->actAdd->isEnabled());
  EXPECT_TRUE(frame->actDel->isEnabled());
  frame->SetPageActive(false);
  EXPECT_FALSE(frame->actAdd->isEnabled());
  EXPECT_FALSE(frame->actDel->isEnabled());
  frame->SetPageActive(true);
  frame->rbRepeat->setChecked(true);
  EXPECT_FALSE(frame->actAdd->isEnabled());
  EXPECT_FALSE(frame->actDel->isEnabled());
  EXPECT_FALSE(frame->pnlTime->isEnabled());
  frame->rbPlanned->setChecked(true);
  EXPECT_FALSE(frame->seEveryNTime->isEnabled());
  EXPECT_FALSE(frame->cbRepeatTime->isEnabled());

  // 1440 rows: adding stops, deleting goes on.
  for (int minute = 0; minute < 1440; ++minute) {
    frame->InsertTime(
        QString("%1:%2").arg(minute / 60, 2, 10, QChar('0')).arg(minute % 60, 2, 10, QChar('0')));
  }
  EXPECT_EQ(frame->cdsTime->Count(), 1440);
  EXPECT_FALSE(frame->actAdd->isEnabled());
  EXPECT_TRUE(frame->actDel->isEnabled());
}

TEST_F(TimetableTest, ThePeriodCountStaysWithinItsUnit) {
  StoreSchedule("", 1, 2);
  auto frame = Load(100);
  EXPECT_EQ(frame->seEveryNTime->value(), 24);  // hours
  frame->cbRepeatTime->setCurrentIndex(0);
  frame->seEveryNTime->setValue(5000);
  frame->cbRepeatTime->setCurrentIndex(1);
  EXPECT_EQ(frame->seEveryNTime->value(), 1440);
  frame->cbRepeatTime->setCurrentIndex(0);
  EXPECT_EQ(frame->seEveryNTime->maximum(), 86400);
  EXPECT_EQ(frame->seEveryNTime->value(), 1440);

  // Left empty, the count becomes 1.
  frame->show();
  frame->seEveryNTime->setFocus();
  frame->seEveryNTime->findChild<QLineEdit*>()->clear();
  frame->seEveryNTimeExit();
  EXPECT_EQ(frame->seEveryNTime->value(), 1);

  frame->WriteSchedule();
  EXPECT_EQ(frame->EveryNTime, 1);
  auto key = Key(kSchedule);
  EXPECT_EQ(key->ReadInteger("ScheduleType"), 1);
  EXPECT_EQ(key->ReadInteger("RepeatEveryTimeHMS"), 0);
  EXPECT_EQ(key->ReadInteger("IsAutoStart"), 1);
  EXPECT_EQ(key->GetValueNames().size(), 4u);
}

TEST_F(TimetableTest, TextsComeFromTheScheduleSection) {
  WriteFile(lang_dir_ + "Tunlet_en.ini",
            "[TITLE]\r\nrstrLangId=9\r\n[SCHEDULE]\r\nvrstrSecond=\"sec\"\r\nvrstrMinute=min\r\n"
            "vrstrPattern=\"  Repeat  \"\r\n");
  StoreSchedule("", 1, 1);
  auto frame = Load();
  frame->GetLangStrs(lang_dir_ + "Tunlet_en.ini");
  EXPECT_EQ(frame->cbRepeatTime->itemText(0), "sec");
  EXPECT_EQ(frame->cbRepeatTime->itemText(1), "min");
  EXPECT_EQ(frame->cbRepeatTime->itemText(2), "ч.");  // missing key: the built-in text
  EXPECT_EQ(frame->cbRepeatTime->currentIndex(), 1);  // the unit stays chosen
  EXPECT_EQ(frame->gbPattern->title(), "  Repeat  ");
  EXPECT_EQ(frame->rbPlanned->text(), "По расписанию");
}

}  // namespace
}  // namespace zelk::test
