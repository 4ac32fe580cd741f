// qr7430-flash ports and folders: what the machine offers the updater, and where its files are.

#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "session/options.h"
#include "platform/app_dir.h"
#include "platform/cn_comm.h"
#include "platform/port_diagnostics.h"
#include "platform/program_folders.h"

namespace qr::cli {

using namespace qr::session;
namespace {

// Prints to standard output what the machine's devices and the settings file say. Both commands
// parse through ParseWithoutOperands, which also settles the exit status when a command ends
// early, and both find their folders through FoldersOf. RunPorts then goes one of two ways: with
// --udev-rule it hands over to PrintUdevRule, otherwise it collects the devices once and prints a
// table with details indented under each row. The settings file's path is worked out once per run
// and handed on, so the port numbers shown and the file named at the end belong together.
constexpr char kPortsHelp[] =
    "Usage: qr7430-flash ports [--lib DIR] [--udev-rule DEVICE]\n"
    "\n"
    "Lists the serial devices of this machine (ttyUSB, ttyACM, UARTs that are there) and the\n"
    "devices that [DEVICES] of the settings file names, each with the port numbers that map to\n"
    "it, its USB vendor and product where the system knows them, and whether you can open it now:\n"
    "  ok                    the updater can open it\n"
    "  no permission (...)   what to do, such as joining the group dialout\n"
    "  in use by PROGRAM (pid N)\n"
    "                        another program has it open or locked: end it first\n"
    "  no such device        nothing is plugged in there\n"
    "Under each device: its stable names, the links udev makes in /dev/serial/by-id (the adapter,\n"
    "by its serial number) and /dev/serial/by-path (the USB socket), and the [DEVICES] line that\n"
    "keeps its port number on it. Adapters without a serial number (most CH340s) are told apart\n"
    "only by their socket.\n"
    "When ModemManager runs and may probe a USB device, a note says how to make it stop; when\n"
    "brltty's udev rules claim CH340 or CP210x adapters (which then vanish a second after they are\n"
    "plugged in), a note names the rules and what to do.\n"
    "Nothing is opened: an open changes the modem lines, which some devices take as a reset.\n"
    "\n"
    "Port N is the device of key com<N> in section [DEVICES] of the settings file, else\n"
    "/dev/ttyUSB<N-1>; the window's com1 to com6 are ports 1 to 6.\n"
    "\n"
    "Options:\n"
    "  --lib DIR    the folder of the settings file QR7430.ini (default: see qr7430-flash folders)\n"
    "  --udev-rule DEVICE\n"
    "               print a udev rule for the USB adapter of DEVICE (a device or a port number)\n"
    "               instead: the logged-in user may use it (uaccess), ModemManager leaves it\n"
    "               alone, and it gets a stable name /dev/qr7430-...; save it as\n"
    "               /etc/udev/rules.d/70-qr7430.rules. Nothing is installed for you: a rule for\n"
    "               every serial adapter would claim other people's devices too.\n"
    "  -h, --help   this text\n";

constexpr char kFoldersHelp[] =
    "Usage: qr7430-flash folders [--lib DIR]\n"
    "\n"
    "Says where the updater's files are for you: the settings file QR7430.ini, and the folders\n"
    "in which the flash layout FlashAddrAssign.h and the loader folders Qr7430C and Qr7430M are\n"
    "looked up, in order.\n"
    "\n"
    "Beside a program whose Lib folder you may write (the build folder, a copied folder), all of\n"
    "them are in that Lib folder. Otherwise (an installed program) the settings are your own,\n"
    "$XDG_CONFIG_HOME/qr7430/QR7430.ini (default ~/.config/qr7430/QR7430.ini), started from the\n"
    "Lib folder's QR7430.ini at the first change when that exists; the layout and the loaders are\n"
    "looked up in $XDG_DATA_HOME/qr7430/Lib (default ~/.local/share/qr7430/Lib), then in the Lib\n"
    "folder beside the program. --lib DIR puts all of them in DIR.\n"
    "\n"
    "Options:\n"
    "  --lib DIR    the folder given to the other commands\n"
    "  -h, --help   this text\n";

constexpr OptionDef kLibOption[] = {{"--lib", nullptr, true}};
// DEVICE is the value of an option, not an operand, so it passes the rule that ports takes no
// operand.
constexpr OptionDef kPortsOptions[] = {{"--lib", nullptr, true}, {"--udev-rule", nullptr, true}};

// Gives "no port" for an empty list, "port 2" for one number and "ports 1, 3" for two. RunPorts
// measures this text for the column width and prints it again, so both must come from here.
std::string PortsText(const std::vector<uint32_t>& ports) {
  if (ports.empty()) return "no port";
  std::string text = ports.size() == 1 ? "port " : "ports ";
  for (size_t i = 0; i < ports.size(); ++i) text += (i ? ", " : "") + std::to_string(ports[i]);
  return text;
}

// Empty names are left out together with their comma: vendor 1a86, product 7523, no manufacturer
// and the product name "USB Serial" give "USB 1a86:7523, USB Serial".
std::string UsbText(const UsbIdentity& usb) {
  std::string text = "USB " + usb.vendorId + ":" + usb.productId;
  for (const std::string& name : {usb.manufacturer, usb.product})
    if (!name.empty()) text += ", " + name;
  return text;
}

// Each line of `text` indented under its device.
void PrintIndented(const std::string& text) {
  size_t start = 0;
  // The test is <= so that an empty text still prints one line. For "a\nb", of size 3, the starts
  // are 0 and 2, then 4 ends the loop. A text that ends in a newline gets one more, blank, line.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::printf("    %s\n", text.substr(start, end - start).c_str());
    start = end + 1;
  }
}

// Parses a command that takes no operand; nothing when the command ends here, with `status` set.
std::optional<ParsedArgs> ParseWithoutOperands(const char* command, const char* help, const Args& args,
                                               std::span<const OptionDef> options, int& status) {
  std::optional<ParsedArgs> parsed = ParseArgs(command, args, options);
  // Set before the first return, so both the failed parse and the unwanted operand below leave
  // with the usage status; help alone changes it to done.
  status = kExitUsage;
  if (!parsed) return std::nullopt;
  if (parsed->help) {
    std::fputs(help, stdout);
    status = kExitDone;
    return std::nullopt;
  }
  if (!parsed->operands.empty()) {
    // The result of UsageError is dropped because `status` already holds the usage status.
    UsageError(command, std::string(command) + " takes no operand: \"" + parsed->operands[0] + "\".");
    return std::nullopt;
  }
  return parsed;
}

// Both commands resolve --lib here, so for the same DIR, ports reads the settings file from the
// folders that the folders command describes.
ProgramFolders FoldersOf(const ParsedArgs& parsed) {
  return FindProgramFolders(ProgramFolder(), parsed.Value("--lib"), UserFoldersOfThisUser());
}

bool IsPortNumber(const std::string& text) {
  // Accepts 1 to 9999 without leading zeros: "12" is a port, while "0", "07" and "/dev/ttyUSB0"
  // are taken as device names. The limit of four digits also keeps std::stoul in PrintUdevRule
  // from throwing on a huge number.
  return !text.empty() && text.size() <= 4 && text.find_first_not_of("0123456789") == std::string::npos &&
         text[0] != '0';
}

// The rule for one adapter; a device named by its port number is the one the settings map it to.
int PrintUdevRule(const std::string& operand, const std::string& settings) {
  const bool isPort = IsPortNumber(operand);
  const uint32_t port = isPort ? static_cast<uint32_t>(std::stoul(operand)) : 0;
  const std::string device = isPort ? DevicePathForPort(port, settings) : operand;
  std::vector<SerialDevice> devices = ListSerialDevices(settings);
  // A port given by number keeps that number in the rule. For a device name it is 0 here and is
  // replaced below.
  uint32_t suggested = port;
  if (!isPort) {
    // Starts as the bare name with no ports, so a device that is not in the list still gets a
    // suggestion. A match replaces it with the list's entry, which brings the port numbers already
    // mapped to it.
    SerialDevice self{device, {}};
    for (const SerialDevice& d : devices)
      if (SameDevice(d.path, device)) self = d;
    suggested = SuggestedPort(self, devices);
  }
  std::optional<std::string> rule = UdevRuleFor(device, suggested);
  if (!rule) {
    // Goes to standard error, so that output redirected into a rules file holds a rule or nothing.
    // The device's status picks between the two reasons: nothing there, or a device without USB
    // behind it.
    std::fprintf(stderr, "Error: %s: %s\n", NameWithTarget(device).c_str(),
                 DeviceStatus(device) == "no such device" ? "no such device"
                                                          : "no USB device is behind it, so no udev rule can name it");
    return kExitFailed;
  }
  std::fputs(rule->c_str(), stdout);
  return kExitDone;
}

void PrintStableNames(const SerialDevice& d, const std::vector<SerialDevice>& devices,
                      const std::optional<UsbIdentity>& usb) {
  const StableNames names = StableNamesOf(d.path);
  for (const std::string& link : names.byId) PrintIndented("by-id:   " + link);
  for (const std::string& link : names.byPath) PrintIndented("by-path: " + link);
  // The settings already reach this device through a link, so there is no line to suggest; its
  // links have been printed above all the same.
  if (d.mappedByLink) return;
  const std::string line = StableDevicesLine(SuggestedPort(d, devices), names, usb);
  if (line.empty()) return;
  // The suggested line itself tells which promise holds: a by-id link follows the adapter, any
  // other is described as following the socket.
  const bool bySerial = line.find("/by-id/") != std::string::npos;
  PrintIndented("stable: put " + line + " into [DEVICES] (it holds " +
                (bySerial ? "for this adapter in any USB socket)" : "for whatever adapter is in this USB socket)"));
}

}  // namespace

int RunPorts(const Args& args) {
  int status = kExitUsage;
  std::optional<ParsedArgs> parsed = ParseWithoutOperands("ports", kPortsHelp, args, kPortsOptions, status);
  if (!parsed) return status;
  const std::string settings = FoldersOf(*parsed).SettingsFileToRead();
  // Tests that the option was given, not what its value is, and returns before the table so that
  // the rule is the only thing on standard output.
  if (parsed->Has("--udev-rule")) return PrintUdevRule(parsed->Value("--udev-rule"), settings);
  const std::vector<SerialDevice> devices = ListSerialDevices(settings);

  // A first pass finds the widest path and port text, so that the second can align the columns.
  // With /dev/ttyUSB0 and /dev/ttyS0 the path column is 12 wide and the shorter name gets two
  // spaces of padding.
  size_t pathWidth = 0, portsWidth = 0;
  for (const SerialDevice& d : devices) {
    pathWidth = std::max(pathWidth, d.path.size());
    portsWidth = std::max(portsWidth, PortsText(d.ports).size());
  }
  for (const SerialDevice& d : devices) {
    // printf takes the width for * as an int, hence the casts from size_t.
    std::printf("%-*s  %-*s  %s\n", static_cast<int>(pathWidth), d.path.c_str(), static_cast<int>(portsWidth),
                PortsText(d.ports).c_str(), DeviceStatus(d.path).c_str());
    const std::optional<UsbIdentity> usb = UsbIdentityOf(d.path);
    if (usb) PrintIndented(UsbText(*usb));
    PrintStableNames(d, devices, usb);
    if (std::string note = ModemManagerNote(d.path); !note.empty()) PrintIndented(note);
  }
  if (devices.empty()) std::printf("No serial device found: no ttyUSB, ttyACM or UART, and no [DEVICES] entry.\n");
  // Asked once for the machine and also when the list is empty, since brltty's rules can be the
  // reason that an adapter is missing from it.
  if (std::string note = BrlttyNote(); !note.empty()) {
    std::printf("\n");
    PrintIndented(note);
  }
  std::printf("\nPort N is key com<N> of [DEVICES] in %s, else /dev/ttyUSB<N-1>.\n", settings.c_str());
  // An empty list or a device that cannot be opened is a finding, not a failure, so the status is
  // still 0.
  return kExitDone;
}

int RunFolders(const Args& args) {
  int status = kExitUsage;
  std::optional<ParsedArgs> parsed = ParseWithoutOperands("folders", kFoldersHelp, args, kLibOption, status);
  if (!parsed) return status;
  // Prints the lines in the order Describe gives them, which matters to the reader because the
  // folders are looked up in order.
  for (const std::string& line : FoldersOf(*parsed).Describe()) std::printf("%s\n", line.c_str());
  return kExitDone;
}

}  // namespace qr::cli
