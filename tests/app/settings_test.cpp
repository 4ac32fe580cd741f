// The window's settings: read at start, one key written per change, the port reopened on a change
// of port, rate or parity.

#include <fstream>

#include "app/window_fixture.h"
#include "platform/profile.h"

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

}  // namespace
}  // namespace qr::test
