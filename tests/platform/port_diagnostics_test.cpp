// What the system says about serial devices: the USB identity behind one, the ModemManager note,
// and which ttys are serial hardware, on sysfs, /proc and udev trees laid in a temporary folder
// around a real pseudo-terminal (no machine of the tests has a USB cable plugged in).

#include "platform/port_diagnostics.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>

#include "support/pty_pair.h"
#include "support/temp_dir.h"

namespace qr {
namespace {

namespace fs = std::filesystem;

std::string DeviceNumberOf(const std::string& device) {
  struct stat st {};
  stat(device.c_str(), &st);
  return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

// A system whose one USB-serial adapter (1a86:7523) is the pseudo-terminal's slave.
class FakeSystem : public testing::Test {
 protected:
  FakeSystem() {
    view = {dir.File("dev"), dir.File("sys"), dir.File("proc"), dir.File("udev")};
    const std::string usb = "sys/devices/pci0000:00/usb1/1-1/";
    dir.Write(usb + "idVendor", "1a86\n");
    dir.Write(usb + "idProduct", "7523\n");
    dir.Write(usb + "manufacturer", "QinHeng Electronics\n");
    dir.Write(usb + "product", "USB Serial\n");
    const std::string port = dir.File(usb + "1-1:1.0/ttyUSB0");
    tty = port + "/tty/ttyUSB0";
    fs::create_directories(tty);
    fs::create_directory_symlink(port, tty + "/device");
    fs::create_directories(dir.File("proc"));
    fs::create_directories(dir.File("sys/dev/char"));
  }
  void PlugIn() { fs::create_directory_symlink(tty, dir.File("sys/dev/char/" + DeviceNumberOf(pty.SlavePath()))); }

  test::TempDir dir;
  test::PtyPair pty;
  SystemView view;
  std::string tty;
};

TEST_F(FakeSystem, TheUsbIdentityIsFoundAboveTheTtysDevice) {
  EXPECT_FALSE(UsbIdentityOf(pty.SlavePath(), view));
  PlugIn();
  std::optional<UsbIdentity> usb = UsbIdentityOf(pty.SlavePath(), view);
  ASSERT_TRUE(usb);
  EXPECT_EQ(usb->vendorId, "1a86");
  EXPECT_EQ(usb->productId, "7523");
  EXPECT_EQ(usb->manufacturer, "QinHeng Electronics");
  EXPECT_EQ(usb->product, "USB Serial");
}

struct ModemManagerCase {
  const char* name;
  bool usb;
  bool running;
  bool ignored;  // udev marks the device for ModemManager to leave alone
  bool noted;
};

void PrintTo(const ModemManagerCase& c, std::ostream* os) { *os << c.name; }

class ModemManager : public FakeSystem, public testing::WithParamInterface<ModemManagerCase> {};

TEST_P(ModemManager, IsNotedOnlyWhenItRunsAndMayTakeTheUsbDeviceForAModem) {
  const ModemManagerCase& c = GetParam();
  if (c.usb) PlugIn();
  dir.Write("proc/612/comm", c.running ? "ModemManager\n" : "NetworkManager\n");
  dir.Write("udev/c" + DeviceNumberOf(pty.SlavePath()), c.ignored ? "E:ID_MM_DEVICE_IGNORE=1\n" : "E:ID_BUS=usb\n");
  const std::string note = ModemManagerNote(pty.SlavePath(), view);
  EXPECT_EQ(!note.empty(), c.noted) << note;
  if (c.noted) {
    EXPECT_NE(note.find("ATTRS{idVendor}==\"1a86\", ATTRS{idProduct}==\"7523\", ENV{ID_MM_DEVICE_IGNORE}=\"1\""),
              std::string::npos)
        << note;
    EXPECT_NE(note.find("udevadm control --reload"), std::string::npos) << note;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ModemManager,
                         testing::Values(ModemManagerCase{"RunningAndUsb", true, true, false, true},
                                         ModemManagerCase{"NotRunning", true, false, false, false},
                                         ModemManagerCase{"IgnoredByUdevRule", true, true, true, false},
                                         ModemManagerCase{"NoUsbDevice", false, true, false, false}),
                         [](const testing::TestParamInfo<ModemManagerCase>& info) { return std::string(info.param.name); });

TEST_F(FakeSystem, ListsSerialHardwareAndMappedDevicesWithThePortsThatMapToThem) {
  auto ttyClass = [&](const std::string& name, const char* device, const char* type) {
    const std::string folder = dir.File("sys/class/tty/" + name);
    fs::create_directories(folder);
    if (device) fs::create_directory_symlink(dir.File(device), folder + "/device");
    if (type) dir.Write("sys/class/tty/" + name + "/type", type);
  };
  fs::create_directories(dir.File("sys/devices/platform/serial8250"));
  ttyClass("ttyUSB0", "sys/devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0", nullptr);
  ttyClass("ttyS0", "sys/devices/platform/serial8250", "4\n");
  ttyClass("ttyS1", "sys/devices/platform/serial8250", "0\n");  // a slot with no UART behind it
  ttyClass("tty5", nullptr, nullptr);                             // a virtual console
  const std::string settings =
      dir.Write("QR7430.ini", "[DEVICES]\ncom3=" + view.dev + "/ttyUSB0\ncom1=" + pty.SlavePath() + "\nCOM03=x\n");

  std::vector<SerialDevice> devices = ListSerialDevices(settings, view);
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].path, view.dev + "/ttyS0");
  EXPECT_TRUE(devices[0].ports.empty());
  // [DEVICES] maps port 1 elsewhere: ttyUSB0 is port 3 only. A key with a leading zero maps nothing.
  EXPECT_EQ(devices[1].path, view.dev + "/ttyUSB0");
  EXPECT_EQ(devices[1].ports, std::vector<uint32_t>{3});
  EXPECT_EQ(devices[2].path, pty.SlavePath());
  EXPECT_EQ(devices[2].ports, std::vector<uint32_t>{1});
}

TEST(DeviceStatus, SaysWhatKeepsADeviceFromOpening) {
  test::PtyPair pty;
  test::TempDir dir;
  EXPECT_EQ(DeviceStatus(pty.SlavePath()), "ok");
  EXPECT_EQ(DeviceStatus(dir.File("ttyUSB9")), "no such device");
  EXPECT_EQ(DeviceStatus(dir.Write("plain", "")), "not a serial device");
}

}  // namespace
}  // namespace qr
