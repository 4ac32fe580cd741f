// qr7430-flash station: meter after meter on several ports at once, each port with its own engine
// session, one firmware for all, and a record of every meter.

#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/received_text.h"
#include "cli/run_window.h"
#include "cli/sha256.h"
#include "cli/station_port.h"

namespace qr::cli {
namespace {

using namespace std::chrono_literals;

// Workers are idle once the ports' threads have ended; one still inside a transfer (a second
// stop signal cancelled its run) is given this long.
constexpr auto kStopLimit = 3s;

constexpr char kStationHelp[] =
    "Usage: qr7430-flash station --port PORT [--port PORT ...] --crystal XTAL [--reserve-program]\n"
    "                            [--count N] [--record FILE] [--silence SECONDS] [--lib DIR] FILE...\n"
    "\n"
    "Updates meter after meter on several ports at once, unattended: the production station. The\n"
    "firmware files are loaded once, as \"qr7430-flash update\" loads them; anything reported then\n"
    "ends the command before any port is touched. Then each port, on its own, opens its line with\n"
    "115200,N,8,1, presses Update and waits for a meter's boot request at the crystal's boot rate,\n"
    "runs the whole update, records the result, and waits for the next meter. A fault on one port\n"
    "(a meter that stops answering, a pulled cable) fails that meter only; the port then waits for\n"
    "the next one, opening its line again as soon as it is back.\n"
    "\n"
    "Options:\n"
    "  --port PORT        a meter's serial port; give one for each port of the station\n"
    "  --crystal XTAL     the meters' crystal: 4M, 8M, 13.5M, 16M or 27M (required)\n"
    "  --reserve-program  the window's \"Reserve Program\" box, sent in the parameter block\n"
    "  --count N          end after N meters in all (runs under way then still finish)\n"
    "  --record FILE      append one JSON line per meter: started, ended, port, device, variant,\n"
    "                     crystal, files with their SHA-256, image_sha256, result, reason\n"
    "  --silence SECONDS  a meter that sends nothing and takes nothing this long in a run has\n"
    "                     failed (default 30)\n"
    "  --lib DIR          the folder of FlashAddrAssign.h, QR7430.ini and the loader folders\n"
    "                     (default: Lib beside this program)\n"
    "  -h, --help         this text\n"
    "\n";

constexpr char kStationEndHelp[] =
    "On a terminal each port has a line, redrawn in place: port, device, stage (waiting, loader 1,\n"
    "loader 2, section X with its percent, programming, no line, stopped), meters done and failed;\n"
    "each finished meter and each failure is printed above them. Otherwise every change of stage\n"
    "and every event is a line of its own.\n"
    "\n"
    "Ctrl-C (or SIGTERM, SIGHUP) stops taking new meters and lets the runs under way finish; a\n"
    "second one cancels them as the window's Cancel does. The totals come last.\n"
    "\n"
    "Exit status: 0 when no meter failed; 1 when one did, or the firmware did not load cleanly;\n"
    "2 for a usage error.\n";

constexpr OptionDef kStationOptions[] = {{"--port", nullptr, true, true},     {"--crystal", nullptr, true},
                                         {"--reserve-program", nullptr, false}, {"--count", nullptr, true},
                                         {"--record", nullptr, true},          {"--silence", nullptr, true},
                                         {"--lib", nullptr, true}};

// What ParseStationChoice accepts, before any signal, file or port is touched. The other options
// and the firmware files are not copied here: RunStation takes them from ParsedArgs itself.
struct StationChoice {
  std::vector<std::pair<std::string, Line>> ports;  // as given, and parsed
  std::string crystal;
  uintptr_t crystalIndex = 0;
  // 0 when --count is absent, which Station takes as no limit; a given --count is at least 1.
  unsigned count = 0;
  std::chrono::milliseconds silence = kDefaultSilence;
};

// Takes the whole text as one number above 0 and up to `most` inclusive. strtod stops at the first
// character it cannot use, so "30s" leaves `end` at the "s" and is refused, as are empty text,
// "inf" and "nan". "2.5" and "1e3" pass.
std::optional<double> PositiveNumber(const std::string& text, double most) {
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end || !std::isfinite(value) || value <= 0 || value > most) return std::nullopt;
  return value;
}

std::optional<StationChoice> ParseStationChoice(const ParsedArgs& parsed) {
  auto usage = [](const std::string& text) {
    UsageError("station", text);
    return std::nullopt;
  };
  StationChoice choice;
  auto ports = parsed.lists.find("--port");
  if (ports == parsed.lists.end()) return usage("no port: give each with --port PORT.");
  for (const std::string& text : ports->second) {
    std::optional<Line> line = ParsePort(text);
    if (!line) return usage("--port takes a port number from 1 to 1024 or a device path, not \"" + text + "\".");
    for (const auto& [given, known] : choice.ports)
      if (given == text) return usage("the port \"" + text + "\" is given twice.");
    choice.ports.emplace_back(text, *line);
  }
  std::optional<uintptr_t> index = ParseCrystalOption("station", parsed);
  if (!index) return std::nullopt;
  choice.crystal = parsed.Value("--crystal");
  choice.crystalIndex = *index;
  if (parsed.Has("--count")) {
    // The cap of 1e9 keeps the cast to unsigned in range, since 32 bits hold about 4.29e9. The
    // floor test refuses 2.5 but lets 1e3 through as 1000.
    std::optional<double> n = PositiveNumber(parsed.Value("--count"), 1e9);
    if (!n || *n != std::floor(*n)) return usage("--count takes a whole number above 0, not \"" + parsed.Value("--count") + "\".");
    choice.count = static_cast<unsigned>(*n);
  }
  if (parsed.Has("--silence")) {
    std::optional<double> s = PositiveNumber(parsed.Value("--silence"), 3600);
    if (!s) return usage("--silence takes a number of seconds above 0, not \"" + parsed.Value("--silence") + "\".");
    // Fractions are kept to the millisecond and cut below it: 2.5 becomes 2500 ms, 1.2345 becomes
    // 1234 ms.
    choice.silence = std::chrono::milliseconds(static_cast<long long>(*s * 1000));
  }
  if (parsed.operands.empty()) return usage("no firmware file to load.");
  return choice;
}

std::vector<FirmwareFile> HashFiles(const std::vector<std::string>& paths) {
  std::vector<FirmwareFile> files;
  for (const std::string& path : paths) files.push_back({path, FileSha256(path)});
  return files;
}

// Watches the stop signals until every port has stopped serving. The first signal stops the
// taking of new meters, the second cancels the runs under way.
void SuperviseStation(Station& station, StopSignals& stop) {
  int signals = 0;
  while (station.portsServing > 0) {
    pollfd fd{stop.Fd(), POLLIN, 0};
    // The wait is cut at 100 ms so that portsServing is looked at again even when no signal comes;
    // without the limit the command would hang after the last port had ended. An interrupted or
    // timed-out poll just goes round again.
    if (poll(&fd, 1, 100) <= 0 || !(fd.revents & POLLIN)) continue;
    const int signal = stop.Take();
    if (!signal) continue;
    // Only the first signal takes this branch. The second and any later one store their number in
    // cancelSignal, so a third changes nothing but the number held there.
    if (++signals == 1) {
      station.takesNoMore = true;
      station.board.Event("Stopping on " + SignalName(signal) +
                          ": no new meters; the runs under way finish (press Ctrl-C again to cancel them).");
    } else {
      station.cancelSignal = signal;
    }
  }
}

// Called once the serving threads are joined, so the counts are final. The board is closed first
// so that the totals come after its output. One failed meter is enough for kExitFailed, however
// many were done.
int Totals(Station& station) {
  station.board.Close();
  std::printf("Meters: %u done, %u failed.\n", station.done.load(), station.failed.load());
  std::fflush(stdout);
  return station.failed ? kExitFailed : kExitDone;
}

}  // namespace

// Works in phases whose order matters: options, signals and board, record file, file hashes, one
// loaded image per port, serving, shutdown. The checks that can refuse the job all come before
// StartServing, so a usage error, a record file that does not open or a bad firmware file ends the
// command with no meter updated.
int RunStation(const Args& args) {
  std::optional<ParsedArgs> parsed = ParseArgs("station", args, kStationOptions);
  if (!parsed) return kExitUsage;
  if (parsed->help) {
    for (const char* text : {kStationHelp, kPortHelp, "\n", kStationEndHelp}) std::fputs(text, stdout);
    return kExitDone;
  }
  std::optional<StationChoice> choice = ParseStationChoice(*parsed);
  if (!choice) return kExitUsage;

  StopSignals stop;  // first: every thread started later inherits the blocked signals
  StationBoard board(stdout, isatty(STDOUT_FILENO) == 1);
  Station station{board};
  station.crystal = choice->crystal;
  station.crystalIndex = choice->crystalIndex;
  station.reserveProgram = parsed->Has("--reserve-program");
  station.silenceLimit = choice->silence;
  station.count = choice->count;

  // Declared ahead of `ports` because station.record points at it and locals are destroyed in
  // reverse: the ports go first, while the record, the station and the board still exist.
  RecordFile record;
  if (parsed->Has("--record")) {
    std::string reason;
    if (!record.Open(parsed->Value("--record"), reason)) {
      std::fprintf(stderr, "Error: Cannot open the record file %s: %s\n", ShowBytes(parsed->Value("--record")).c_str(),
                   reason.c_str());
      return kExitFailed;
    }
    station.record = &record;
  }
  // Hashed once for all ports, before any of them loads the files in Prepare.
  station.files = HashFiles(parsed->operands);

  std::vector<std::unique_ptr<StationPort>> ports;
  for (const auto& [text, line] : choice->ports)
    ports.push_back(std::make_unique<StationPort>(station, text, line, parsed->Value("--lib")));
  bool loaded = true;
  // Prepare stands left of && so that it runs for every port even after one has failed; the other
  // way round, the first false would skip the rest.
  for (auto& port : ports) loaded = port->Prepare(parsed->operands) && loaded;
  if (loaded) {
    // Each port's worker loaded the files for itself, so equal digests show that all hold the same
    // image. There is a front() because ParseStationChoice refuses a command without --port.
    station.imageSha256 = ports.front()->ImageSha256();
    for (auto& port : ports)
      if (port->ImageSha256() != station.imageSha256) {
        board.Event("Error: The firmware files changed while they were loaded: load them again.");
        loaded = false;
        break;
      }
  }
  if (!loaded) {
    board.Event("Error: Nothing was sent to any meter: the firmware files did not load cleanly.");
    for (auto& port : ports) port->StopWorker(kStopLimit);
    return kExitFailed;
  }

  for (auto& port : ports) port->StartServing();
  SuperviseStation(station, stop);
  // portsServing at 0 does not by itself mean that the threads have returned; the join does, and
  // the workers are stopped only after it.
  for (auto& port : ports) port->JoinServing();
  bool allEnded = true;
  // StopWorker stands left of && as Prepare does above, so that every worker is told to quit. The
  // waits run one after another: two workers stuck in transfers take about 6 s.
  for (auto& port : ports) allEnded = port->StopWorker(kStopLimit) && allEnded;
  const int status = Totals(station);
  if (!allEnded) {
    std::fprintf(stderr, "Warning: A transfer to a meter was still under way; it ends here, unfinished.\n");
    std::fflush(nullptr);
    // A plain return would destroy the ports, and ~WorkerSession joins its worker, which could
    // wait on the transfer. _Exit runs no destructors and need not flush streams, hence the
    // fflush(nullptr) before it.
    std::_Exit(status);
  }
  return status;
}

}  // namespace qr::cli
