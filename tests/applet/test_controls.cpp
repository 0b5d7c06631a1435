// The applet's own controls: the rounded group box, the bitmap check box, the filtered edit and
// the base form's Ctrl+Del.
#include <gtest/gtest.h>

#include <QAction>
#include <QLineEdit>
#include <QLocale>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "applet_fixture.h"
#include "controls/BitmapCheckBox.h"
#include "controls/REdit.h"
#include "controls/RoundGroupBox.h"
#include "uZelkBaseForm.h"

namespace zelk::test {
namespace {

// Fixture for every test in this file: it makes sure an application object exists and switches the
// default locale for the length of each test, then TearDown restores the locale saved here so
// later suites start with the locale they had.
class ControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureApplication();
    old_locale_ = QLocale();
    // With this locale the comma is the decimal separator, which is why the float and currency
    // cases below type and expect "1,25" rather than "1.25".
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));  // decimal comma
  }
  void TearDown() override { QLocale::setDefault(old_locale_); }

 private:
  // The default locale in force before SetUp, which TearDown puts back.
  QLocale old_locale_;
};

// ---- Rounded group box

TEST_F(ControlsTest, GroupBoxSettersClampTheirValues) {
  // One row per input: the value given to all three setters, the border width expected back, and
  // the offset expected back from both the caption setter and the corner setter.
  struct Case {
    int given, border, offset;
  };
  // The rows mark the ranges: border width is kept within 1..10 and both offsets within 1..30, so
  // 0 and -5 become 1, 11 gives border 10 but offset 11, and 31 or 99 give offset 30.
  for (const Case& c : {Case{0, 1, 1}, Case{-5, 1, 1}, Case{5, 5, 5}, Case{10, 10, 10},
                        Case{11, 10, 11}, Case{30, 10, 30}, Case{31, 10, 30}, Case{99, 10, 30}}) {
    SCOPED_TRACE(c.given);
    // A fresh box for each row, so one row's clamped values cannot carry into the next.
    TRoundGroupBox box;
    box.SetBorderWidth(c.given);
    box.SetCaptionOffset(c.given);
    box.SetCornersOffset(c.given);
    EXPECT_EQ(box.BorderWidth(), c.border);
    EXPECT_EQ(box.CaptionOffset(), c.offset);
    EXPECT_EQ(box.CornersOffset(), c.offset);
  }
  // The defaults of a new box: a 185×105 size, the default border colour and no keyboard focus.
  TRoundGroupBox box;
  EXPECT_EQ(box.width(), 185);
  EXPECT_EQ(box.height(), 105);
  EXPECT_EQ(box.BorderColor(), 0x00B4AFAFu);
  // ToQColor reads red from the low byte, as the 0x000000FF "red" values below also show, so
  // 0x00B4AFAF comes out as (175, 175, 180).
  EXPECT_EQ(ToQColor(box.BorderColor()), QColor(175, 175, 180));
  EXPECT_EQ(box.focusPolicy(), Qt::NoFocus);
}

TEST_F(ControlsTest, GroupBoxCornersAndCaption) {
  TRoundGroupBox box;
  EXPECT_EQ(box.CornerEllipse(), 10);  // the values at creation
  box.SetBorderWidth(10);
  // A border of 10 leaves a corner ellipse of 1, which the box draws as a square corner.
  EXPECT_EQ(box.CornerEllipse(), 1);  // square
  box.SetBorderWidth(1);
  box.SetCaptionOffset(20);
  // With caption offset 20 on the 185×105 box, x runs from 20 to 185 - 20 - 1 = 164 and y from 0
  // to 105 - 1 - 1 = 103; a QRect built from two points includes both of them.
  EXPECT_EQ(box.CaptionRect(), QRect(QPoint(20, 0), QPoint(185 - 20 - 1, 105 - 1 - 1)));

  // The frame's top-left corner: cut off when rounded, drawn when square.
  box.SetColor(0x00FFFFFF);
  box.SetBorderColor(0x000000FF);  // red
  box.SetCaption("");
  // Only the corner offset changes between the two renderings, so the same frame corner pixel is
  // probed in both.
  const QPoint corner = box.FrameRect().topLeft();
  // grab renders the widget into a pixmap, so the box never needs to be shown.
  QImage rounded = box.grab().toImage();
  // A rounded corner leaves the pixel at the frame's corner undrawn, so it must not be the border
  // red.
  EXPECT_NE(rounded.pixelColor(corner), QColor(255, 0, 0));
  box.SetCornersOffset(1);  // |1 - 1 - 1| = 1: square
  QImage square = box.grab().toImage();
  EXPECT_EQ(square.pixelColor(corner), QColor(255, 0, 0));
}

// The frame is drawn whole: its four lines lie on the control's first and last pixels (the top
// one at half the letter height), rounded corners and square ones alike.
TEST_F(ControlsTest, GroupBoxDrawsAllFourLines) {
  // The default rounded value 10 and the square value 1 must both give an unbroken frame.
  for (const int corners : {10, 1}) {
    SCOPED_TRACE(corners);
    TRoundGroupBox box;
    box.SetColor(0x00FFFFFF);
    box.SetBorderColor(0x000000FF);  // red
    box.SetCaption("");
    box.SetCornersOffset(corners);
    const QImage image = box.grab().toImage();
    // The top line sits below the control's first row, at half the letter height, so its row comes
    // from FrameRect instead of being taken as 0.
    const int top = box.FrameRect().top();
    const int middle_x = box.width() / 2;
    // Halfway between the frame's top and the bottom, so the left and right probes land on the
    // straight part of the side lines, well away from any rounded corner.
    const int middle_y = (top + box.height()) / 2;
    const QColor red(255, 0, 0);
    EXPECT_EQ(image.pixelColor(0, middle_y), red);                 // left
    EXPECT_EQ(image.pixelColor(box.width() - 1, middle_y), red);   // right
    EXPECT_EQ(image.pixelColor(middle_x, top), red);               // top
    EXPECT_EQ(image.pixelColor(middle_x, box.height() - 1), red);  // bottom
    EXPECT_NE(image.pixelColor(middle_x, middle_y), red);          // filled with the colour
  }
}

// The caption's "&" marks G as an accelerator; pressing Alt+G must leave the focus on the outside
// edit rather than pass it to the edit inside the box.
TEST_F(ControlsTest, TheCaptionsAcceleratorMovesNoFocus) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* outside = new QLineEdit(&window);
  auto* box = new TRoundGroupBox(&window);
  box->SetCaption("&Group");
  // A focusable child inside the box, so a focus move into the box would have somewhere to land.
  auto* inside = new QLineEdit(box);
  (void)inside;
  layout->addWidget(outside);
  layout->addWidget(box);
  window.show();
  // Key clicks reach the focus widget only once the window is really active, so the test waits for
  // that before typing.
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  outside->setFocus();
  QTest::keyClick(&window, Qt::Key_G, Qt::AltModifier);
  EXPECT_TRUE(outside->hasFocus());
}

// ---- Bitmap check box

TEST_F(ControlsTest, CheckBoxClicksCycleTheStates) {
  // Both AllowGrayed settings: without it the box goes checked, unchecked, checked; with it
  // unchecked goes to grayed, then checked, then unchecked.
  for (bool grayed : {false, true}) {
    SCOPED_TRACE(grayed);
    TBitmapCheckBox box;
    box.SetAllowGrayed(grayed);
    QSignalSpy clicks(&box, &TBitmapCheckBox::Click);
    std::vector<TBitmapCheckBoxState> seen;
    for (int i = 0; i < 3; ++i) {
      // A point near the picture's default position (0, 2), so the click counts as a click on the
      // box.
      QTest::mouseClick(&box, Qt::LeftButton, Qt::NoModifier, QPoint(5, 8));
      seen.push_back(box.State());
    }
    const std::vector<TBitmapCheckBoxState> expected =
        grayed ? std::vector{cbGrayed, cbChecked, cbUnchecked}
               : std::vector{cbChecked, cbUnchecked, cbChecked};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(clicks.count(), 6);  // the state change and the release, each time
  }
}

// SetState and SetChecked raise Click as well: unchecked to grayed and grayed to checked give two
// signals, and setting an equal value gives none.
TEST_F(ControlsTest, CheckBoxStateAndClickEvents) {
  TBitmapCheckBox box;
  QSignalSpy clicks(&box, &TBitmapCheckBox::Click);
  box.SetState(cbGrayed);
  // A grayed box reports Checked() as false.
  EXPECT_FALSE(box.Checked());
  box.SetChecked(true);
  EXPECT_EQ(box.State(), cbChecked);
  EXPECT_EQ(clicks.count(), 2);
  box.SetChecked(true);  // equal: nothing
  EXPECT_EQ(clicks.count(), 2);

  // A right click: one Click, no change.
  QTest::mouseClick(&box, Qt::RightButton, Qt::NoModifier, QPoint(5, 8));
  EXPECT_EQ(box.State(), cbChecked);
  EXPECT_EQ(clicks.count(), 3);

  // Pressed on the box, released off it: still a toggle.
  QTest::mousePress(&box, Qt::LeftButton, Qt::NoModifier, QPoint(5, 8));
  EXPECT_TRUE(box.Pressed());
  QTest::mouseRelease(&box, Qt::LeftButton, Qt::NoModifier, QPoint(300, 300));
  EXPECT_FALSE(box.Pressed());
  EXPECT_EQ(box.State(), cbUnchecked);

  // The space bar: pressed while held, toggled when let go.
  QTest::keyPress(&box, Qt::Key_Space);
  EXPECT_TRUE(box.Pressed());
  EXPECT_EQ(box.State(), cbUnchecked);
  QTest::keyRelease(&box, Qt::Key_Space);
  EXPECT_EQ(box.State(), cbChecked);
  // Any other key's release raises Click without a change.
  const int before = clicks.count();
  QTest::keyRelease(&box, Qt::Key_Tab);
  EXPECT_EQ(clicks.count(), before + 1);
  EXPECT_EQ(box.State(), cbChecked);
}

// Default geometry: a 97×17 control, the box picture at (0, 2) and the caption starting at x = 18.
TEST_F(ControlsTest, CheckBoxGeometry) {
  TBitmapCheckBox box;
  EXPECT_EQ(box.size(), QSize(97, 17));
  EXPECT_EQ(box.BoxPos(), QPoint(0, 2));
  EXPECT_EQ(box.CaptionRect().left(), 18);
  box.SetAlignment(taRightJustify);
  // Right-justified, the picture moves from x = 0 to x = 84, that is 97 - 13.
  EXPECT_EQ(box.BoxPos(), QPoint(84, 2));
  // Focus rectangles (right and bottom exclusive), by the first row that applies.
  auto r = [](int l, int t, int rr, int b) { return QRect(QPoint(l, t), QPoint(rr - 1, b - 1)); };
  // Each case pairs a control size with a text size: text wider than the room ends the rectangle
  // at the control's width (97 or 60), and a control only 12 high gives the whole height 0..12.
  EXPECT_EQ(TBitmapCheckBox::FocusRect(taLeftJustify, 97, 17, 50, 13), r(17, 1, 69, 15));
  EXPECT_EQ(TBitmapCheckBox::FocusRect(taLeftJustify, 97, 12, 50, 13), r(17, 0, 69, 12));
  EXPECT_EQ(TBitmapCheckBox::FocusRect(taLeftJustify, 97, 12, 70, 13), r(17, 0, 97, 12));
  EXPECT_EQ(TBitmapCheckBox::FocusRect(taLeftJustify, 60, 40, 70, 13), r(17, 14, 60, 27));
  EXPECT_EQ(TBitmapCheckBox::FocusRect(taRightJustify, 97, 17, 50, 13), r(0, 1, 54, 15));
  EXPECT_EQ(TBitmapCheckBox::FocusRect(taRightJustify, 97, 40, 90, 13), r(0, 14, 80, 27));
}

TEST_F(ControlsTest, CheckBoxPictures) {
  // Resource returns the named built-in picture as a QImage; the probes check size, a few opaque
  // colours and some transparent pixels, so any change in how the pictures load or keep their
  // transparency shows up here.
  const QImage flag = TBitmapCheckBox::Resource("CB_FLAG");
  ASSERT_EQ(flag.size(), QSize(7, 7));
  EXPECT_EQ(flag.pixelColor(6, 0), QColor(33, 162, 33));
  EXPECT_EQ(flag.pixelColor(2, 6), QColor(33, 162, 33));
  // Alpha 0: the flag's background is transparent, not filled.
  EXPECT_EQ(flag.pixelColor(0, 0).alpha(), 0);
  EXPECT_EQ(flag.pixelColor(2, 3).alpha(), 0);
  const QImage ring = TBitmapCheckBox::Resource("CB_BORDER");
  ASSERT_EQ(ring.size(), QSize(11, 11));
  // The ring's centre is transparent, so whatever lies beneath it shows through.
  EXPECT_EQ(ring.pixelColor(5, 5).alpha(), 0);
  EXPECT_EQ(ring.pixelColor(0, 0), QColor(255, 243, 206));
  EXPECT_EQ(ring.pixelColor(10, 10), QColor(255, 178, 49));
  EXPECT_EQ(TBitmapCheckBox::Resource("CB_UNPRESS").pixelColor(10, 10), QColor(255, 255, 255));
  EXPECT_EQ(TBitmapCheckBox::Resource("CB_DISGRAYED").pixelColor(3, 3), QColor(206, 203, 189));
}

// ---- Filtered edit

// Types ch into the edit and tells whether it got through.
bool Type(TOrvikEdit& edit, QChar ch) {
  // The text before the key, compared afterwards; a refused key leaves it unchanged, and so would
  // an accepted key that gave the same text.
  const QString before = edit.text();
  // Character 8 stands for Backspace, which has to be sent as a key code rather than as a
  // character.
  if (ch == QChar(8)) {
    QTest::keyClick(&edit, Qt::Key_Backspace);
  } else {
    // toLatin1 limits this helper to Latin-1 characters, which covers the digits, comma, minus and
    // letters typed here.
    QTest::keyClick(&edit, ch.toLatin1());
  }
  return edit.text() != before;
}

TEST_F(ControlsTest, NumberModeTakesDigitsOnly) {
  TOrvikEdit edit;
  edit.SetEditMode(teNumber);
  // AcceptsKey asks the filter directly, without typing, so none of these can be refused merely
  // because of what the text already holds.
  for (QChar c : {QChar('a'), QChar('-'), QChar(','), QChar('.'), QChar(' ')}) {
    EXPECT_FALSE(edit.AcceptsKey(c)) << c.toLatin1();
  }
  EXPECT_TRUE(Type(edit, '0'));
  EXPECT_TRUE(Type(edit, '0'));
  EXPECT_TRUE(Type(edit, '7'));
  EXPECT_FALSE(Type(edit, 'x'));
  // Leading zeros stay while typing; they go only when the text is formatted on exit.
  EXPECT_EQ(edit.text(), "007");
  // ExitFormat is static and takes a mode and a text: in number mode "007" becomes "7" and an
  // empty text becomes "0".
  EXPECT_EQ(TRCustomEdit::ExitFormat(teNumber, "007"), "7");
  EXPECT_EQ(TRCustomEdit::ExitFormat(teNumber, ""), "0");
  EXPECT_TRUE(Type(edit, QChar(8)));
  // Backspace passes the digit filter and removes the last character, turning "007" into "00".
  EXPECT_EQ(edit.text(), "00");
  EXPECT_FALSE(edit.AcceptsKey(QChar(13)));  // Enter is refused without TabOnEnter
}

TEST_F(ControlsTest, TheVetoSeesTheValueAKeyWouldGive) {
  TOrvikEdit edit;
  edit.SetEditMode(teNumber);
  // The veto is given the value the text would have after the key; here anything over 10 is
  // refused.
  edit.OnValueCondition = [](long double value, bool& accept) { accept = value <= 10; };
  edit.setText("1");
  // "1" followed by "1" would give 11, which the veto refuses, so the text stays "1"; "0" gives 10
  // and gets through.
  EXPECT_FALSE(Type(edit, '1'));
  EXPECT_EQ(edit.text(), "1");
  EXPECT_TRUE(Type(edit, '0'));
  EXPECT_EQ(edit.text(), "10");

  TOrvikEdit floats;
  floats.SetEditMode(teFloat);
  long double seen = -1;
  // The handler only records the value; leaving accept untouched lets the key through, as the next
  // check shows.
  floats.OnValueCondition = [&](long double value, bool&) { seen = value; };
  floats.setText("123");
  // With "12" of "123" selected, typing "4" replaces the selection, so the veto sees 43, not 1234
  // or 4123.
  floats.setSelection(0, 2);
  EXPECT_TRUE(Type(floats, '4'));
  EXPECT_EQ(static_cast<double>(seen), 43.0);
  EXPECT_EQ(floats.text(), "43");
}

TEST_F(ControlsTest, FloatAndCurrencyModes) {
  TOrvikEdit currency;
  currency.SetEditMode(teCurrency);
  // "1,25" with the cursor at its end already has two decimals, so a third digit is refused.
  currency.setText("1,25");
  currency.setCursorPosition(4);
  EXPECT_FALSE(Type(currency, '3'));
  struct Case {
    TEditMode mode;
    const char* text;
    const char* formatted;
  };
  // Exit formatting per mode: currency pads to two decimals and puts 0 before a bare comma, float
  // drops trailing zeros and a dangling comma and writes 0,000001 as "1E-6", text float cannot
  // read becomes "0", and text mode keeps the string, blanks included.
  for (const Case& c :
       {Case{teCurrency, "1,2", "1,20"}, Case{teCurrency, ",5", "0,50"},
        Case{teCurrency, "", "0,00"}, Case{teFloat, "1,50", "1,5"}, Case{teFloat, "0,", "0"},
        Case{teFloat, "", "0"}, Case{teFloat, "0,000001", "1E-6"}, Case{teFloat, "abc", "0"},
        Case{teText, " as is ", " as is "}}) {
    EXPECT_EQ(TRCustomEdit::ExitFormat(c.mode, QString::fromUtf8(c.text)),
              QString::fromUtf8(c.formatted))
        << c.text;
  }
  TOrvikEdit floats;
  floats.SetEditMode(teFloat);
  // In float mode a lone comma is accepted as the start of a number, but a second comma, a minus
  // sign or an exponent letter is refused.
  EXPECT_TRUE(Type(floats, ','));
  EXPECT_EQ(floats.text(), ",");
  EXPECT_FALSE(Type(floats, ','));
  EXPECT_FALSE(Type(floats, '-'));
  EXPECT_FALSE(Type(floats, 'e'));
}

TEST_F(ControlsTest, AlignmentFollowsTheModeAndEnterMayMoveOn) {
  TOrvikEdit edit;
  // Alignment follows the mode: number mode right-justifies both the control's own Alignment and
  // Qt's alignment flags, and text mode goes back to left.
  EXPECT_EQ(edit.Alignment(), taLeftJustify);
  edit.SetEditMode(teNumber);
  EXPECT_EQ(edit.Alignment(), taRightJustify);
  EXPECT_TRUE(edit.alignment() & Qt::AlignRight);
  edit.SetEditMode(teText);
  EXPECT_EQ(edit.Alignment(), taLeftJustify);

  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* first = new TOrvikEdit(&window);
  auto* second = new QLineEdit(&window);
  layout->addWidget(first);
  layout->addWidget(second);
  first->SetEditMode(teNumber);
  // With TabOnEnter, Return moves the focus on to the next widget and leaves the text as typed.
  first->SetTabOnEnter(true);
  window.show();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  first->setFocus();
  first->setText("12");
  QTest::keyClick(first, Qt::Key_Return);
  EXPECT_TRUE(second->hasFocus());
  EXPECT_EQ(first->text(), "12");
}

// ---- Base form

TEST_F(ControlsTest, CtrlDelIsTakenByTheFormAndDoesNothing) {
  TZelkBaseForm form;
  auto* layout = new QVBoxLayout(&form);
  auto* edit = new QLineEdit("hello world", &form);
  auto* frame = new QWidget(&form);
  auto* list = new QLineEdit(frame);
  layout->addWidget(edit);
  layout->addWidget(frame);
  int deleted = 0;
  auto* del = new QAction(frame);
  // The frame claims Ctrl+Del for itself and its children; the form must still take the key so
  // that the action never fires from the keyboard.
  del->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Delete));
  del->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  QObject::connect(del, &QAction::triggered, [&] { ++deleted; });
  frame->addAction(del);
  auto* button = new QToolButton(frame);
  button->setDefaultAction(del);
  form.show();
  QApplication::setActiveWindow(&form);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));

  edit->setFocus();
  edit->setCursorPosition(0);
  // In a QLineEdit Ctrl+Del deletes to the end of the word; the form takes the key first, so the
  // text stays whole.
  QTest::keyClick(edit, Qt::Key_Delete, Qt::ControlModifier);
  EXPECT_EQ(edit->text(), "hello world");
  QTest::keyClick(edit, Qt::Key_Delete);  // a plain Delete still works
  // A plain Delete removes the "h" at the cursor.
  EXPECT_EQ(edit->text(), "ello world");

  list->setFocus();
  // The list lies inside the frame, so the frame's shortcut would match here; the count staying 0
  // shows the form took the key first.
  QTest::keyClick(list, Qt::Key_Delete, Qt::ControlModifier);
  EXPECT_EQ(deleted, 0);
  // The action itself still works when it is triggered some other way.
  QTest::mouseClick(button, Qt::LeftButton);  // the frame's own button still works
  EXPECT_EQ(deleted, 1);
}

}  // namespace
}  // namespace zelk::test
