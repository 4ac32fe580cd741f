#pragma once
// What the commands that drive a meter share: its line as the user names it, the crystal, the
// worker's serial port for the line, and the names of the stop signals.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "frontend/run_trace.h"
#include "platform/serial_port.h"
#include "worker/protocol.h"
#include "worker/shared_state.h"

namespace qr::session {

// The window's line settings when nothing else was chosen.
inline constexpr auto& kDefaultSettings = kRunSettings;

inline constexpr char kPortHelp[] =
    "PORT is a port number from 1 to 1024, mapped to a device as the updater's window maps it:\n"
    "key com<N> of section [DEVICES] in the settings file QR7430.ini, else /dev/ttyUSB<N-1>\n"
    "(port 1 is /dev/ttyUSB0). Or PORT is the device itself, such as /dev/ttyUSB0 or the path\n"
    "qr7430-meter-sim prints. \"qr7430-flash ports\" lists the devices and why one would not open.\n";

// The meter's line as the user named it: a port number, or a device that stands for port 1.
struct Line {
  uint32_t port = 1;
  std::string device;
};

// A port number from 1 to 1024, or a device path (anything with a slash). Nothing otherwise.
std::optional<Line> ParsePort(const std::string& text);
struct ParsedArgs;
// The index of the --crystal option's text among kCrystals. Nothing after a usage error (already
// printed): the option is missing or names no crystal.
std::optional<uintptr_t> ParseCrystalOption(const char* command, const ParsedArgs& parsed);
// The worker's port: cnComm with the device the user named, or with the settings file's map.
std::unique_ptr<ISerialPort> MakePort(const Line& line, const SharedState& app);
// The --trace option: the trace file, created. Nothing without the option, or when it cannot be
// created: then `failed` is set and the reason printed.
std::unique_ptr<TraceFile> OpenTraceOption(const char* command, const ParsedArgs& parsed, bool& failed);
// Its lines in the commands' help texts.
#define QR_TRACE_OPTION_HELP                                                                      \
  "  --trace FILE       write a trace of the run to FILE: every byte both ways with its time,\n" \
  "                     every line setting, status and box (send it with a bug report; the\n"  \
  "                     simulated meter replays it: qr7430-meter-sim --replay FILE)\n"
#define QR_JSON_OPTION_HELP                                                                       \
  "  --json             standard output holds only the run's events, one JSON object per line\n" \
  "                     (format 1: qr7430-flash(1), JSON EVENTS); the log and the reports go\n" \
  "                     to standard error\n"
// "SIGINT", "SIGTERM", "SIGHUP".
std::string SignalName(int signal);

}  // namespace qr::session
