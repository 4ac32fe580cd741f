// The window's settings: read at start, one key written per change, the port reopened on a change
// of port, rate or parity; where they are for an installed program; the port list's tooltip.

#include <sys/stat.h>

#include <QHelpEvent>
#include <filesystem>
#include <fstream>

#include "app/window_fixture.h"
#include "frontend/log_text.h"
#include "platform/profile.h"
#include "platform/program_folders.h"
#include "support/pty_pair.h"

namespace qr::test {
namespace {

TEST_F(WindowTest, WithoutASettingsFileTheDefaultsAreShownAndNothingIsWritten) {
  OpenWindow();
  EXPECT_EQ(Combo(IDC_PORT)->currentText(), "com1");
  EXPECT_EQ(Combo(IDC_BAUD)->currentText(), "115200");
  EXPECT_EQ(Combo(IDC_PARITY)->currentText(), "None");
  EXPECT_EQ(Combo(IDC_CRYSTAL)->currentText(), "4M");
  EXPECT_EQ(Combo(IDC_CHIPTYPE)->currentText(), "SPI_FLASH");
  EXPECT_EQ(LastOpen(), "open 1 115200,N,8,1");
  EXPECT_EQ(dlg->CrystalText(), "4M");
  EXPECT_FALSE(std::ifstream(dir.File("Lib/QR7430.ini")).good());
}

TEST_F(WindowTest, StoredSelectionsAreShownAndAskedFor) {
  dir.Write("Lib/QR7430.ini", "[COM]\nportno=2\nbaudrate=4\nparity=1\n[PLANT]\nXTLO=3\n");
  OpenWindow();
  EXPECT_EQ(Combo(IDC_PORT)->currentText(), "com3");
  EXPECT_EQ(Combo(IDC_CRYSTAL)->currentText(), "16M");
  EXPECT_EQ(dlg->CrystalText(), "16M");
  EXPECT_EQ(LastOpen(), "open 3 9600,E,8,1");
}

TEST_F(WindowTest, AStoredPortPastTheListLeavesTheComboEmptyAndAsksForPortZero) {
  dir.Write("Lib/QR7430.ini", "[COM]\nportno=9\n");
  OpenWindow();
  EXPECT_EQ(Combo(IDC_PORT)->currentIndex(), -1);
  EXPECT_EQ(LastOpen(), "open 0 115200,N,8,1");
}

struct SelectionCase {
  const char* name;
  int combo;
  int index;
  const char* key;
  const char* reopen;  // the port request that follows, or nullptr for none
};

void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }

class SelectionChange : public WindowTest, public testing::WithParamInterface<SelectionCase> {};

// A change writes its key and nothing else: every other line of the file stays byte for byte.
TEST_P(SelectionChange, WritesItsKeyKeepsEveryOtherLineAndReopensThePortWhenItIsALineSetting) {
  const std::string before = "; the technician's notes\r\n[COM]\r\nportno=0\r\n\r\n[DEVICES]\r\ncom1=/dev/ttyUSB0\r\n";
  dir.Write("Lib/QR7430.ini", before);
  OpenWindow();
  const size_t opens = PortOpens();
  const SelectionCase& c = GetParam();
  QComboBox* combo = Combo(c.combo);
  combo->setCurrentIndex(c.index);
  emit combo->activated(c.index);
  const std::string file = dir.File("Lib/QR7430.ini");
  const std::string section = c.combo == IDC_CRYSTAL ? "PLANT" : "COM";
  EXPECT_EQ(GetPrivateProfileInt(section, c.key, -1, file), c.index);
  std::string after = ReadFile(file);
  if (c.combo == IDC_PORT) {
    EXPECT_EQ(after, "; the technician's notes\r\n[COM]\r\nportno=2\r\n\r\n[DEVICES]\r\ncom1=/dev/ttyUSB0\r\n");
  } else {
    // The new key's line is the only change (with its section's, which the file lacked).
    const std::string line = (section == "PLANT" ? "[PLANT]\r\n" : "") + std::string(c.key) + "=" +
                             std::to_string(c.index) + "\r\n";
    const size_t at = after.find(line);
    ASSERT_NE(at, std::string::npos) << after;
    EXPECT_EQ(after.erase(at, line.size()), before);
  }
  if (c.reopen) {
    ASSERT_TRUE(ServeUntil([&] { return PortOpens() == opens + 1; }));
    EXPECT_EQ(LastOpen(), c.reopen);
  } else {
    ServeUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(PortOpens(), opens);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Combos, SelectionChange,
    testing::Values(SelectionCase{"Port3", IDC_PORT, 2, "portno", "open 3 115200,N,8,1"},
                    SelectionCase{"Rate9600", IDC_BAUD, 4, "baudrate", "open 1 9600,N,8,1"},
                    SelectionCase{"ParityOdd", IDC_PARITY, 2, "parity", "open 1 115200,O,8,1"},
                    SelectionCase{"Crystal27M", IDC_CRYSTAL, 4, "XTLO", nullptr}),
    [](const testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.name); });

// Firmware chosen in a folder whose name holds line breaks: the folder is not kept, and no line of
// its name becomes a port of the settings file.
TEST_F(WindowTest, AFolderNameWithLineBreaksWritesNoLinesIntoTheSettings) {
  OpenWindow();
  const std::string font = dir.Write("evil\n[DEVICES]\ncom1=/dev/null\n[x/font.bin", SectionFile(Pattern(100, 5), 'F'));
  dialogs.openAnswers.push_back({QString::fromStdString(font)});
  Click(IDC_CHOOSE);
  ASSERT_TRUE(dlg->FileChosen());
  EXPECT_FALSE(std::ifstream(dir.File("Lib/QR7430.ini")).good());
  EXPECT_EQ(GetPrivateProfileString("DEVICES", "com1", "none", dir.File("Lib/QR7430.ini")), "none");
}

// A settings file made read-only stays that very file whatever is picked; the log says once that
// the changes are not kept.
TEST_F(WindowTest, AReadOnlySettingsFileIsLeftAloneAndSaidOnce) {
  const std::string file = dir.Write("Lib/QR7430.ini", "[COM]\nbaudrate=0\n");
  chmod(file.c_str(), 0444);
  struct stat before{};
  stat(file.c_str(), &before);
  OpenWindow();
  for (int index : {4, 3}) {
    Combo(IDC_BAUD)->setCurrentIndex(index);
    emit Combo(IDC_BAUD)->activated(index);
  }
  EXPECT_TRUE(ServeUntil([&] { return LastOpen() == "open 1 19200,N,8,1"; })) << "the change holds while the window is open";
  struct stat after{};
  stat(file.c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadFile(file), "[COM]\nbaudrate=0\n");
  const std::string said = "The settings file " + file + " is read-only: changes are not kept in it.";
  std::string log;
  for (const std::string& line : Log()) log += line;
  EXPECT_NE(log.find(said), std::string::npos) << log;
  EXPECT_EQ(log.find(said, log.find(said) + 1), std::string::npos) << "said once\n" << log;
}

// An installed program: its Lib folder cannot be written, so the settings are the user's own.
class InstalledWindowTest : public WindowTest {
 protected:
  InstalledWindowTest() {
    dir.Write("Lib/QR7430.ini", kShared);
    chmod(dir.File("Lib").c_str(), 0555);
    app.m_folders = FindProgramFolders(dir.Path(), "", {dir.File("config"), dir.File("data")});
  }
  ~InstalledWindowTest() override {
    dlg.reset();
    chmod(dir.File("Lib").c_str(), 0755);
  }
  std::string UserFile() const { return dir.File("config/qr7430/QR7430.ini"); }

  static constexpr char kShared[] = "; laid by the administrator\n[COM]\nportno=1\n[DEVICES]\ncom2=/dev/ttyS0\n";
};

TEST_F(InstalledWindowTest, TheFirstChangeWritesTheUsersFileAndNothingElse) {
  OpenWindow();
  EXPECT_EQ(Combo(IDC_PORT)->currentText(), "com2") << "the shared settings are read until the user has own";
  EXPECT_FALSE(std::ifstream(UserFile()).good());
  Combo(IDC_CRYSTAL)->setCurrentIndex(4);
  emit Combo(IDC_CRYSTAL)->activated(4);
  // The user's file starts as the shared one, so its port map carries over.
  EXPECT_EQ(ReadFile(UserFile()), std::string(kShared) + "[PLANT]\nXTLO=4\n");
  EXPECT_EQ(ReadFile(dir.File("Lib/QR7430.ini")), kShared);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.File("config")))
    names.push_back(entry.path().string());
  EXPECT_EQ(names, (std::vector<std::string>{dir.File("config/qr7430"), UserFile()}));
  EXPECT_EQ(std::filesystem::status(dir.File("config/qr7430")).permissions(), std::filesystem::perms::owner_all);
}

TEST_F(InstalledWindowTest, AUsersFileThatExistsWinsOverTheProgramFolders) {
  dir.Write("config/qr7430/QR7430.ini", "[COM]\nportno=3\n[PLANT]\nXTLO=2\n");
  OpenWindow();
  EXPECT_EQ(Combo(IDC_PORT)->currentText(), "com4");
  EXPECT_EQ(Combo(IDC_CRYSTAL)->currentText(), "13.5M");
  EXPECT_EQ(LastOpen(), "open 4 115200,N,8,1");
}

TEST_F(InstalledWindowTest, AskedForTheFoldersTheLogShowsThem) {
  OpenWindow();
  const size_t before = Log().size();
  dlg->LogFolders();
  // Each label on a row of its own; a path is cut at 40 bytes, as a chosen file's.
  std::vector<std::string> expected;
  for (const std::string& line : {std::string("Settings:"), UserFile(), std::string("Read until the first change:"),
                                  dir.File("Lib/QR7430.ini"), std::string("Loaders and layout:"),
                                  dir.File("data/qr7430/Lib"), std::string("  then:"), dir.File("Lib")})
    for (const std::string& row : CutLogText(line)) expected.push_back(row);
  const std::vector<std::string> log = Log();
  EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<long>(before), log.end()), expected);
}

TEST_F(WindowTest, ThePortListsTooltipNamesEachPortsDeviceAndWhetherItIsThere) {
  PtyPair pty;
  dir.Write("Lib/QR7430.ini", "[DEVICES]\ncom2=" + pty.SlavePath() + "\ncom3=/dev/qr7430-no-such-device\n");
  OpenWindow();
  QComboBox* ports = Combo(IDC_PORT);
  QHelpEvent hover(QEvent::ToolTip, QPoint(2, 2), ports->mapToGlobal(QPoint(2, 2)));
  QApplication::sendEvent(ports, &hover);
  const QStringList lines = ports->toolTip().split('\n');
  ASSERT_EQ(lines.size(), 6) << ports->toolTip().toStdString();
  EXPECT_EQ(lines[1].toStdString(), "com2: " + pty.SlavePath() + " (present)");
  EXPECT_EQ(lines[2].toStdString(), "com3: /dev/qr7430-no-such-device (not present)");
  EXPECT_TRUE(lines[3].startsWith("com4: /dev/ttyUSB3 ("));
  EXPECT_EQ(ports->count(), 6) << "the items stay the layout's";
}

}  // namespace
}  // namespace qr::test
