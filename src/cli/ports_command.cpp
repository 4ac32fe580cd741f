// qr7430-flash ports and folders: what the machine offers the updater, and where its files are.

#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/options.h"
#include "platform/app_dir.h"
#include "platform/port_diagnostics.h"
#include "platform/program_folders.h"

namespace qr::cli {
namespace {

constexpr char kPortsHelp[] =
    "Usage: qr7430-flash ports [--lib DIR]\n"
    "\n"
    "Lists the serial devices of this machine (ttyUSB, ttyACM, UARTs that are there) and the\n"
    "devices that [DEVICES] of the settings file names, each with the port numbers that map to\n"
    "it, its USB vendor and product where the system knows them, and whether you can open it now:\n"
    "  ok                    the updater can open it\n"
    "  no permission (...)   what to do, such as joining the group dialout\n"
    "  in use by PROGRAM (pid N)\n"
    "                        another program has it open or locked: end it first\n"
    "  no such device        nothing is plugged in there\n"
    "When ModemManager runs and may probe a USB device, a note says how to make it stop.\n"
    "Nothing is opened: an open changes the modem lines, which some devices take as a reset.\n"
    "\n"
    "Port N is the device of key com<N> in section [DEVICES] of the settings file, else\n"
    "/dev/ttyUSB<N-1>; the window's com1 to com6 are ports 1 to 6.\n"
    "\n"
    "Options:\n"
    "  --lib DIR    the folder of the settings file QR7430.ini (default: see qr7430-flash folders)\n"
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

std::string PortsText(const std::vector<uint32_t>& ports) {
  if (ports.empty()) return "no port";
  std::string text = ports.size() == 1 ? "port " : "ports ";
  for (size_t i = 0; i < ports.size(); ++i) text += (i ? ", " : "") + std::to_string(ports[i]);
  return text;
}

std::string UsbText(const UsbIdentity& usb) {
  std::string text = "USB " + usb.vendorId + ":" + usb.productId;
  for (const std::string& name : {usb.manufacturer, usb.product})
    if (!name.empty()) text += ", " + name;
  return text;
}

// Each line of `text` indented under its device.
void PrintIndented(const std::string& text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::printf("    %s\n", text.substr(start, end - start).c_str());
    start = end + 1;
  }
}

// Parses the one option both commands take; nothing when the command ends here, with `status` set.
std::optional<ProgramFolders> FoldersFromArgs(const char* command, const char* help, const Args& args,
                                              int& status) {
  std::optional<ParsedArgs> parsed = ParseArgs(command, args, kLibOption);
  status = kExitUsage;
  if (!parsed) return std::nullopt;
  if (parsed->help) {
    std::fputs(help, stdout);
    status = kExitDone;
    return std::nullopt;
  }
  if (!parsed->operands.empty()) {
    UsageError(command, std::string(command) + " takes no operand: \"" + parsed->operands[0] + "\".");
    return std::nullopt;
  }
  return FindProgramFolders(ProgramFolder(), parsed->Value("--lib"), UserFoldersOfThisUser());
}

}  // namespace

int RunPorts(const Args& args) {
  int status = kExitUsage;
  std::optional<ProgramFolders> folders = FoldersFromArgs("ports", kPortsHelp, args, status);
  if (!folders) return status;
  const std::string settings = folders->SettingsFileToRead();
  const std::vector<SerialDevice> devices = ListSerialDevices(settings);

  size_t pathWidth = 0, portsWidth = 0;
  for (const SerialDevice& d : devices) {
    pathWidth = std::max(pathWidth, d.path.size());
    portsWidth = std::max(portsWidth, PortsText(d.ports).size());
  }
  for (const SerialDevice& d : devices) {
    std::printf("%-*s  %-*s  %s\n", static_cast<int>(pathWidth), d.path.c_str(), static_cast<int>(portsWidth),
                PortsText(d.ports).c_str(), DeviceStatus(d.path).c_str());
    if (std::optional<UsbIdentity> usb = UsbIdentityOf(d.path)) PrintIndented(UsbText(*usb));
    if (std::string note = ModemManagerNote(d.path); !note.empty()) PrintIndented(note);
  }
  if (devices.empty()) std::printf("No serial device found: no ttyUSB, ttyACM or UART, and no [DEVICES] entry.\n");
  std::printf("\nPort N is key com<N> of [DEVICES] in %s, else /dev/ttyUSB<N-1>.\n", settings.c_str());
  return kExitDone;
}

int RunFolders(const Args& args) {
  int status = kExitUsage;
  std::optional<ProgramFolders> folders = FoldersFromArgs("folders", kFoldersHelp, args, status);
  if (!folders) return status;
  for (const std::string& line : folders->Describe()) std::printf("%s\n", line.c_str());
  return kExitDone;
}

}  // namespace qr::cli
