/*
 * Edits a service schedule that is kept in a registry key: either periodic (a count and a unit) or
 * planned (a list of daily "hh:mm" start times). TTimeTableModel holds the planned times sorted
 * and unique, and it marks the grid's current row in the row header. The frame loads the schedule
 * through LoadSchedule into its widgets and a model that SetKeys creates. Times are added through
 * the InputTime dialog and InsertTime. Shown and StoreSchedule write the schedule back.
 * ReadSchedule fills the time list only after SetKeys has made cdsTime. The period count travels
 * through EveryNTime rather than the key.
 */
#include "uTimeTable.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalBlocker>
#include <QTableView>
#include <QTimeEdit>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "base/number/integer.h"
#include "common/uScheduleFuncs.h"
#include "common/uZelkExport_Constants.h"
#include "inifile.h"
#include "langtexts.h"
#include "pictures.h"
#include "platform/registry/registry.h"
#include "spinedit.h"

namespace zelk {

namespace {

// Maximum of the period count in each unit.
constexpr int kMaxCount[] = {86400, 1440, 24};

// Multiplies in double, so a*b cannot overflow int, and rounds half away from zero: MulDiv(150, 7,
// 4) = 262.5, which gives 263.
int MulDiv(int a, int b, int c) {
  return static_cast<int>(std::lround(static_cast<double>(a) * b / c));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The table of start times

int TTimeTableModel::rowCount(const QModelIndex& parent) const {
  // A flat table: no index has children.
  return parent.isValid() ? 0 : Count();
}

int TTimeTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : 2;
}

QVariant TTimeTableModel::data(const QModelIndex& index, int role) const {
  // Column 0 shows the id and column 1 the "hh:mm" time.
  if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole)) return {};
  const Row& row = At(index.row());
  return index.column() == 0 ? QVariant(row.id) : QVariant(row.time);
}

QVariant TTimeTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Vertical) {
    // Only the current row's header shows the indicator; every other row header is blank.
    return section == current_ ? QString(QChar(kRowIndicator)) : QString();
  }
  return section == 0 ? number_title_ : time_title_;
}

void TTimeTableModel::SetCurrent(int row) {
  // Any out-of-range row means none. Both the old and the new header are repainted, and a stale
  // old row past the end, left after a removal, is skipped.
  if (row < 0 || row >= Count()) row = -1;
  if (row == current_) return;
  const int before = current_;
  current_ = row;
  for (const int section : {before, row}) {
    if (section >= 0 && section < Count()) emit headerDataChanged(Qt::Vertical, section, section);
  }
}

// Exact string comparison, so a time matches only in the normalized "hh:mm" form.
int TTimeTableModel::RowOf(const QString& time) const {
  for (int i = 0; i < Count(); ++i) {
    if (rows_[static_cast<std::size_t>(i)].time == time) return i;
  }
  return -1;
}

int TTimeTableModel::Add(int id, const QString& time) {
  // Times are zero-padded "hh:mm", so string order equals clock order: "09:05" < "10:00", whereas
  // "9:05" would sort after it. Inserting at the lower bound keeps rows_ sorted.
  const auto at = std::lower_bound(rows_.begin(), rows_.end(), time,
                                   [](const Row& r, const QString& t) { return r.time < t; });
  const int row = static_cast<int>(at - rows_.begin());
  // The begin/end pair tells views about the row; rowsInserted drives the frame's indicator and
  // action updates.
  beginInsertRows(QModelIndex(), row, row);
  rows_.insert(at, Row{id, time});
  endInsertRows();
  return row;
}

void TTimeTableModel::Remove(int row) {
  if (row < 0 || row >= Count()) return;
  beginRemoveRows(QModelIndex(), row, row);
  rows_.erase(rows_.begin() + row);
  endRemoveRows();
}

void TTimeTableModel::Renumber() {
  // Only the id column changes, so only column 0 is reported.
  for (int i = 0; i < Count(); ++i) rows_[static_cast<std::size_t>(i)].id = i + 1;
  if (Count() > 0) emit dataChanged(index(0, 0), index(Count() - 1, 0));
}

std::vector<QString> TTimeTableModel::Times() const {
  std::vector<QString> times;
  for (const Row& r : rows_) times.push_back(r.time);
  return times;
}

void TTimeTableModel::SetTitles(const QString& number, const QString& time) {
  number_title_ = number;
  time_title_ = time;
  // Repaints both column headers, 0 and 1.
  emit headerDataChanged(Qt::Horizontal, 0, 1);
}

QString NormalizeTimeItem(const QString& item) {
  // ASCII digits only: "\\d" would also take other scripts' digits, which are no time.
  static const QRegularExpression pattern("^([0-9]{1,2}):([0-9]{1,2})$");
  const auto match = pattern.match(item.trimmed());
  if (!match.hasMatch()) return "";
  // The regex already allows only digits, so the parse cannot meet a sign; values up to 99 reach
  // the range check below.
  const auto hours = TryParseInteger<int>(match.captured(1).toStdString(), {.signs = Signs::None});
  const auto minutes =
      TryParseInteger<int>(match.captured(2).toStdString(), {.signs = Signs::None});
  // Rejects, for example, "24:00" and "7:60".
  if (!hours || !minutes || *hours > 23 || *minutes > 59) return "";
  // Pads each part to two digits: " 7:5 " is trimmed to "7:5" and comes back as "07:05".
  return QString("%1:%2").arg(*hours, 2, 10, QChar('0')).arg(*minutes, 2, 10, QChar('0'));
}

// ---------------------------------------------------------------------------------------------
// The frame

TfrmTimetable::TfrmTimetable(QWidget* parent) : QFrame(parent), key_(WebScheduleKey) {
  // Built-in texts are loaded first, so Text works before GetLangStrs runs.
  for (const LangText& t : ScheduleTexts()) {
    texts_[std::string(t.key)] = QString::fromUtf8(t.text.data(), t.text.size());
  }

  actAdd = new QAction(this);
  actAdd->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Insert));
  // The shortcut fires only while focus is inside the frame. When the frame sits on a
  // TZelkBaseForm, that form's application-wide filter takes Ctrl+Del before this action sees it.
  actAdd->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  actAdd->setIcon(QIcon(QPixmap::fromImage(ToolImage(0))));
  actDel = new QAction(this);
  actDel->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Delete));
  actDel->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  actDel->setIcon(QIcon(QPixmap::fromImage(ToolImage(1))));
  actSetPlannedActive = new QAction(this);
  actSetRepeatActive = new QAction(this);
  // Added to the frame itself as well as to the toolbar, so the shortcuts belong to the frame's
  // widget tree.
  addAction(actAdd);
  addAction(actDel);
  connect(actAdd, &QAction::triggered, this, [this] { actAddExecute(); });
  connect(actDel, &QAction::triggered, this, [this] { actDelExecute(); });
  connect(actSetPlannedActive, &QAction::triggered, this, [this] { actSetPlannedActiveExecute(); });
  connect(actSetRepeatActive, &QAction::triggered, this, [this] { actSetRepeatActiveExecute(); });

  gbPattern = new QGroupBox(this);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(gbPattern);

  rbRepeat = new QRadioButton(gbPattern);
  lblEvery = new QLabel(gbPattern);
  seEveryNTime = new TSpinEdit(gbPattern);
  // The widest range, for seconds; seEveryNTimeChange narrows it to the chosen unit.
  seEveryNTime->setRange(1, 86400);
  seEveryNTime->setValue(1);
  cbRepeatTime = new QComboBox(gbPattern);
  rbPlanned = new QRadioButton(gbPattern);
  pnlTime = new QWidget(gbPattern);
  dbgTime = new QTableView(pnlTime);
  dbgTime->setSelectionBehavior(QAbstractItemView::SelectRows);
  dbgTime->setSelectionMode(QAbstractItemView::SingleSelection);
  dbgTime->setEditTriggers(QAbstractItemView::NoEditTriggers);
  dbgTime->horizontalHeader()->setStretchLastSection(true);
  dbgTime->verticalHeader()->setVisible(true);  // the row indicator
  // Row height follows the font, with 4 pixels of padding.
  dbgTime->verticalHeader()->setDefaultSectionSize(dbgTime->fontMetrics().height() + 4);
  tbButtons = new QToolBar(pnlTime);
  tbButtons->addAction(actAdd);
  tbButtons->addAction(actDel);
  // These are the buttons the toolbar created for the two actions.
  tbtnAddTime = qobject_cast<QToolButton*>(tbButtons->widgetForAction(actAdd));
  tbtnDelTime = qobject_cast<QToolButton*>(tbButtons->widgetForAction(actDel));
  chkAutoStart = new QCheckBox(gbPattern);

  auto* grid = new QGridLayout(gbPattern);
  grid->addWidget(rbRepeat, 0, 0, 1, 3);
  grid->addWidget(lblEvery, 1, 0);
  grid->addWidget(seEveryNTime, 1, 1);
  grid->addWidget(cbRepeatTime, 1, 2);
  grid->addWidget(rbPlanned, 2, 0, 1, 3);
  grid->addWidget(pnlTime, 3, 0, 1, 3);
  grid->addWidget(chkAutoStart, 4, 0, 1, 3);
  // Only the time panel's row takes extra height.
  grid->setRowStretch(3, 1);
  auto* panel = new QVBoxLayout(pnlTime);
  panel->setContentsMargins(0, 0, 0, 0);
  panel->addWidget(dbgTime);
  panel->addWidget(tbButtons);

  // A mode's radio button runs its action when it becomes checked.
  connect(rbRepeat, &QRadioButton::toggled, this, [this](bool on) {
    if (on) actSetRepeatActive->trigger();
  });
  connect(rbPlanned, &QRadioButton::toggled, this, [this](bool on) {
    if (on) actSetPlannedActive->trigger();
  });
  connect(seEveryNTime, &QSpinBox::valueChanged, this, [this] { seEveryNTimeChange(); });
  // A change of either the count or the unit resets the count's maximum.
  connect(cbRepeatTime, &QComboBox::currentIndexChanged, this, [this] { seEveryNTimeChange(); });
  connect(seEveryNTime, &QSpinBox::editingFinished, this, [this] { seEveryNTimeExit(); });

  // The combo has no items until this call fills it.
  GetLangStrs("");
  alActionsUpdate();
}

QString TfrmTimetable::Text(const char* key) const {
  const auto it = texts_.find(key);
  return it == texts_.end() ? QString() : it->second;
}

void TfrmTimetable::SetPageActive(bool active) {
  page_active_ = active;
  alActionsUpdate();
}

void TfrmTimetable::GetLangStrs(const std::string& FileName) {
  // With an empty FileName the INI object goes unread and the built-in texts are used.
  const TIniFile ini(FileName);
  for (const LangText& t : ScheduleTexts()) {
    const std::string value =
        FileName.empty() ? std::string(t.text) : ini.ReadString(kScheduleSection, t.key, t.text);
    texts_[std::string(t.key)] = QString::fromStdString(value);
  }
  {
    // clear() would lose the unit, so it is restored afterwards. The blocker keeps
    // seEveryNTimeChange from running on the emptied combo.
    const int unit = cbRepeatTime->currentIndex();
    const QSignalBlocker quiet(cbRepeatTime);
    cbRepeatTime->clear();
    cbRepeatTime->addItems({Text("vrstrSecond"), Text("vrstrMinute"), Text("vrstrHour")});
    cbRepeatTime->setCurrentIndex(unit);
  }
  // Before SetKeys there is no model to retitle.
  if (cdsTime != nullptr) cdsTime->SetTitles(Text("vrstrNumber"), Text("vrstrTime"));
  setWindowTitle(Text("vrstrCaption"));
  gbPattern->setTitle(Text("vrstrPattern"));
  actSetPlannedActive->setText(Text("vrstrPlanned"));
  actSetPlannedActive->setToolTip(Text("vrstrPlanned"));
  rbPlanned->setText(Text("vrstrPlanned"));
  rbPlanned->setToolTip(Text("vrstrPlanned"));
  actSetRepeatActive->setText(Text("vrstrRepeat"));
  actSetRepeatActive->setToolTip(Text("vrstrRepeat"));
  rbRepeat->setText(Text("vrstrRepeat"));
  rbRepeat->setToolTip(Text("vrstrRepeat"));
  lblEvery->setText(Text("vrstrEvery"));
  actAdd->setText(Text("vrstrAdd"));
  actAdd->setToolTip(Text("vrstrAdd"));
  actDel->setText(Text("vrstrDel"));
  actDel->setToolTip(Text("vrstrDel"));
  chkAutoStart->setText(Text("vrstrAutoStart"));
}

void TfrmTimetable::SetKeys(const std::string& Key) {
  // A blank or whitespace-only key keeps the previous key, which is the default on the first call.
  if (!QString::fromStdString(Key).trimmed().isEmpty()) key_ = Key;
  auto* fresh = new TTimeTableModel(this);
  fresh->SetTitles(Text("vrstrNumber"), Text("vrstrTime"));
  // The view is switched to the fresh model before the old one is released. deleteLater keeps the
  // old model alive until the event loop runs.
  dbgTime->setModel(fresh);
  if (cdsTime != nullptr) cdsTime->deleteLater();
  cdsTime = fresh;
  // The indicator follows the grid's current row, also when rows come and go around it.
  const auto follow = [this] { cdsTime->SetCurrent(CurrentRow()); };
  // setModel gives the view a new selection model, so this connection has to be made after it, on
  // every call.
  connect(dbgTime->selectionModel(), &QItemSelectionModel::currentRowChanged, this, follow);
  connect(cdsTime, &QAbstractItemModel::rowsInserted, this, [this, follow] {
    follow();
    // The row count decides whether Add and Delete are enabled.
    alActionsUpdate();
  });
  connect(cdsTime, &QAbstractItemModel::rowsRemoved, this, [this, follow] {
    follow();
    alActionsUpdate();
  });
  // Fills the fresh, empty model.
  ReadSchedule();
}

void TfrmTimetable::SelectMode(bool planned) {
  QRadioButton* button = planned ? rbPlanned : rbRepeat;
  {
    // The blocker stops the toggled handler from running the action, and the executor is called
    // directly below. This way it runs even when the button was already checked and no toggled
    // signal comes.
    const QSignalBlocker quiet(button);
    button->setChecked(true);
  }
  if (planned) {
    actSetPlannedActiveExecute();
  } else {
    actSetRepeatActiveExecute();
  }
}

void TfrmTimetable::ReadSchedule() {
  TSchedule schedule;
  std::string status;
  // If loading fails, the defaults from InitSchedule are shown instead.
  if (!LoadSchedule(schedule, key_, status)) {
    schedule = TSchedule{};
    InitSchedule(schedule);
  }
  // The period count comes from the owner, not from the key.
  schedule.FRepeatEveryTime = EveryNTime;
  chkAutoStart->setChecked(schedule.FIsAutoStart);
  SelectMode(schedule.FTimeTableType == kScheduleTimeList);
  // This may emit currentIndexChanged, which sets the maximum before the value is set, so a value
  // above the unit's maximum is clamped. The explicit call below covers an unchanged index.
  cbRepeatTime->setCurrentIndex(schedule.FRepeatEveryTimeHMS);
  seEveryNTime->setValue(schedule.FRepeatEveryTime);
  seEveryNTimeChange();

  if (cdsTime == nullptr) return;
  // Repaints are held back during the bulk insert.
  dbgTime->setUpdatesEnabled(false);
  for (const QString& item : QString::fromStdString(schedule.FTimeList).split(';')) {
    const QString time = NormalizeTimeItem(item);
    // Invalid items, including the empty one after a trailing ';', are skipped, and so are
    // duplicates.
    if (time.isEmpty() || cdsTime->RowOf(time) >= 0) continue;
    cdsTime->Add(cdsTime->Count() + 1, time);
  }
  dbgTime->setUpdatesEnabled(true);
  // Selects the first time, or clears the selection when the list is empty.
  SetCurrentRow(cdsTime->Count() > 0 ? 0 : -1);
  alActionsUpdate();
}

void TfrmTimetable::WriteSchedule() {
  reg::Registry registry(reg::Access::ReadWrite);
  (void)WriteSchedule(registry);
}

bool TfrmTimetable::WriteSchedule(reg::Registry& registry) {
  // Reads the schedule from the widgets, not from stored state.
  const TSchedule schedule = Shown();
  if (!StoreSchedule(registry, key_, schedule)) {
    // The box's title, text and button are in the form's language.
    QMessageBox box(QMessageBox::Critical, Text("vrstrError"), Text("vrstrNoAccess"),
                    QMessageBox::Ok, window());
    box.button(QMessageBox::Ok)->setText(Text("vrstrOk"));
    box.exec();
    return false;
  }
  // EveryNTime changes only after a successful write, so the owner stores the count that was
  // written.
  EveryNTime = schedule.FRepeatEveryTime;
  return true;
}

TSchedule TfrmTimetable::Shown() const {
  TSchedule schedule;
  schedule.FIsAutoStart = chkAutoStart->isChecked();
  // Anything other than a checked Repeat button is stored as the planned type.
  schedule.FTimeTableType = rbRepeat->isChecked() ? kSchedulePeriodic : kScheduleTimeList;
  schedule.FRepeatEveryTime = seEveryNTime->value();
  schedule.FRepeatEveryTimeHMS = static_cast<std::uint8_t>(cbRepeatTime->currentIndex());
  if (cdsTime != nullptr) {
    // Every time gets a trailing ';', for example "08:00;12:30;".
    for (const QString& time : cdsTime->Times()) schedule.FTimeList += time.toStdString() + ";";
  }
  return schedule;
}

bool StoreSchedule(reg::Registry& registry, const std::string& key, const TSchedule& schedule) {
  // The true argument creates the key when it is missing. The period count is not written here.
  if (!registry.OpenKey(key, true)) return false;
  registry.WriteInteger(kIsAutoStartValue, schedule.FIsAutoStart ? 1 : 0);
  registry.WriteInteger(kScheduleTypeValue, schedule.FTimeTableType);
  registry.WriteInteger(kRepeatEveryTimeHMSValue, schedule.FRepeatEveryTimeHMS);
  registry.WriteString(kTimeListValue, schedule.FTimeList);
  registry.CloseKey();
  return true;
}

int TfrmTimetable::CurrentRow() const {
  // Before SetKeys there is neither a model nor a selection model.
  if (cdsTime == nullptr || dbgTime->selectionModel() == nullptr) return -1;
  const QModelIndex current = dbgTime->selectionModel()->currentIndex();
  return current.isValid() ? current.row() : -1;
}

void TfrmTimetable::SetCurrentRow(int row) {
  if (cdsTime == nullptr) return;
  // Clearing the current index removes the indicator through currentRowChanged.
  if (row < 0 || row >= cdsTime->Count()) {
    dbgTime->selectionModel()->clearCurrentIndex();
    dbgTime->clearSelection();
    return;
  }
  dbgTime->selectRow(row);
  // The current index is set besides the selection, because the indicator follows
  // currentRowChanged.
  dbgTime->selectionModel()->setCurrentIndex(
      cdsTime->index(row, 0), QItemSelectionModel::Rows | QItemSelectionModel::ClearAndSelect);
  dbgTime->scrollTo(cdsTime->index(row, 0));
}

void TfrmTimetable::InsertTime(const QString& Time) {
  if (cdsTime == nullptr) return;
  dbgTime->setUpdatesEnabled(false);
  // An existing time is not added again; it is only selected. A new row gets id 0 and takes its
  // real number from Renumber.
  if (cdsTime->RowOf(Time) < 0) {
    cdsTime->Add(0, Time);
    cdsTime->Renumber();
  }
  SetCurrentRow(cdsTime->RowOf(Time));
  dbgTime->setUpdatesEnabled(true);
}

void TfrmTimetable::actAddExecute() {
  // Checked as well, because the method is public and can be called without the action.
  if (!actAdd->isEnabled()) return;
  QString time;
  if (InputTime(Text("vrstrAddTime"), Text("vrstrTime"), time, Text("vrstrApply"),
                Text("vrstrCancel"))) {
    InsertTime(time);
  }
}

void TfrmTimetable::actDelExecute() {
  if (!actDel->isEnabled() || cdsTime == nullptr) return;
  QMessageBox box(QMessageBox::Question, Text("vrstrdelTime"), Text("vrstrMSGDelete"),
                  QMessageBox::Ok | QMessageBox::Cancel, window());
  // The buttons in the form's language, not the toolkit's.
  box.button(QMessageBox::Ok)->setText(Text("vrstrOk"));
  box.button(QMessageBox::Cancel)->setText(Text("vrstrCancel"));
  if (box.exec() != QMessageBox::Ok) return;
  // The current row is read after the modal dialog returns.
  const int row = CurrentRow();
  if (row < 0) return;
  cdsTime->Remove(row);
  cdsTime->Renumber();
  // Selects the last row; with no rows left, -1 clears the selection.
  SetCurrentRow(cdsTime->Count() - 1);
}

void TfrmTimetable::actSetRepeatActiveExecute() {
  // Enabled controls get the normal base colour, and the disabled time grid gets the button
  // colour.
  QPalette window_colour = seEveryNTime->palette();
  window_colour.setColor(QPalette::Base, palette().color(QPalette::Base));
  seEveryNTime->setEnabled(true);
  seEveryNTime->setPalette(window_colour);
  cbRepeatTime->setEnabled(true);
  cbRepeatTime->setPalette(window_colour);
  pnlTime->setEnabled(false);
  QPalette face = dbgTime->palette();
  face.setColor(QPalette::Base, palette().color(QPalette::Button));
  dbgTime->setPalette(face);
  alActionsUpdate();
}

void TfrmTimetable::actSetPlannedActiveExecute() {
  QPalette face = seEveryNTime->palette();
  // This is the mirror of the repeat mode: the count and unit are greyed, and the grid gets the
  // normal base colour.
  face.setColor(QPalette::Base, palette().color(QPalette::Button));
  seEveryNTime->setEnabled(false);
  seEveryNTime->setPalette(face);
  cbRepeatTime->setEnabled(false);
  cbRepeatTime->setPalette(face);
  pnlTime->setEnabled(true);
  QPalette window_colour = dbgTime->palette();
  window_colour.setColor(QPalette::Base, palette().color(QPalette::Base));
  dbgTime->setPalette(window_colour);
  alActionsUpdate();
}

void TfrmTimetable::alActionsUpdate() {
  const int rows = cdsTime != nullptr ? cdsTime->Count() : 0;
  // Add and Delete work only in planned mode on the active page.
  const bool planned = rbPlanned->isChecked() && page_active_;
  actDel->setEnabled(rows > 0 && planned);
  // Adding stops at kMaxRows (1440) rows.
  actAdd->setEnabled(rows < TTimeTableModel::kMaxRows && planned);
}

void TfrmTimetable::seEveryNTimeChange() {
  const int unit = cbRepeatTime->currentIndex();
  // An index of -1 (empty combo or no choice) leaves the maximum as it is; kMaxCount has entries
  // only for 0..2.
  if (unit < 0 || unit > 2) return;
  // The spin box lowers a value above its new maximum by itself.
  seEveryNTime->setMaximum(kMaxCount[unit]);
}

void TfrmTimetable::seEveryNTimeExit() {
  // An emptied box falls back to the minimum, which is 1 unless the range was changed.
  if (seEveryNTime->text().trimmed().isEmpty()) seEveryNTime->setValue(seEveryNTime->minimum());
}

// ---------------------------------------------------------------------------------------------
// The time dialog

QSize GetAveCharSize(const QFontMetrics& metrics) {
  const QString letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // Integer division by the 52 letters gives the average letter width in pixels.
  return QSize(metrics.horizontalAdvance(letters) / 52, metrics.height());
}

bool InputTime(const QString& Caption, const QString& Prompt, QString& Time, const QString& apply,
               const QString& cancel) {
  QDialog form(QApplication::activeWindow());
  form.setWindowTitle(Caption);
  const QSize ave = GetAveCharSize(form.fontMetrics());
  const int cx = ave.width();
  const int cy = ave.height();
  const int caption_width = form.fontMetrics().horizontalAdvance(Caption);
  // Sizes are in quarter-character widths and eighth-character heights. With cx = 7 and a
  // 100-pixel caption, the width is MulDiv(150, 7, 4) = 263.
  const int client_width = MulDiv(caption_width <= 150 ? 150 : caption_width, cx, 4);

  auto* prompt = new QLabel(Prompt, &form);
  prompt->setWordWrap(true);
  prompt->setMaximumWidth(MulDiv(120, cx, 4));
  // With cy = 13, the top margin is MulDiv(8, 13, 8) = 13 pixels.
  prompt->move(MulDiv(8, cx, 4), MulDiv(8, cy, 8));
  prompt->adjustSize();

  // The picker starts at the current time, to the minute.
  auto* picker = new QTimeEdit(QTime::currentTime(), &form);
  picker->setDisplayFormat("HH:mm");
  picker->setGeometry(prompt->x(), prompt->y() + prompt->height() + 5, MulDiv(50, cx, 4),
                      picker->sizeHint().height());

  const int button_width = MulDiv(50, cx, 4);
  const int button_height = MulDiv(14, cy, 8);
  const int button_top = picker->y() + picker->height() + 15;
  auto* ok = new QPushButton(apply, &form);
  ok->setGeometry(MulDiv(8, cx, 4), button_top, button_width, button_height);
  ok->setDefault(true);
  auto* no = new QPushButton(cancel, &form);
  no->setGeometry(MulDiv(69, cx, 4), button_top, button_width, button_height);
  QObject::connect(ok, &QPushButton::clicked, &form, &QDialog::accept);
  QObject::connect(no, &QPushButton::clicked, &form, &QDialog::reject);

  // The dialog is as wide as client_width or as the buttons plus a right margin, whichever is
  // larger.
  form.setFixedSize(std::max(client_width, no->x() + no->width() + MulDiv(8, cx, 4)),
                    no->y() + no->height() + 13);
  if (QScreen* screen = QApplication::primaryScreen()) {
    // Centred on the primary screen, if there is one.
    form.move(screen->geometry().center() - form.rect().center());
  }
  if (form.exec() != QDialog::Accepted) return false;
  // Time is written only on acceptance; on cancel it is left as it was.
  Time = picker->time().toString("HH:mm");
  return true;
}

}  // namespace zelk
