// qr7430-updater: the meter's firmware updater, a window.

#include <QApplication>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/main_app.h"
#include "platform/version_info.h"

namespace {

constexpr char kHelp[] =
    "Usage: qr7430-updater [--lib DIR] [--folders] [--trace FILE] [FILE...]\n"
    "\n"
    "The firmware updater of the QR7430 satellite-finder meter: pick the serial port, bit rate,\n"
    "parity and the meter's crystal, choose the firmware files and press Update.\n"
    "\n"
    "FILE...     firmware files chosen at start, as if picked in the firmware dialog: *.s S-record\n"
    "            files, *.bin section files or a whole flash map\n"
    "--lib DIR   the run-time data folder: FlashAddrAssign.h, QR7430.ini (the settings and the\n"
    "            [DEVICES] port map) and the loader folders Qr7430C and Qr7430M\n"
    "--folders   the window's log starts with the folders in use\n"
    "--trace FILE\n"
    "            write a trace of every run to FILE: every byte both ways with its time, every line\n"
    "            setting, status and box (send it with a bug report; qr7430-meter-sim --replay plays\n"
    "            it back). Without it, the key File of section [TRACE] in QR7430.ini names one.\n"
    "--help      this text\n"
    "--version   the version\n"
    "\n"
    "Without --lib: beside a program whose Lib folder you may write (the build folder, a copied\n"
    "folder) everything is in that Lib folder. An installed program keeps your settings in\n"
    "$XDG_CONFIG_HOME/qr7430/QR7430.ini (default ~/.config/qr7430/) and looks up the layout and the\n"
    "loaders in $XDG_DATA_HOME/qr7430/Lib (default ~/.local/share/qr7430/Lib), then in the Lib\n"
    "folder beside the program. \"qr7430-flash folders\" prints them too.\n"
    "\n"
    "qr7430-flash does the same work on a terminal; \"qr7430-flash ports\" says why a port will\n"
    "not open.\n";

// Tests only that a variable is set, not that a display answers. QT_QPA_PLATFORM counts because it
// can name a platform that needs no display server, such as offscreen.
bool HasDisplay() {
  return std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") || std::getenv("QT_QPA_PLATFORM");
}

}  // namespace

// Goes over the arguments twice: first for help and version, which need no Qt, then for the rest
// once Qt has removed its own options. Returns 2 for a usage error and 1 without a display.
int main(int argc, char** argv) {
  // Answered before anything needs a display.
  for (int i = 1; i < argc; ++i) {
    // Words after "--" are file names, so a file called "--help" can still be chosen.
    if (!std::strcmp(argv[i], "--")) break;
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (!std::strcmp(argv[i], "--version")) {
      std::printf("qr7430-updater %s\n", qr::GetVersionString().c_str());
      return 0;
    }
  }
  // QApplication aborts the process when it finds no display to use, so this has to come before it
  // is constructed.
  if (!HasDisplay()) {
    std::fputs("qr7430-updater: no display (neither DISPLAY nor WAYLAND_DISPLAY is set). The window needs one;\n"
               "qr7430-flash does the same work on a terminal.\n",
               stderr);
    return 1;
  }

  // A trace or the settings file that reaches a file size limit is a write that fails and is
  // said, not a kill of the window in the middle of a run.
  std::signal(SIGXFSZ, SIG_IGN);
  // Takes argc by reference and lowers it: "-platform offscreen a.s" leaves argc at 2 with a.s in
  // argv[1]. The loop below must therefore run afterwards, or it would refuse "-platform" as
  // unknown.
  QApplication application(argc, argv);  // takes Qt's own options out of argv
  // Lets a Wayland desktop match the window to its desktop entry and icon.
  QGuiApplication::setDesktopFileName(QStringLiteral("qr7430-updater"));
  qr::AppOptions options;
  // Set by the first "--"; from then on each word is a file, a second "--" included.
  bool operandsOnly = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!operandsOnly && !std::strcmp(arg, "--")) {
      operandsOnly = true;
    } else if (!operandsOnly && !std::strcmp(arg, "--lib")) {
      if (i + 1 >= argc) {
        std::fputs("qr7430-updater: --lib needs a folder.\nqr7430-updater --help says more.\n", stderr);
        return 2;
      }
      // The increment steps over the folder, which would otherwise be read again as a firmware
      // file. A repeated --lib replaces the earlier one.
      options.libDir = argv[++i];
    } else if (!operandsOnly && !std::strncmp(arg, "--lib=", 6)) {
      // Skips the six characters of "--lib=", so "--lib=/opt/x" gives "/opt/x". Nothing after the
      // sign leaves libDir empty, the same as no --lib.
      options.libDir = arg + 6;
    } else if (!operandsOnly && !std::strcmp(arg, "--trace")) {
      if (i + 1 >= argc) {
        std::fputs("qr7430-updater: --trace needs a file.\nqr7430-updater --help says more.\n", stderr);
        return 2;
      }
      options.traceFile = argv[++i];
    } else if (!operandsOnly && !std::strcmp(arg, "--folders")) {
      options.showFolders = true;
    } else if (!operandsOnly && arg[0] == '-' && arg[1]) {
      std::fprintf(stderr, "qr7430-updater: unknown option \"%s\".\nqr7430-updater --help says more.\n", arg);
      return 2;
    } else {
      // A lone "-" also ends here, since the option test above wants a second character.
      options.files.emplace_back(arg);
    }
  }
  // Declared after the QApplication so that it is destroyed first: widgets must not outlive it.
  qr::CMainApp app(std::move(options));
  return app.Run();
}
