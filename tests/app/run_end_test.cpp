// What the window shows when a run cannot start or ends without the meter's end: the rows of the
// log, the boxes and the bar, tried as a technician meets them: a port whose device is not there,
// a port setting past the list, the erase run from the command box.

#include <QLineEdit>

#include "app/window_fixture.h"
#include "controls/banded_progress_bar.h"
#include "worker/protocol.h"

namespace qr::test {
namespace {

using namespace std::chrono_literals;

std::string Section(size_t payload, char tag) { return SectionFile(Pattern(payload, 5), tag); }
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class RunEndTest : public WindowTest {
 protected:
  // The window on its real port with `settings` as its settings file, firmware chosen.
  void OpenWithSettings(const std::string& settings) {
    dir.Write("Lib/QR7430.ini", settings);
    OpenWindowOn(nullptr);
    dialogs.openAnswers.push_back({QString::fromStdString(dir.Write("font.bin", Section(100, 'F')))});
    Click(IDC_CHOOSE);
    ASSERT_TRUE(dlg->FileChosen());
  }
  std::string missing = dir.File("dev/ttyUSB9");
};

// A [DEVICES] line that names no device: the box at start says that plugging the adapter in is
// enough, and Update ends the run at once with its own cause, on one row of the log.
TEST_F(RunEndTest, APortWhoseDeviceIsNotThereIsNamedAsSuch) {
  OpenWithSettings("[PLANT]\nXTLO=4\n[DEVICES]\ncom1=" + missing + "\n");
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].text, "Can't open port!\n" + missing +
                                       ": no such device\nPlug the adapter in: the window opens the port when it comes.");
  Click(IDC_UPDATE);
  ASSERT_TRUE(ServeUntil([&] { return Button(IDC_UPDATE)->text() == "&Update"; }));
  EXPECT_EQ(Log().back(), "Cause: no such device") << testing::PrintToString(Log());
  ASSERT_FALSE(dlg->Notes().empty());
  EXPECT_EQ(dlg->Notes().back(),
            "Cause: no such device (no_such_device). " + missing + ": no such device: check the cable and the port");
  // The worker's box of the run, and no second one.
  ASSERT_EQ(dialogs.boxes.size(), 2u);
  EXPECT_TRUE(Contains(dialogs.boxes[1].text, "Can't open port!")) << dialogs.boxes[1].text;
  EXPECT_EQ(app.g_bUpdating, 0u);
  EXPECT_EQ(Control<CBandedProgressBar>(IDC_PROGRESS)->Pos(), 0);
}

// A port setting past the list leaves the list without a choice: Update says why and starts no
// run, as for a missing crystal.
TEST_F(RunEndTest, APortSettingPastTheListIsRefusedByUpdate) {
  OpenWithSettings("[COM]\nportno=9\n[PLANT]\nXTLO=4\n");
  EXPECT_EQ(Combo(IDC_PORT)->currentIndex(), -1);
  dialogs.boxes.clear();
  const size_t rows = Log().size();
  Click(IDC_UPDATE);
  ExpectRefusedWith("No port is chosen.\nChoose the meter's port (com1 to com6), then start again.");
  EXPECT_EQ(Log().size(), rows) << "no run began";
}

// The erase run from the command box is a run like an update's: Cancel in place of Update, the
// inputs fixed, and Cancel ends it as it ends an update.
TEST_F(RunEndTest, TheEraseRunFromTheCommandBoxShowsCancel) {
  OpenWindow();
  Combo(IDC_CRYSTAL)->setCurrentIndex(4);
  Control<QLineEdit>(IDC_COMMANDTEXT)->setText(QStringLiteral("initflash"));
  dlg->OnCommandButton();
  EXPECT_EQ(Button(IDC_UPDATE)->text(), "&Cancel");
  EXPECT_EQ(app.g_bUpdating, 1u);
  for (int id : {IDC_PORT, IDC_BAUD, IDC_PARITY, IDC_CRYSTAL, IDC_CHOOSE}) EXPECT_FALSE(Control<QWidget>(id)->isEnabled());
  ASSERT_TRUE(ServeUntil([&] { return LastOpen() == "open 1 115200,N,8,1" && !Log().empty() && Log().back() == "----Erase Flash:"; }));
  Click(IDC_UPDATE);
  EXPECT_EQ(Button(IDC_UPDATE)->text(), "&Update");
  EXPECT_EQ(app.g_bUpdating, 0u);
  EXPECT_EQ(Log().back(), "Stop updating!!!");
  EXPECT_TRUE(dialogs.boxes.empty());
  for (int id : {IDC_PORT, IDC_BAUD, IDC_PARITY, IDC_CRYSTAL, IDC_CHOOSE}) EXPECT_TRUE(Control<QWidget>(id)->isEnabled());
}

// Without a crystal the erase run does not start, and Update is not left waiting for a Cancel.
TEST_F(RunEndTest, TheEraseRunWithoutACrystalIsRefusedAndLeavesUpdateFree) {
  dir.Write("Lib/QR7430.ini", "[PLANT]\nXTLO=9\n");
  OpenWindow();
  ASSERT_EQ(Combo(IDC_CRYSTAL)->currentIndex(), -1);
  Control<QLineEdit>(IDC_COMMANDTEXT)->setText(QStringLiteral("initflash"));
  dlg->OnCommandButton();
  ExpectRefusedWith(kNoCrystalText);
  ServeUntil([] { return false; }, 100ms);
  EXPECT_EQ(app.g_bUpdating, 0u);
  EXPECT_EQ(dialogs.boxes.size(), 1u);
}

}  // namespace
}  // namespace qr::test
