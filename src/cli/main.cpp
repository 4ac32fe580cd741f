// qr7430-flash: the updater's engine without a window.

#include <cstdio>
#include <cstring>
#include <string>

#include "cli/commands.h"

namespace qr::cli {
namespace {

const Command kCommands[] = {
    {nullptr, nullptr, nullptr},  // the commands arrive with the firmware image and update work
};

void PrintUsage(std::FILE* out) {
  std::fprintf(out,
               "Usage: qr7430-flash COMMAND [OPTIONS] [FILE...]\n"
               "Firmware updater of the QR7430 satellite-finder meter, without a window.\n\nCommands:\n");
  bool any = false;
  for (const Command& c : kCommands) {
    if (!c.name) continue;
    std::fprintf(out, "  %-8s %s\n", c.name, c.summary);
    any = true;
  }
  if (!any) std::fprintf(out, "  (none yet: this build holds the engine, its tests and this front end)\n");
  std::fprintf(out, "\nqr7430-flash COMMAND --help explains a command.\n");
}

}  // namespace
}  // namespace qr::cli

int main(int argc, char** argv) {
  using namespace qr::cli;
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
    PrintUsage(stdout);
    return argc < 2 ? 2 : 0;
  }
  for (const Command& c : kCommands) {
    if (c.name && argv[1] == std::string(c.name)) return c.run(Args(argv + 2, argv + argc));
  }
  std::fprintf(stderr, "Error: unknown command \"%s\".\n\n", argv[1]);
  PrintUsage(stderr);
  return 2;
}
