// qr7430-flash image: assembles firmware files into one flash image file, as the window does when
// the user chooses firmware and then saves the flash image.

#include <cstdio>

#include "cli/commands.h"
#include "session/options.h"
#include "session/terminal_window.h"
#include "session/worker_session.h"
#include "image/flash_image.h"

namespace qr::cli {

using namespace qr::session;
namespace {

// Checks the arguments, then runs a load and a save in turn through a worker session that reports
// to a terminal window. Usage errors return before the window and the session exist. After that
// the outcome is read from the window, not from the session's calls: FailureReported is asked once
// after the load, to decide whether the save may start, and again after the save, for the exit
// status. The order matters, since a save without the first check could put a partly loaded image
// in OUT.
constexpr char kImageHelp[] =
    "Usage: qr7430-flash image [--lib DIR] -o OUT FILE...\n"
    "\n"
    "Assembles firmware files into one flash image and saves it to OUT, as the updater's window\n"
    "does when firmware files are chosen and the flash image is saved.\n"
    "\n"
    "FILE, in the order given, each one of:\n"
    "  *.s      Motorola S-record file (S3 data, S7 entry) of the application code or a loader;\n"
    "           a section shorter than 0x4000 bytes is a loader\n"
    "  *.bin    a whole flash map of 0x50000, 0x60000, 0x80000, 0x90000 or 0xE0000 bytes, or a\n"
    "           section file whose last byte names its section: B bitmap, C code, E logo, F font,\n"
    "           P loader (a code or loader file starts with its big-endian length)\n"
    "  Names are compared without regard to case. The image is cleared once before the first file;\n"
    "  later files add to it.\n"
    "\n"
    "OUT is written only when every file loaded cleanly, and then whole or not at all: an old OUT\n"
    "stays as it was when the save fails. OUT receives:\n"
    "  - the whole image up to the section pointer table, when a font, bitmap or logo is loaded;\n"
    "  - else the whole flash map, when that is all that was loaded;\n"
    "  - else the code or loader section in its section-file form. A loader is also written as\n"
    "    the C header QrPgm.h in the folder of OUT (the current folder when OUT names none), so\n"
    "    OUT cannot be named QrPgm.h; a device as OUT (/dev/stdout) gets no header.\n"
    "\n"
    "Options:\n"
    "  -o, --output OUT  the file to write (required)\n"
    "  --lib DIR         the folder that holds FlashAddrAssign.h, the flash layout\n"
    "                    (default: see qr7430-flash folders)\n"
    "  -h, --help        this text\n"
    "\n"
    "Standard output shows the status log: \"----Include Files:\" and each file, then\n"
    "\"----Save Files To:\" and OUT. Every message of the updater's boxes, and every refused\n"
    "section, goes to standard error as \"Error: ...\" or \"Warning: ...\".\n"
    "\n"
    "Exit status: 0 when OUT was written and nothing was reported on standard error; 1 when\n"
    "anything was (a section refused, conflicting or cut short, a file unreadable or damaged: then\n"
    "OUT is not touched; or OUT not written); 2 for a usage error.\n";

// -h is missing from this table because ParseArgs hands it back as `help`. --lib has no short
// form, hence the null.
constexpr OptionDef kImageOptions[] = {{"--output", "-o", true}, {"--lib", nullptr, true}};

}  // namespace

int RunImage(const Args& args) {
  std::optional<ParsedArgs> parsed = ParseArgs("image", args, kImageOptions);
  if (!parsed) return kExitUsage;
  // Help is answered before the checks for OUT and the files, so "image --help" alone ends with
  // status 0.
  if (parsed->help) {
    std::fputs(kImageHelp, stdout);
    return kExitDone;
  }
  const std::string out = parsed->Value("--output"), lib = parsed->Value("--lib");
  // A reference into `parsed`, which lives to the end of the function.
  const std::vector<std::string>& files = parsed->operands;
  if (out.empty()) return UsageError("image", "no output file: give it with -o OUT.");
  if (files.empty()) return UsageError("image", "no firmware file to load.");
  // The two paths are equal when OUT itself is named QrPgm.h, for example fw/QrPgm.h. A loader's
  // image and its header would then go to the same file.
  if (LoaderHeaderPath(out) == out)
    return UsageError("image", "OUT cannot be named QrPgm.h: a loader's header of that name goes beside OUT.");

  // Declared before the session that refers to it, so it is destroyed after the session.
  TerminalWindow window;
  WorkerSession session(window, lib);
  if (!session.Start()) return kExitFailed;
  session.ChooseFirmware(files);
  // One check covers the whole list of files: a failure reported for one of them stops the save
  // for all, and an old OUT stays as it was.
  if (window.FailureReported()) {
    window.Report("Error", "Nothing was written to " + out + ": the firmware files did not load cleanly.");
    return kExitFailed;
  }
  session.SaveImage(out);
  // Nothing had been reported before the save, so a failure seen here came with it.
  return window.FailureReported() ? kExitFailed : kExitDone;
}

}  // namespace qr::cli
