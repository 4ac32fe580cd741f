// What the system says about serial devices: the USB identity behind one, its stable names, the
// ModemManager and brltty notes, a udev rule for one adapter, and which ttys are serial hardware,
// on /dev, sysfs, /proc and udev trees laid in a temporary folder around a real pseudo-terminal
// (no machine of the tests has a USB cable plugged in).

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
    view = {dir.File("dev"), dir.File("sys"), dir.File("proc"), dir.File("udev"),
            {dir.File("etc/udev/rules.d"), dir.File("usr/lib/udev/rules.d")}};
    const std::string& usb = usbDevice;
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
    fs::create_directories(dir.File("etc/udev/rules.d"));
    fs::create_directories(dir.File("usr/lib/udev/rules.d"));
  }
  // The links udev makes in /dev/serial; a link to another device is no name of this one.
  void MakeStableNames() {
    fs::create_directories(dir.File("dev/serial/by-id"));
    fs::create_directories(dir.File("dev/serial/by-path"));
    fs::create_symlink(pty.SlavePath(), byId);
    fs::create_symlink(pty.SlavePath(), byPath);
    fs::create_symlink("/dev/null", dir.File("dev/serial/by-id/usb-other-if00-port0"));
  }
  void PlugIn() { fs::create_directory_symlink(tty, dir.File("sys/dev/char/" + DeviceNumberOf(pty.SlavePath()))); }

  test::TempDir dir;
  test::PtyPair pty;
  SystemView view;
  std::string tty;
  const std::string usbDevice = "sys/devices/pci0000:00/usb1/1-1/";
  std::string byId = dir.File("dev/serial/by-id/usb-1a86_USB_Serial_A1B2-if00-port0");
  std::string byPath = dir.File("dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0");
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
  EXPECT_EQ(usb->serial, "");  // as most CH340s
  EXPECT_EQ(usb->usbPort, "1-1");
  EXPECT_EQ(usb->interfaceNumber, "");  // one interface: nothing to tell apart
  dir.Write(usbDevice + "serial", "A1B2\n");
  EXPECT_EQ(UsbIdentityOf(pty.SlavePath(), view)->serial, "A1B2");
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

TEST_F(FakeSystem, StableNamesAreTheLinksToTheDeviceAndADiagnosisNamesBoth) {
  EXPECT_TRUE(StableNamesOf(pty.SlavePath(), view).byId.empty());
  MakeStableNames();
  const StableNames names = StableNamesOf(pty.SlavePath(), view);
  EXPECT_EQ(names.byId, std::vector<std::string>{byId});
  EXPECT_EQ(names.byPath, std::vector<std::string>{byPath});
  // The link's own names are the device's too.
  EXPECT_EQ(StableNamesOf(byId, view).byPath, std::vector<std::string>{byPath});

  EXPECT_EQ(NameWithTarget(byId), byId + " -> " + pty.SlavePath());
  EXPECT_EQ(NameWithTarget(pty.SlavePath()), pty.SlavePath());
  EXPECT_TRUE(SameDevice(byId, pty.SlavePath()));
  EXPECT_FALSE(SameDevice(byId, "/dev/null"));
  EXPECT_EQ(DeviceStatus(byId, view), "ok");
  const std::string settings = dir.Write("QR7430.ini", "[DEVICES]\ncom1=" + byId + "\ncom2=" + dir.File("gone") + "\n");
  fs::create_symlink(dir.File("no-such-tty"), dir.File("gone"));
  EXPECT_EQ(PortPresenceLines(2, settings),
            (std::vector<std::string>{"com1: " + byId + " -> " + pty.SlavePath() + " (present)",
                                      "com2: " + dir.File("gone") + " (not present)"}));
}

TEST_F(FakeSystem, ADeviceMappedThroughALinkIsOneEntryThatNeedsNoSuggestion) {
  MakeStableNames();
  const std::string settings =
      dir.Write("QR7430.ini", "[DEVICES]\ncom2=" + byId + "\ncom4=" + pty.SlavePath() + "\ncom7=/dev/null\n");
  std::vector<SerialDevice> devices = ListSerialDevices(settings, view);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].path, byId);
  EXPECT_EQ(devices[0].ports, (std::vector<uint32_t>{2, 4}));
  EXPECT_TRUE(devices[0].mappedByLink);
  EXPECT_FALSE(devices[1].mappedByLink);
  EXPECT_EQ(SuggestedPort(devices[0], devices), 2u);
  // A device no port maps to gets the lowest number no device has.
  EXPECT_EQ(SuggestedPort(SerialDevice{"/dev/ttyACM0", {}}, devices), 1u);
  devices.push_back({"/dev/ttyS0", {1, 3}});
  EXPECT_EQ(SuggestedPort(SerialDevice{"/dev/ttyACM0", {}}, devices), 5u);
}

struct DevicesLineCase {
  const char* name;
  const char* serial;  // nullptr: no USB device
  bool byId;
  bool byPath;
  const char* expected;  // "ID", "PATH" or ""
};

void PrintTo(const DevicesLineCase& c, std::ostream* os) { *os << c.name; }

class DevicesLine : public testing::TestWithParam<DevicesLineCase> {};

// Without a serial number, by-id names every adapter of its kind alike: only the socket tells them apart.
TEST_P(DevicesLine, NamesTheAdapterBySerialNumberElseBySocket) {
  const DevicesLineCase& c = GetParam();
  StableNames names;
  if (c.byId) names.byId = {"/dev/serial/by-id/usb-X-port0"};
  if (c.byPath) names.byPath = {"/dev/serial/by-path/pci-usb-0:2:1.0-port0"};
  std::optional<UsbIdentity> usb;
  if (c.serial) usb = UsbIdentity{"1a86", "7523", "", "", c.serial, "1-2", ""};
  const std::string expected = std::string(c.expected) == "ID"     ? "com3=" + names.byId.front()
                               : std::string(c.expected) == "PATH" ? "com3=" + names.byPath.front()
                                                                   : "";
  EXPECT_EQ(StableDevicesLine(3, names, usb), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, DevicesLine,
                         testing::Values(DevicesLineCase{"SerialNumber", "A1B2", true, true, "ID"},
                                         DevicesLineCase{"NoSerialNumber", "", true, true, "PATH"},
                                         DevicesLineCase{"NoUsbDevice", nullptr, true, true, "PATH"},
                                         DevicesLineCase{"OnlyById", "", true, false, "ID"},
                                         DevicesLineCase{"NoLinks", "A1B2", false, false, ""}),
                         [](const testing::TestParamInfo<DevicesLineCase>& info) {
                           return std::string(info.param.name);
                         });

struct BrlttyCase {
  const char* name;
  const char* packaged;  // 85-brltty.rules of the package; nullptr: none
  const char* masked;    // the same name in /etc: nullptr none, "null" a link to /dev/null, else its text
  const char* claimed;   // what the note names, or nullptr for no note
};

void PrintTo(const BrlttyCase& c, std::ostream* os) { *os << c.name; }

class Brltty : public FakeSystem, public testing::WithParamInterface<BrlttyCase> {};

TEST_P(Brltty, IsNotedWhenARuleInForceClaimsAUsbSerialAdapter) {
  const BrlttyCase& c = GetParam();
  if (c.packaged) dir.Write("usr/lib/udev/rules.d/85-brltty.rules", c.packaged);
  if (c.masked && std::string(c.masked) == "null")
    fs::create_symlink("/dev/null", dir.File("etc/udev/rules.d/85-brltty.rules"));
  else if (c.masked)
    dir.Write("etc/udev/rules.d/85-brltty.rules", c.masked);
  const std::string note = BrlttyNote(view);
  if (!c.claimed) {
    EXPECT_EQ(note, "");
    return;
  }
  EXPECT_NE(note.find(": " + std::string(c.claimed)), std::string::npos) << note;
  EXPECT_NE(note.find("sudo apt remove brltty"), std::string::npos) << note;
  // A packaged file is masked by a link in /etc; a file in /etc is the administrator's own.
  const std::string remedy = c.packaged ? "sudo ln -s /dev/null " + dir.File("etc/udev/rules.d/85-brltty.rules")
                                        : "take those lines out of " + dir.File("etc/udev/rules.d/85-brltty.rules");
  EXPECT_NE(note.find(remedy), std::string::npos) << note;
  EXPECT_NE(note.find("udevadm control --reload"), std::string::npos) << note;
}

constexpr char kCh340Rule[] = "# Device: 1A86:7523\nENV{PRODUCT}==\"1a86/7523/*\", ENV{BRLTTY_BRAILLE_DRIVER}=\"bm\"\n";

INSTANTIATE_TEST_SUITE_P(
    Table, Brltty,
    testing::Values(
        BrlttyCase{"NoBrltty", nullptr, nullptr, nullptr},
        BrlttyCase{"ClaimsCh340", kCh340Rule, nullptr, "CH340 (1a86:7523)"},
        BrlttyCase{"ClaimsBoth",
                   "ENV{PRODUCT}==\"1a86/7523/*\", GOTO=\"x\"\n"
                   "SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"10C4\", ATTRS{idProduct}==\"EA60\", GOTO=\"x\"\n",
                   nullptr, "CH340 (1a86:7523), CP210x (10c4:ea60)"},
        BrlttyCase{"CommentedOut", "# ENV{PRODUCT}==\"1a86/7523/*\", GOTO=\"x\"\n", nullptr, nullptr},
        BrlttyCase{"OtherDevicesOnly", "ENV{PRODUCT}==\"1a86/55d4/*\", GOTO=\"x\"\n", nullptr, nullptr},
        BrlttyCase{"MaskedByALinkToDevNull", kCh340Rule, "null", nullptr},
        BrlttyCase{"OverriddenInEtc", kCh340Rule, "# emptied by the administrator\n", nullptr},
        BrlttyCase{"OnlyInEtc", nullptr, kCh340Rule, "CH340 (1a86:7523)"}),
    [](const testing::TestParamInfo<BrlttyCase>& info) { return std::string(info.param.name); });

TEST_F(FakeSystem, AUdevRuleNamesTheAdapterBySerialNumberElseBySocket) {
  EXPECT_FALSE(UdevRuleFor(pty.SlavePath(), 1, view));  // no USB device behind it
  PlugIn();
  std::optional<std::string> rule = UdevRuleFor(pty.SlavePath(), 1, view);
  ASSERT_TRUE(rule);
  auto lastLine = [](const std::string& text) {
    const size_t end = text.size() - 1;
    return text.substr(text.rfind('\n', end - 1) + 1, end - text.rfind('\n', end - 1) - 1);
  };
  // No serial number: the socket.
  EXPECT_EQ(lastLine(*rule),
            "SUBSYSTEM==\"tty\", KERNELS==\"1-1\", ATTRS{idVendor}==\"1a86\", ATTRS{idProduct}==\"7523\", "
            "TAG+=\"uaccess\", ENV{ID_MM_DEVICE_IGNORE}=\"1\", SYMLINK+=\"qr7430-usb-1-1\"");
  EXPECT_NE(rule->find("com1=/dev/qr7430-usb-1-1"), std::string::npos) << *rule;
  EXPECT_NE(rule->find(dir.File("etc/udev/rules.d") + "/70-qr7430.rules"), std::string::npos) << *rule;
  // Every line but the rule is a comment: the output can be saved as the rules file as it is.
  for (size_t at = 0; at < rule->size() - lastLine(*rule).size() - 1; at = rule->find('\n', at) + 1)
    EXPECT_EQ((*rule)[at], '#') << *rule;

  dir.Write(usbDevice + "serial", "A1B2\n");
  rule = UdevRuleFor(pty.SlavePath(), 4, view);
  ASSERT_TRUE(rule);
  EXPECT_EQ(lastLine(*rule),
            "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"1a86\", ATTRS{idProduct}==\"7523\", ATTRS{serial}==\"A1B2\", "
            "TAG+=\"uaccess\", ENV{ID_MM_DEVICE_IGNORE}=\"1\", SYMLINK+=\"qr7430-A1B2\"");
  EXPECT_NE(rule->find("com4=/dev/qr7430-A1B2"), std::string::npos) << *rule;

  // A serial number udev would read as a pattern, or that would break the line, is no safe match.
  dir.Write(usbDevice + "serial", "A*\" x\n");
  rule = UdevRuleFor(pty.SlavePath(), 1, view);
  ASSERT_TRUE(rule);
  EXPECT_NE(lastLine(*rule).find("KERNELS==\"1-1\""), std::string::npos) << *rule;
  EXPECT_EQ(lastLine(*rule).find("A*"), std::string::npos) << *rule;

  // A dual adapter: both ttys share the serial number, and the interface tells them apart.
  dir.Write(usbDevice + "serial", "A1B2\n");
  dir.Write(usbDevice + "bNumInterfaces", " 2\n");
  dir.Write(usbDevice + "1-1:1.0/bInterfaceNumber", "00\n");
  EXPECT_EQ(UsbIdentityOf(pty.SlavePath(), view)->interfaceNumber, "00");
  rule = UdevRuleFor(pty.SlavePath(), 1, view);
  ASSERT_TRUE(rule);
  EXPECT_EQ(lastLine(*rule),
            "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"1a86\", ATTRS{idProduct}==\"7523\", ATTRS{serial}==\"A1B2\", "
            "ENV{ID_USB_INTERFACE_NUM}==\"00\", TAG+=\"uaccess\", ENV{ID_MM_DEVICE_IGNORE}=\"1\", "
            "SYMLINK+=\"qr7430-A1B2-if00\"");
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
