// qr7430-flash: the updater's engine without a window.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/commands.h"
#include "session/received_text.h"
#include "platform/version_info.h"
#include "station/station_commands.h"

namespace qr::cli {

using namespace qr::session;
namespace {

const Command kCommands[] = {
    {"update", "update the meter's firmware over its serial port, as the window's Update does", RunUpdate},
    {"erase", "erase the meter's flash (the \"initflash\" run)", RunErase},
    {"station", "update meter after meter on several ports at once, with a record of every meter", station::RunStation},
    {"report", "check station records' chains and sum them up (text, CSV or an HTML page)", station::RunReport},
    {"send", "send the meter a maintenance command: reset or pcdemo", RunSend},
    {"image", "assemble firmware files (S-record, section, flash map) into one flash image file", RunImage},
    {"ports", "list the serial devices, their port numbers, and whether you can open them now", RunPorts},
    {"folders", "say where the settings, the flash layout and the loaders are for you", RunFolders},
};

void PrintUsage(std::FILE* out) {
  std::fprintf(out,
               "Usage: qr7430-flash COMMAND [OPTIONS] [FILE...]\n"
               "Firmware updater of the QR7430 satellite-finder meter, without a window.\n\nCommands:\n");
  for (const Command& c : kCommands) std::fprintf(out, "  %-8s %s\n", c.name, c.summary);
  std::fprintf(out,
               "\nqr7430-flash COMMAND --help explains a command; qr7430-flash --version prints the version.\n");
}

}  // namespace
}  // namespace qr::cli

int main(int argc, char** argv) {
  using namespace qr::cli;
  using namespace qr::session;
  // A closed output (`| head`) must never cut a transfer to a meter: a failed write to standard
  // output or error is let go, and the exit status still tells the outcome.
  std::signal(SIGPIPE, SIG_IGN);
  // Nor may a file size limit that a trace or a record reaches: it is a write that fails and is
  // reported, not a kill in the middle of a section.
  std::signal(SIGXFSZ, SIG_IGN);
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
    PrintUsage(stdout);
    return argc < 2 ? kExitUsage : kExitDone;
  }
  if (!std::strcmp(argv[1], "--version")) {
    std::printf("qr7430-flash %s\n", qr::GetVersionString().c_str());
    return kExitDone;
  }
  for (const Command& c : kCommands) {
    if (argv[1] == std::string(c.name)) return c.run(Args(argv + 2, argv + argc));
  }
  std::fprintf(stderr, "Error: unknown command \"%s\".\n\n", ShowBytes(argv[1]).c_str());
  PrintUsage(stderr);
  return kExitUsage;
}
