// The port list follows the cables: a device that comes or goes while the window is open, through
// a real inotify watch on a folder standing in for /dev, where [DEVICES] maps com1 to a link that
// the test makes to a pseudo-terminal and removes, as udev makes and removes /dev/serial links.

#include <filesystem>

#include "app/window_fixture.h"
#include "platform/device_watch.h"
#include "support/pty_pair.h"

namespace qr::test {
namespace {

namespace fs = std::filesystem;

std::string Section(size_t payload, char tag) { return SectionFile(Pattern(payload, 5), tag); }

class PortWatchTest : public WindowTest {
 protected:
  PortWatchTest() {
    fs::create_directory(dir.File("dev"));
    dir.Write("Lib/QR7430.ini", "[DEVICES]\ncom1=" + device + "\n");
  }
  // The window goes before the pseudo-terminal: its close would otherwise hang the open line up
  // and have the worker show a box while the test's parts are gone.
  ~PortWatchTest() override { dlg.reset(); }
  // The window on its real port, watching the test's folder in place of /dev.
  void OpenWatchingWindow(std::unique_ptr<ISerialPort> port = nullptr) {
    OpenWindowOn(std::move(port));
    dlg->WatchDevices(std::make_unique<InotifyDeviceWatch>(dir.File("dev")));
  }
  std::string Tooltip() const { return Combo(IDC_PORT)->toolTip().toStdString(); }
  // The log as one text: long lines are cut into pieces.
  std::string LogText() const {
    std::string text;
    for (const std::string& line : Log()) text += line;
    return text;
  }
  void PlugIn() { fs::create_symlink(pty.SlavePath(), device); }

  PtyPair pty;
  std::string device = dir.File("dev/ttyUSB0");
  std::string present = "com1: " + device + " -> " + pty.SlavePath() + " (present)";
  std::string pluggedLine = "com1: " + device + " -> " + pty.SlavePath() + " was plugged in; opening the port.";
  bool sawChange = false;  // a box's look at the port list saw the device come
};

TEST_F(PortWatchTest, ThePortOpensWhenItsCableIsPluggedInAfterItsOpenFailed) {
  OpenWatchingWindow();
  EXPECT_FALSE(dlg->PortOpen());
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_NE(dialogs.boxes[0].text.find("Can't open port!"), std::string::npos);
  PlugIn();
  ASSERT_TRUE(ServeUntil([&] { return Tooltip().find(present) != std::string::npos; })) << Tooltip();
  ASSERT_TRUE(ServeUntil([&] { return dlg->PortOpen(); }));
  // One row that fits the log; the device is named in the whole note.
  EXPECT_EQ(Log().back(), "com1 plugged in: opening the port.");
  ASSERT_FALSE(dlg->Notes().empty());
  EXPECT_EQ(dlg->Notes().back(), pluggedLine);
  EXPECT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dlg->PortReports(), 2u);
  // Pulled: the list says so (the pseudo-terminal stays, so the open line is not lost).
  fs::remove(device);
  ASSERT_TRUE(ServeUntil([&] { return Tooltip().find("com1: " + device + " (not present)") != std::string::npos; }))
      << Tooltip();
  EXPECT_TRUE(dlg->PortOpen());
}

TEST_F(PortWatchTest, TheCablePluggedInWhileTheBoxSaysThePortWouldNotOpenOpensItOnceTheBoxIsClosed) {
  OpenWatchingWindow();
  dialogs.onBox = [this](const Box&) {
    if (fs::is_symlink(device)) return;  // plugged in at the first box
    PlugIn();
    sawChange = ServeUntil([&] { return Tooltip().find(present) != std::string::npos; });
  };
  dialogs.boxes.clear();
  // The port is asked for again and will not open: the technician plugs the cable in while the
  // worker waits on its box.
  dlg->RequestPortOpen();
  ASSERT_TRUE(ServeUntil([&] { return dlg->PortOpen(); }));
  EXPECT_TRUE(sawChange);
  // One row that fits the log; the device is named in the whole note.
  EXPECT_EQ(Log().back(), "com1 plugged in: opening the port.");
  ASSERT_FALSE(dlg->Notes().empty());
  EXPECT_EQ(dlg->Notes().back(), pluggedLine);
  EXPECT_EQ(dialogs.boxes.size(), 1u);
}

TEST_F(PortWatchTest, TheListFollowsEveryPortButOnlyTheChosenPortsDeviceOpens) {
  dir.Write("Lib/QR7430.ini", "[DEVICES]\ncom1=" + device + "\ncom2=" + dir.File("dev/ttyUSB1") + "\n");
  OpenWatchingWindow();
  const unsigned reports = dlg->PortReports();
  fs::create_symlink(pty.SlavePath(), dir.File("dev/ttyUSB1"));
  const std::string second = "com2: " + dir.File("dev/ttyUSB1") + " -> " + pty.SlavePath() + " (present)";
  ASSERT_TRUE(ServeUntil([&] { return Tooltip().find(second) != std::string::npos; })) << Tooltip();
  EXPECT_NE(Tooltip().find("com1: " + device + " (not present)"), std::string::npos);
  ServeUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(dlg->PortReports(), reports);
  EXPECT_EQ(LogText().find("plugged in"), std::string::npos);
}

TEST_F(PortWatchTest, AnOpenPortIsLeftAsItIs) {
  PlugIn();
  OpenWatchingWindow();
  ASSERT_TRUE(dlg->PortOpen());
  // Pulled and put back while the line stays open: nothing to do.
  fs::remove(device);
  ASSERT_TRUE(ServeUntil([&] { return Tooltip().find("(not present)") != std::string::npos; }));
  PlugIn();
  ASSERT_TRUE(ServeUntil([&] { return Tooltip().find(present) != std::string::npos; }));
  ServeUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(dlg->PortReports(), 1u);
  EXPECT_EQ(LogText().find("plugged in"), std::string::npos);
}

TEST_F(PortWatchTest, APortClosedByItsButtonIsNotOpenedByItsCable) {
  OpenWatchingWindow();
  // The port button's first press opens (and fails again), the next closes: the user's own
  // choice, which a cable plugged in does not undo.
  dlg->OnPortButton();
  ASSERT_TRUE(ServeUntil([&] { return dlg->PortReports() == 2u; }));
  dlg->OnPortButton();
  PlugIn();
  ASSERT_TRUE(ServeUntil([&] { return Tooltip().find(present) != std::string::npos; }));
  ServeUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(dlg->PortReports(), 2u);
  EXPECT_FALSE(dlg->PortOpen());
  EXPECT_EQ(LogText().find("plugged in"), std::string::npos);
}

TEST_F(PortWatchTest, NoPortOpensDuringARun) {
  // No line at start; the line is back by the time Update has the worker reopen it at the boot
  // rate, and the device comes during the run (the window last heard of a failed open).
  auto port = std::make_unique<ScriptedPort>(ScriptedPort::Line::Instant, [this](const std::string& event) {
    std::lock_guard lock(portMutex);
    portEvents.push_back(event);
  });
  ScriptedPort* line = port.get();
  port->FailOpen(1);
  OpenWatchingWindow(std::move(port));
  dlg->ChooseFirmwarePaths({dir.Write("font.bin", Section(100, 'F'))});
  ASSERT_TRUE(ServeUntil([&] { return dlg->FileChosen(); }));
  line->AllowOpen(1);
  Click(IDC_UPDATE);
  ASSERT_TRUE(ServeUntil([&] { return PortOpens() >= 1; }));
  ASSERT_EQ(app.g_bUpdating, 1u);
  const size_t opens = PortOpens();
  PlugIn();
  ASSERT_TRUE(ServeUntil([&] { return Tooltip().find(present) != std::string::npos; })) << Tooltip();
  ServeUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(PortOpens(), opens) << "a port request during the run";
  EXPECT_EQ(LogText().find("plugged in"), std::string::npos);
  EXPECT_EQ(Button(IDC_UPDATE)->text(), "&Cancel");
}

}  // namespace
}  // namespace qr::test
