// TfrmTimetable, the editor of the export service's schedule (the key Web_Schedule): periodic, one
// run every N seconds, minutes or hours; or planned, a list of daily start times "hh:mm" (at most
// 1440); and a run when the service starts, whatever the schedule. The period count N is not kept
// in that key: the owner hands it in as EveryNTime and stores it as IntervalWeb.
//
// Calling order: GetLangStrs when the form is made; EveryNTime, then SetKeys when it is shown;
// SetPageActive on every page switch; WriteSchedule when it is closed with "Сохранить".
#pragma once

#include <QAbstractTableModel>
#include <QFrame>
#include <QString>
#include <map>
#include <string>
#include <vector>

#include "common/uScheduleConst.h"

namespace zelk::reg {
class Registry;
}

class QAction;
class QCheckBox;
class QComboBox;
class QFontMetrics;
class QGroupBox;
class QLabel;
class QRadioButton;
class QTableView;
class QToolBar;
class QToolButton;

namespace zelk {

class TSpinEdit;

// The table of planned start times: rows (id, time) kept in the order of `time`, which is unique.
// The ids are the numbers shown; the frame renumbers them.
class TTimeTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  static constexpr int kMaxRows = 1440;

  struct Row {
    int id = 0;
    QString time;
  };

  using QAbstractTableModel::QAbstractTableModel;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  int Count() const { return static_cast<int>(rows_.size()); }
  const Row& At(int row) const { return rows_.at(static_cast<std::size_t>(row)); }
  int RowOf(const QString& time) const;  // -1 when missing
  // Adds a row in its place by time; returns its row. The time must not be listed.
  int Add(int id, const QString& time);
  void Remove(int row);
  // Every row's id := its position, 1..n.
  void Renumber();
  // The times in table order.
  std::vector<QString> Times() const;
  void SetTitles(const QString& number, const QString& time);
  // The row that the grid shows as current: its row header holds the indicator (kRowIndicator).
  void SetCurrent(int row);
  int Current() const { return current_; }
  static constexpr char16_t kRowIndicator = u'\u25B6';

 private:
  std::vector<Row> rows_;
  int current_ = -1;
  QString number_title_;
  QString time_title_;
};

class TfrmTimetable : public QFrame {
  Q_OBJECT

 public:
  explicit TfrmTimetable(QWidget* parent = nullptr);

  // The period count N, in the unit of cbRepeatTime.
  int EveryNTime = 0;
  bool PageActive() const { return page_active_; }
  void SetPageActive(bool active);

  void SetKeys(const std::string& Key);
  void ReadSchedule();
  void WriteSchedule();
  // The same through a registry of the caller's, which may gather it with other writes into one
  // update of the hive; false, after the frame's message, when the key cannot be opened.
  bool WriteSchedule(reg::Registry& registry);
  // The schedule as the frame shows it (its period count too), for a write made outside the
  // window's thread (StoreSchedule).
  TSchedule Shown() const;
  void GetLangStrs(const std::string& FileName);
  void InsertTime(const QString& Time);
  // A text of the section SCHEDULE as last read (the built-in one before GetLangStrs).
  QString Text(const char* key) const;
  const std::string& Key() const { return key_; }

  // The handlers.
  void actAddExecute();
  void actDelExecute();
  void actSetRepeatActiveExecute();
  void actSetPlannedActiveExecute();
  void seEveryNTimeChange();
  void seEveryNTimeExit();
  void alActionsUpdate();

  // The row that is current in the grid, -1 when none.
  int CurrentRow() const;

  QGroupBox* gbPattern;
  QRadioButton* rbRepeat;
  QLabel* lblEvery;
  TSpinEdit* seEveryNTime;
  QComboBox* cbRepeatTime;
  QRadioButton* rbPlanned;
  QWidget* pnlTime;
  QTableView* dbgTime;
  QToolBar* tbButtons;
  QToolButton* tbtnAddTime;
  QToolButton* tbtnDelTime;
  QCheckBox* chkAutoStart;
  QAction* actAdd;
  QAction* actDel;
  QAction* actSetPlannedActive;
  QAction* actSetRepeatActive;
  // Made by SetKeys; null before.
  TTimeTableModel* cdsTime = nullptr;

 private:
  void SetCurrentRow(int row);
  void SelectMode(bool planned);

  std::string key_ = "SOFTWARE\\Zelk\\DBServer\\Web_Schedule";
  bool page_active_ = false;
  std::map<std::string, QString, std::less<>> texts_;
};

// Writes schedule into key (created when missing) through registry, which may gather it with other
// writes: the four stored values of a schedule (its period count is a setting of its own). False
// when the key cannot be opened for writing. Touches no window.
[[nodiscard]] bool StoreSchedule(reg::Registry& registry, const std::string& key,
                                 const TSchedule& schedule);

// The modal time dialog: true and Time ("hh:mm", 24-hour) when the user confirms; Time unchanged
// otherwise. apply and cancel are the captions of its two buttons.
[[nodiscard]] bool InputTime(const QString& Caption, const QString& Prompt, QString& Time,
                             const QString& apply = "Принять", const QString& cancel = "Отмена");

// The average character width and the height of a font: the extent of "A".."Z""a".."z" / 52.
QSize GetAveCharSize(const QFontMetrics& metrics);

// A stored start-time item as the frame keeps it: "h:m" with one or two digits each, hours 0..23,
// minutes 0..59 (blanks around it ignored), written back as "hh:mm"; "" when the item is not a
// time.
QString NormalizeTimeItem(const QString& item);

}  // namespace zelk
