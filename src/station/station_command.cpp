// qr7430-flash station: meter after meter on several ports at once, each port with its own engine
// session, one firmware for all, and a record of every meter.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "station/station_commands.h"
#include "session/options.h"
#include "session/received_text.h"
#include "session/run_window.h"
#include "frontend/json_text.h"
#include "frontend/run_json.h"
#include "image/flash_image.h"
#include "platform/version_info.h"
#include "worker/protocol.h"
#include "station/page_server.h"
#include "station/sha256.h"
#include "station/port_patterns.h"
#include "station/station_config.h"
#include "station/station_service.h"
#include "station/station_port.h"

namespace qr::station {

using namespace qr::session;
namespace {

using namespace std::chrono_literals;

// Workers are idle once the ports' threads have ended; one still inside a transfer (a second
// stop signal cancelled its run) is given this long.
constexpr auto kStopLimit = 3s;
constexpr char kStationHelp[] =
    "Usage: qr7430-flash station --port PORT [--port PORT ...] --crystal XTAL [--reserve-program]\n"
    "                            [--count N] [--record FILE] [--station NAME] [--operator NAME]\n"
    "                            [--silence SECONDS] [--run-limit SECONDS] [--lib DIR] [--trace FILE]\n"
    "                            [--json] [--serve ADDR:PORT [--serve-token FILE]] FILE...\n"
    "       qr7430-flash station --config FILE [OPTION...] [FILE...]\n"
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
    "  --port PORT        a meter's serial port; give one for each port of the station; a glob\n"
    "                     over device names (\"/dev/serial/by-path/pci-*-port0\", quoted) is every\n"
    "                     device that matches, those plugged in later too; one pulled is \"gone\"\n"
    "  --crystal XTAL     the meters' crystal: 4M, 8M, 13.5M, 16M or 27M (required)\n"
    "  --reserve-program  the window's \"Reserve Program\" box, sent in the parameter block\n"
    "  --count N          end after N meters in all (runs under way then still finish)\n"
    "  --record FILE      append one JSON line per meter (a regular file): started, ended, port,\n"
    "                     device, variant, crystal, files with their SHA-256, image_sha256,\n"
    "                     result, reason, cause, and the ledger fields (format, seq, station,\n"
    "                     operator, tool, prev: the SHA-256 of the line before); the file is\n"
    "                     locked for the station's life, must be empty or start with a record\n"
    "                     line, and may not be the trace or a firmware file; a record that\n"
    "                     cannot be written, or is removed or replaced, stops the taking of new\n"
    "                     meters\n"
    "  --station NAME     the station's name in the record (default: the host name)\n"
    "  --operator NAME    the operator's name in the record (default: none)\n"
    "  --silence SECONDS  a meter that sends nothing and takes nothing this long in a run has\n"
    "                     failed (default 30; at least 4, or 0 for no limit)\n"
    "  --run-limit SECONDS  a meter's run that has not finished this long after its boot request\n"
    "                     has failed (default: the largest image at the boot rate with its pauses,\n"
    "                     from 7 min at 27M to 24 min at 4M)\n"
    "  --lib DIR          the folder of FlashAddrAssign.h, QR7430.ini and the loader folders\n"
    "                     (default: Lib beside this program)\n"
    QR_TRACE_OPTION_HELP
    "                     (one file for all ports: each line names its port as given)\n"
    QR_JSON_OPTION_HELP
    "                     (each port's lines name it; the board and the totals go there too)\n"
    "  --config FILE      the options from FILE's [STATION] section: each key an option's name\n"
    "                     (port, crystal, record, run-limit, ...), an option given several times\n"
    "                     one key with its values separated by blanks, a flag yes or no, the\n"
    "                     firmware files the key \"files\"; what the command line gives wins\n"
    "  --serve ADDR:PORT  serve a live page of every port, read-only, at this address, such as\n"
    "                     127.0.0.1:8080 (port 0: any free one; the address is printed): / the\n"
    "                     page, /events the --json lines as server-sent events, /status a JSON\n"
    "                     snapshot, /report the record's report; only a loopback address\n"
    "                     without --serve-token\n"
    "  --serve-token FILE  the page's secret, the first line of FILE: open the page once as\n"
    "                     /?token=SECRET, then a cookie carries it; anything else gets 403\n"
    "  -h, --help         this text\n"
    "\n";

constexpr char kStationEndHelp[] =
    "On a terminal each port has a line, redrawn in place: port, device, stage (waiting, loader 1,\n"
    "loader 2, section X with its percent, programming, no line, gone, not served, meter to go,\n"
    "stopped), meters done and failed; each finished meter and each failure is printed above them.\n"
    "Otherwise every change of stage and every event is a line of its own.\n"
    "\n"
    "Ctrl-C (or SIGTERM, SIGHUP) stops taking new meters and lets the runs under way finish; a\n"
    "second one cancels them as the window's Cancel does. The totals come last.\n"
    "\n"
    "A meter that fails before it has taken anything (its variant has no loader) is recorded\n"
    "once: its port then waits until the meter has gone (its line lost or quiet for 5 s).\n"
    "\n"
    "Each record line is handed to the disk before its meter is announced. A last line a crash\n"
    "cut off is ended when the station starts again, with a warning, and marked by a line of its\n"
    "own, so the chain goes on.\n"
    "\n"
    "Exit status: 0 when no meter failed and every meter was recorded (also after a Ctrl-C that\n"
    "let the runs finish); 1 when one failed, a record could not be written or taken, or the\n"
    "firmware did not load cleanly; 2 for a usage error.\n";

constexpr OptionDef kStationOptions[] = {{"--port", nullptr, true, true},     {"--crystal", nullptr, true},
                                         {"--reserve-program", nullptr, false}, {"--count", nullptr, true},
                                         {"--record", nullptr, true},          {"--silence", nullptr, true},
                                         {"--station", nullptr, true},         {"--operator", nullptr, true},
                                         {"--run-limit", nullptr, true},       {"--lib", nullptr, true},
                                         {"--trace", nullptr, true},           {"--json", nullptr, false},
                                         {"--serve", nullptr, true},           {"--serve-token", nullptr, true},
                                         {"--config", nullptr, true}};

struct StationChoice {
  std::vector<std::pair<std::string, Line>> ports;  // as given, and parsed
  std::vector<std::string> patterns;                // ports given as globs (IsPortPattern)
  std::string crystal;
  uintptr_t crystalIndex = 0;
  unsigned count = 0;
  std::chrono::milliseconds silence = kDefaultSilence;
  std::optional<std::chrono::milliseconds> runLimit;  // nothing: from the crystal
};

// Digits only: no sign, space, exponent or base prefix, which strtod and strtoul would take.
std::optional<unsigned long long> WholeNumber(const std::string& text, unsigned long long most) {
  // At most 12 digits, so the largest sum is 999999999999 and the loop cannot overflow before the
  // value is compared with `most`. Leading zeros use up digits too: thirteen zeros are refused.
  if (text.empty() || text.size() > 12) return std::nullopt;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > most) return std::nullopt;
  return value;
}

// Seconds as digits with an optional fraction ("2", "0.5"), to the millisecond: a time that
// would be 0 ms is refused, not taken as no time at all.
std::optional<std::chrono::milliseconds> Milliseconds(const std::string& text, unsigned long long mostSeconds) {
  // Without a point, find gives npos and substr takes the whole text. With "4.5" the whole part is
  // "4", giving 4000 ms; ".5" has an empty whole part and is refused.
  const size_t point = text.find('.');
  std::optional<unsigned long long> whole = WholeNumber(text.substr(0, point), mostSeconds);
  if (!whole) return std::nullopt;
  unsigned long long ms = *whole * 1000;
  if (point != std::string::npos) {
    const std::string fraction = text.substr(point + 1);
    if (fraction.empty() || fraction.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    // Padding on the right gives the digits their place value: "5" becomes "500", so "4.5" is 4500
    // ms. Digits past the third are dropped, so "4.12345" is 4123 ms.
    const std::string firstThree = (fraction + "00").substr(0, 3);
    ms += *WholeNumber(firstThree, 999);
  }
  // The limit is checked again with the fraction in: with a most of 3600, "3600.5" passes as a
  // whole number but makes 3600500 ms and is refused. "0.0004" comes to 0 ms and is refused as
  // well.
  if (ms == 0 || ms > mostSeconds * 1000) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

std::optional<StationChoice> ParseStationChoice(const ParsedArgs& parsed) {
  auto usage = [&parsed](const std::string& text, const char* option = "") {
    UsageError("station", parsed.Where(option) + text);
    return std::nullopt;
  };
  StationChoice choice;
  auto ports = parsed.lists.find("--port");
  if (ports == parsed.lists.end()) return usage("no port: give each with --port PORT.");
  for (const std::string& text : ports->second) {
    if (IsPortPattern(text)) {
      if (std::find(choice.patterns.begin(), choice.patterns.end(), text) != choice.patterns.end())
        return usage("the port \"" + text + "\" is given twice.", "--port");
      choice.patterns.push_back(text);
      continue;
    }
    std::optional<Line> line = ParsePort(text);
    if (!line) return usage("--port takes a port number from 1 to 1024 or a device path, not \"" + text + "\".",
                                "--port");
    for (const auto& [given, known] : choice.ports)
      if (given == text) return usage("the port \"" + text + "\" is given twice.", "--port");
    choice.ports.emplace_back(text, *line);
  }
  std::optional<uintptr_t> index = ParseCrystalOption("station", parsed);
  if (!index) return std::nullopt;
  choice.crystal = parsed.Value("--crystal");
  choice.crystalIndex = *index;
  if (parsed.Has("--count")) {
    std::optional<unsigned long long> n = WholeNumber(parsed.Value("--count"), 1000000000);
    if (!n || *n == 0)
      return usage("--count takes a whole number from 1 to 1000000000, not \"" + parsed.Value("--count") + "\".",
                   "--count");
    choice.count = static_cast<unsigned>(*n);
  }
  if (parsed.Has("--silence")) {
    // The same rule as the settings file's: at least the longest quiet time of a correct run, or 0.
    std::optional<std::chrono::milliseconds> ms =
        parsed.Value("--silence") == "0" ? std::chrono::milliseconds(0) : Milliseconds(parsed.Value("--silence"), 3600);
    if (ms && ms->count() && *ms < kShortestSilence) ms.reset();
    if (!ms)
      return usage("--silence takes seconds from 4 to 3600 (such as 30 or 4.5), or 0 for no limit, not \"" +
                   parsed.Value("--silence") + "\".",
                   "--silence");
    choice.silence = *ms;
  }
  if (parsed.Has("--run-limit")) {
    std::optional<std::chrono::milliseconds> ms = Milliseconds(parsed.Value("--run-limit"), 24 * 3600);
    if (!ms)
      return usage("--run-limit takes seconds from 0.001 to 86400 (such as 600), not \"" +
                   parsed.Value("--run-limit") + "\".",
                   "--run-limit");
    choice.runLimit = *ms;
  }
  if (parsed.operands.empty()) return usage("no firmware file to load.");
  return choice;
}

// Two names of one device (a link, "..", a port number mapped to it) would have two threads
// driving one meter. Usage error when so.
bool EachDeviceOnce(const std::vector<std::unique_ptr<StationPort>>& ports,
                    const std::vector<std::pair<std::string, Line>>& given) {
  // Entry i belongs to ports[i] and given[i]; the two lists must be in the same order, or the
  // error would name the wrong ports.
  std::vector<std::string> devices;
  for (size_t i = 0; i < ports.size(); ++i) {
    // realpath follows links and "..", so two names of one device end as the same text. It fails
    // for a device that is not there at the moment, such as an unplugged one; the plain path is
    // then compared instead. The buffer it returns is malloc'd and is freed here, where null is
    // harmless.
    char* real = realpath(ports[i]->Device().c_str(), nullptr);
    devices.push_back(real ? real : ports[i]->Device());
    std::free(real);
    // Each device is compared with the ones before it, so every pair is looked at once.
    for (size_t j = 0; j < i; ++j)
      if (devices[j] == devices[i]) {
        UsageError("station", "the ports \"" + given[j].first + "\" and \"" + given[i].first + "\" are the same device, " +
                                  devices[i] + ".");
        return false;
      }
  }
  return true;
}

// Whether `name` is the device of one of the ports already (a pattern matching a port given by
// another name): it is then no port of its own.
bool SameDeviceAsAny(const std::string& name, const std::vector<std::unique_ptr<StationPort>>& ports) {
  for (const auto& port : ports)
    if (SameFile(name, port->Device())) return true;
  return false;
}

// With no port there yet (the patterns match nothing), the firmware is loaded once on its own, so
// that one that does not load ends the station at its start as it does with ports. The image as
// every port must hold it; nothing after the board has said why not.
std::optional<std::string> LoadAlone(StationBoard& board, const std::vector<std::string>& files, const std::string& lib) {
  class LoadWindow : public TerminalWindow {
   public:
    explicit LoadWindow(StationBoard& board) : m_board(board) {}

   protected:
    void WriteLine(std::FILE* to, const std::string& line) override {
      if (to != m_err) return;
      size_t from = 0;
      for (size_t end; (end = line.find('\n', from)) != std::string::npos; from = end + 1)
        m_board.Event(line.substr(from, end - from));
      m_board.Event(line.substr(from));
    }

   private:
    StationBoard& m_board;
  } window(board);
  WorkerSession session(window, lib);
  if (!session.Start()) return std::nullopt;
  session.ChooseFirmware(files);
  std::optional<std::string> image;
  if (!window.FailureReported()) {
    CFlashImage& flash = session.Image();
    image.emplace(reinterpret_cast<const char*>(flash.m_pFlashImage.get()), flash.GetImageSaveSize());
  }
  session.Stop(kStopLimit);
  return image;
}

// The record may share its file with nothing else the station writes or reads: a trace would
// empty it, and a record line would be appended to a firmware file.
bool RecordNamedOnce(const ParsedArgs& parsed) {
  // Returns false after printing a usage error. It has to run before the trace is opened and
  // before the record is opened for appending, since either step could already change the file.
  if (!parsed.Has("--record")) return true;
  const std::string& record = parsed.Value("--record");
  std::vector<std::pair<std::string, std::string>> others;  // the option, the path
  if (parsed.Has("--trace")) others.emplace_back("the trace", parsed.Value("--trace"));
  for (const std::string& file : parsed.operands) others.emplace_back("the firmware file", file);
  for (const auto& [what, path] : others)
    if (SameFile(record, path)) {
      UsageError("station", "--record " + ShowBytes(record) + " and " + what + " " + ShowBytes(path) +
                                " are one file: give the record a file of its own.");
      return false;
    }
  return true;
}

std::string HostName() {
  // Zero-filled, with one byte held back from gethostname, so the name stays terminated even if it
  // is cut to fit. On failure the station name is empty, which does not stop the station.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// A file that cannot be read keeps its place in the list with an empty hash; no error is raised
// here, and loading the firmware is a separate step.
std::vector<FirmwareFile> HashFiles(const std::vector<std::string>& paths) {
  std::vector<FirmwareFile> files;
  for (const std::string& path : paths) files.push_back({path, FileSha256(path)});
  return files;
}

// Watches the stop signals until every port has stopped serving. The first signal stops the
// taking of new meters, the second cancels the runs under way.
// A station that follows patterns also waits for their devices while it has no port serving.
void SuperviseStation(Station& station, StopSignals& stop, StationService& service, PortFollower& follower,
                      const std::function<void(const std::string&)>& addPort) {
  int signals = 0;
  while (station.portsServing > 0 || (follower.Follows() && !station.takesNoMore)) {
    pollfd fds[2] = {{stop.Fd(), POLLIN, 0}, {follower.Fd(), POLLIN, 0}};  // poll skips a -1
    poll(fds, 2, 100);
    service.Turn();
    // A hub that brings several adapters at once: each one's firmware load is a turn of its own,
    // so the watchdog hears from the station between them.
    if (!station.takesNoMore)
      for (const std::string& name : follower.NewMatches()) {
        addPort(name);
        service.Turn();
      }
    if (!(fds[0].revents & POLLIN)) continue;
    const int signal = stop.Take();
    if (!signal) continue;
    if (++signals == 1) {
      station.TakeNoMore();
      service.Stopping();
      station.board.Event("Stopping on " + SignalName(signal) +
                          ": no new meters; the runs under way finish (press Ctrl-C again to cancel them).");
    } else {
      station.cancelSignal = signal;
    }
  }
  service.Turn();  // the last meters counted
}

// The station's first event line: the command, the tool and every port as given.
void JsonStart(JsonEventStream& json, const StationChoice& choice) {
  std::string ports;
  for (const auto& [given, line] : choice.ports) ports += (ports.empty() ? "" : ",") + JsonText(given);
  for (const std::string& given : choice.patterns) ports += (ports.empty() ? "" : ",") + JsonText(given);
  json.Write("start", {},
             ",\"command\":\"station\"," + JsonField("tool", "qr7430-flash " + GetVersionString()) + ",\"ports\":[" +
                 ports + "]");
}

// The station's last event line, with its counts and exit status; nothing follows it.
int JsonEnd(Station& station, int status) {
  // Without --json the status passes straight through, so callers return this function's result in
  // both cases.
  if (!station.json) return status;
  station.json->Write("end", {},
                      ",\"done\":" + std::to_string(station.done) + ",\"failed\":" + std::to_string(station.failed) +
                          ",\"not_recorded\":" + std::to_string(station.notRecorded) +
                          ",\"exit\":" + std::to_string(status));
  // The stream is closed here, so every way out of RunStation after JsonStart must call this once,
  // and last.
  station.json->Close();
  return status;
}

// Called after the port threads are joined, so the counts no longer change between the lines
// printed and the exit status worked out.
int Totals(Station& station, std::FILE* out) {
  // The board writes to the same stream as the totals; closing it first leaves the rows drawn and
  // puts the totals below them.
  station.board.Close();
  if (station.notRecorded)
    std::fprintf(out, "Meters: %u done, %u failed, %u not recorded (the record could not be written).\n",
                 station.done.load(), station.failed.load(), station.notRecorded.load());
  else
    std::fprintf(out, "Meters: %u done, %u failed.\n", station.done.load(), station.failed.load());
  std::fflush(out);
  // One failed meter or one unrecorded meter is enough for kExitFailed. A stop by signal does not
  // count by itself.
  return JsonEnd(station, station.failed || station.notRecorded ? kExitFailed : kExitDone);
}

// --serve and --serve-token: the page's server, bound and serving, or nothing with `status` the
// command's exit status.
std::unique_ptr<PageServer> StartPage(const ParsedArgs& parsed, StationBoard& board, const std::string& stationName,
                                      int& status) {
  status = kExitUsage;
  if (!parsed.Has("--serve")) {
    if (parsed.Has("--serve-token")) UsageError("station", "--serve-token goes with --serve.");
    return nullptr;
  }
  std::optional<ServeAddress> where = ParseServeAddress(parsed.Value("--serve"));
  if (!where) {
    UsageError("station", "--serve takes ADDR:PORT, such as 127.0.0.1:8080 or [::1]:8080, not \"" +
                              parsed.Value("--serve") + "\".");
    return nullptr;
  }
  std::optional<std::string> token;
  if (parsed.Has("--serve-token")) {
    std::string why;
    token = ReadServeToken(parsed.Value("--serve-token"), why);
    if (!token) {
      UsageError("station", "--serve-token " + ShowBytes(parsed.Value("--serve-token")) + ": " + why + ".");
      return nullptr;
    }
  } else if (!where->loopback) {
    UsageError("station", "--serve " + parsed.Value("--serve") +
                              " can be reached from other machines: give the page a secret with --serve-token FILE.");
    return nullptr;
  }
  auto page = std::make_unique<PageServer>(
      LiveState::Identity{stationName, parsed.Value("--operator"), parsed.Value("--crystal"),
                          "qr7430-flash " + GetVersionString()},
      [&board] { return board.Rows(); }, parsed.Has("--record") ? parsed.Value("--record") : std::string(), token);
  std::string why;
  if (!page->Start(*where, why)) {
    std::fprintf(stderr, "Error: Cannot serve the live page at %s: %s.\n", parsed.Value("--serve").c_str(), why.c_str());
    status = kExitFailed;
    return nullptr;
  }
  board.OnChange([p = page.get()] { p->BoardChanged(); });
  return page;
}

}  // namespace

int RunStation(const Args& args) {
  std::optional<ParsedArgs> parsed = ParseArgs("station", args, kStationOptions);
  if (!parsed) return kExitUsage;
  if (parsed->help) {
    for (const char* text : {kStationHelp, kPortHelp, "\n", kStationEndHelp}) std::fputs(text, stdout);
    return kExitDone;
  }
  if (!ApplyStationConfig("station", *parsed, kStationOptions)) return kExitUsage;
  std::optional<StationChoice> choice = ParseStationChoice(*parsed);
  if (!choice) return kExitUsage;

  StopSignals stop;  // first: every thread started later inherits the blocked signals
  // A record that reaches a file size limit is a write that fails and is reported, not a kill.
  std::signal(SIGXFSZ, SIG_IGN);
  // With --json standard output holds the event lines only: the board and the totals go to
  // standard error.
  const bool jsonOut = parsed->Has("--json");
  std::FILE* const human = jsonOut ? stderr : stdout;
  StationBoard board(human, isatty(fileno(human)) == 1);
  const std::string stationName = parsed->Has("--station") ? parsed->Value("--station") : HostName();
  // Before the event lines' stream, which writes into it; the page hears the lines --json writes.
  int pageStatus = kExitDone;
  std::unique_ptr<PageServer> page = StartPage(*parsed, board, stationName, pageStatus);
  if (!page && parsed->Has("--serve")) return pageStatus;
  if (!page && parsed->Has("--serve-token")) return kExitUsage;
  std::FILE* const jsonFile = page ? page->EventFile(jsonOut ? stdout : nullptr) : jsonOut ? stdout : nullptr;
  std::unique_ptr<JsonEventStream> json = jsonFile ? std::make_unique<JsonEventStream>(jsonFile) : nullptr;
  Station station{board};
  station.json = json.get();
  station.crystal = choice->crystal;
  station.crystalIndex = choice->crystalIndex;
  station.reserveProgram = parsed->Has("--reserve-program");
  station.silenceLimit = choice->silence;
  station.runLimit = choice->runLimit.value_or(DefaultRunLimit(choice->crystalIndex));
  station.count = choice->count;

  if (!RecordNamedOnce(*parsed)) return kExitUsage;
  bool traceFailed = false;
  std::unique_ptr<TraceFile> trace = OpenTraceOption("station", *parsed, traceFailed);
  if (traceFailed) return kExitFailed;
  station.trace = trace.get();
  if (trace) trace->OnFailure([&board](const std::string& text) { board.Event("Warning: " + text); });

  std::vector<std::unique_ptr<StationPort>> ports;
  for (const auto& [text, line] : choice->ports)
    ports.push_back(std::make_unique<StationPort>(station, text, line, parsed->Value("--lib")));
  if (!EachDeviceOnce(ports, choice->ports)) return kExitUsage;
  PortFollower follower(choice->patterns, station.lineRetry);
  auto portFound = [&](const std::string& name) {
    auto port = std::make_unique<StationPort>(station, name, *ParsePort(name), parsed->Value("--lib"));
    port->FoundByPattern();
    return port;
  };
  for (const std::string& name : follower.NewMatches())
    if (!SameDeviceAsAny(name, ports)) ports.push_back(portFound(name));
  // From here every way out ends the lines with `end`.
  if (json) JsonStart(*json, *choice);
  if (page) {
    if (jsonOut) json->Write("serve", {}, "," + JsonField("url", page->Url()));
    board.Event("The live page: " + page->Url() + (parsed->Has("--serve-token") ? " (open it once as ?token=SECRET)" : ""));
  }
  station.files = HashFiles(parsed->operands);
  bool loaded = true;
  for (auto& port : ports) loaded = port->Prepare(parsed->operands) && loaded;
  std::string image;  // as every port holds it, those found later too
  if (loaded) {
    std::optional<std::string> alone;
    if (ports.empty()) alone = LoadAlone(board, parsed->operands, parsed->Value("--lib"));
    loaded = !ports.empty() || alone;
    image = alone ? *alone : loaded ? std::string(ports.front()->ImageBytes()) : std::string();
    station.imageSha256 = Sha256Of(image);
    if (page) page->SetFirmware(station.files, station.imageSha256);
    for (auto& port : ports)
      if (port->ImageBytes() != image) {
        board.Event("Error: The firmware files changed while they were loaded: load them again.");
        loaded = false;
        break;
      }
  }
  if (!loaded) {
    board.Event("Error: Nothing was sent to any meter: the firmware files did not load cleanly.");
    for (auto& port : ports) port->StopWorker(kStopLimit);
    return JsonEnd(station, kExitFailed);
  }
  // Opened once the firmware is loaded, so that a load that fails leaves no record file behind.
  RecordFile record;
  if (parsed->Has("--record")) {
    std::string reason;
    record.SetIdentity(stationName, parsed->Value("--operator"),
                       "qr7430-flash " + GetVersionString());
    if (!record.Open(parsed->Value("--record"), reason)) {
      board.Close();
      std::fprintf(stderr, "Error: Cannot open the record file %s: %s. Nothing was sent to any meter.\n",
                   ShowBytes(parsed->Value("--record")).c_str(), reason.c_str());
      for (auto& port : ports) port->StopWorker(kStopLimit);
      return JsonEnd(station, kExitFailed);
    }
    if (!record.Notice().empty()) board.Event("Warning: " + record.Notice());
    station.record = &record;
  }

  StationService service(station, stationName, parsed->Value("--operator"));
  for (auto& port : ports) port->StartServing();
  // An adapter plugged in while the station runs: a port like the others, once its worker holds
  // the same image.
  auto addPort = [&](const std::string& name) {
    if (SameDeviceAsAny(name, ports)) return;
    ports.push_back(portFound(name));
    StationPort& port = *ports.back();
    if (port.Prepare(parsed->operands) && port.ImageBytes() == image) {
      board.Event("port " + name + ": found; it takes meters from now on.");
      port.StartServing();
    } else {
      board.Event("Error: port " + name + ": the firmware did not load as it did at the start; this port is not served.");
      port.NotServed();
    }
  };
  SuperviseStation(station, stop, service, follower, addPort);
  for (auto& port : ports) port->JoinServing();
  bool allEnded = true;
  for (auto& port : ports) {
    allEnded = port->StopWorker(kStopLimit) && allEnded;
    service.Turn();  // many ports' workers may take longer together than the watchdog waits
  }
  const int status = Totals(station, human);
  if (!allEnded) {
    std::fprintf(stderr, "Warning: A transfer to a meter was still under way; it ends here, unfinished.\n");
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace qr::station
