#pragma once
// Why a serial device can or cannot be opened, told so that the user can act on it: the machine's
// serial devices with the port numbers that map to them, their USB identity, whether this user can
// open them right now and, when not, why. The "Can't open port!" box and `qr7430-flash ports` say
// the same. Everything is found in /dev, /sys, /proc and udev's database without opening a device:
// an open raises the modem lines, which some devices take as a reset.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qr {

// Where the system shows its devices and processes; tests lay trees of their own.
struct SystemView {
  std::string dev = "/dev";
  std::string sys = "/sys";
  std::string proc = "/proc";
  std::string udevData = "/run/udev/data";
  // udev's rules folders, the one that overrides the others first: a file there masks the
  // packages' file of the same name.
  std::vector<std::string> udevRules = {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d",
                                        "/lib/udev/rules.d"};
};

struct UsbIdentity {
  std::string vendorId;      // "1a86"
  std::string productId;     // "7523"
  std::string manufacturer;  // as the device names itself; may be empty
  std::string product;
  std::string serial;      // the adapter's serial number; most CH340s have none
  std::string usbPort;     // the USB device's kernel name ("1-1.2"): the socket it is plugged into
  // The tty's USB interface ("00") when the device has several (a dual adapter, cdc_acm), else "".
  std::string interfaceNumber;
};

// The process that keeps another from using a device.
struct DeviceHolder {
  int pid = 0;
  std::string program;  // its command name, as ps shows it
};

// The detail of "Can't open port!" after an open of `device` failed with `error` (an errno value):
// "no permission (...)", "in use by PROGRAM (pid N)", "no such device", or the system's reason.
std::string OpenFailureReason(const std::string& device, int error, const SystemView& view = {});

// Whether this user can open `device` right now: "ok", "no permission (the user is not in group
// dialout: ...)", "in use by PROGRAM (pid N)", "no such device" or "not a serial device".
std::string DeviceStatus(const std::string& device, const SystemView& view = {});

// Another process that has `device` open or locked; the far end of a pseudo-terminal (the holder
// of its master) is its peer, not a user.
std::optional<DeviceHolder> HolderOf(const std::string& device, const SystemView& view = {});

// The USB device behind a serial device, where sysfs knows one.
std::optional<UsbIdentity> UsbIdentityOf(const std::string& device, const SystemView& view = {});

// When ModemManager runs and may take the USB device for a modem and probe it, what it does and
// how to make it leave the device alone; "" otherwise.
std::string ModemManagerNote(const std::string& device, const SystemView& view = {});

// The links udev makes to a device: /dev/serial/by-id names the adapter (vendor, product, serial
// number), /dev/serial/by-path the socket it is plugged into.
struct StableNames {
  std::vector<std::string> byId;
  std::vector<std::string> byPath;
};

StableNames StableNamesOf(const std::string& device, const SystemView& view = {});

// A link named together with the device it leads to ("/dev/serial/by-id/usb-... -> /dev/ttyUSB0"),
// so that a diagnosis names both; any other path as it is.
std::string NameWithTarget(const std::string& device);

struct SerialDevice {
  std::string path;
  std::vector<uint32_t> ports;  // the port numbers that map to it, in order
  bool mappedByLink = false;    // a [DEVICES] key names it through a link (a stable name)
};

// The machine's serial devices (ttyUSB, ttyACM and UARTs that are there) and every device the
// settings' [DEVICES] section names, each once, with the port numbers that map to it.
std::vector<SerialDevice> ListSerialDevices(const std::string& settingsFile, const SystemView& view = {});

// The [DEVICES] line that keeps `port` on this adapter: "com1=/dev/serial/by-id/..." when the adapter
// has a serial number (any socket), else its by-path name (this socket); "" when udev made neither.
std::string StableDevicesLine(uint32_t port, const StableNames& names, const std::optional<UsbIdentity>& usb);

// Whether two names lead to one device (a link and its ttyUSB), or are the same path.
bool SameDevice(const std::string& a, const std::string& b);

// The port number to suggest for a device: its own first one, else the lowest no device has.
uint32_t SuggestedPort(const SerialDevice& device, const std::vector<SerialDevice>& all);

// brltty's udev rules that claim USB-serial adapters (CH340, CP210x) for braille displays: such an
// adapter vanishes a second after it is plugged in. What claims which adapter and what the user
// can do; "" when no rule in force claims one (none there, or masked in /etc/udev/rules.d).
std::string BrlttyNote(const SystemView& view = {});

// A udev rule for the one USB adapter behind `device`, as a rules file: the logged-in user's access
// (uaccess), ModemManager kept away, and a stable link /dev/qr7430-..., matched on the adapter's
// vendor, product and serial number (its socket when it has none). Nothing when no USB device is
// behind it.
std::optional<std::string> UdevRuleFor(const std::string& device, uint32_t port, const SystemView& view = {});

// "com1: /dev/ttyUSB0 (present)" or "(not present)" for ports 1 to `count`, as mapped by the
// settings file: the window's port list tells them.
std::vector<std::string> PortPresenceLines(uint32_t count, const std::string& settingsFile);

}  // namespace qr
