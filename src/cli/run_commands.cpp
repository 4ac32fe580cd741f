// qr7430-flash update, erase and send: the window's Update and Cancel, and its command box, on
// the meter's serial line.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "cli/commands.h"
#include "cli/draining_port.h"
#include "cli/options.h"
#include "cli/received_text.h"
#include "cli/run_lines.h"
#include "cli/run_window.h"
#include "cli/worker_session.h"
#include "frontend/json_text.h"
#include "platform/cn_comm.h"
#include "platform/messages.h"
#include "platform/serial_settings.h"
#include "platform/version_info.h"

namespace qr::cli {

std::optional<Line> ParsePort(const std::string& text) {
  if (text.find('/') != std::string::npos) return Line{1, text};
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  unsigned long n = std::strtoul(text.c_str(), nullptr, 10);
  if (n < 1 || n > 1024) return std::nullopt;
  return Line{static_cast<uint32_t>(n), {}};
}

std::optional<uintptr_t> ParseCrystalOption(const char* command, const ParsedArgs& parsed) {
  if (!parsed.Has("--crystal")) {
    UsageError(command, "no crystal: give it with --crystal XTAL (4M, 8M, 13.5M, 16M or 27M).");
    return std::nullopt;
  }
  const std::string text = parsed.Value("--crystal");
  for (uintptr_t i = 0; i < std::size(kCrystals); ++i)
    if (text == kCrystals[i]) return i;
  UsageError(command, parsed.Where("--crystal") + "--crystal takes 4M, 8M, 13.5M, 16M or 27M, not \"" + text + "\".");
  return std::nullopt;
}

std::unique_ptr<ISerialPort> MakePort(const Line& line, const SharedState& app) {
  auto comm = std::make_unique<cnComm>();
  if (!line.device.empty()) {
    comm->SetPortMap([device = line.device](uint32_t) { return device; });
  } else {
    UsePortMapOf(*comm, app.m_folders);
  }
  return comm;
}

std::unique_ptr<TraceFile> OpenTraceOption(const char* command, const ParsedArgs& parsed, bool& failed) {
  failed = false;
  if (!parsed.Has("--trace")) return nullptr;
  std::string error;
  std::unique_ptr<TraceFile> file = TraceFile::Create(parsed.Value("--trace"), std::string("qr7430-flash ") + command, error);
  if (!file) {
    std::fprintf(stderr, "Error: Cannot write the trace %s\n", ShowBytes(error).c_str());
    failed = true;
  }
  return file;
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

namespace {

using namespace std::chrono_literals;

// After a run ends the worker is normally idle and quits at once. In the middle of a transfer
// it carries on to the transfer's end (a whole section can take minutes): that is not waited for.
constexpr auto kRunStopLimit = 3s;
// A command's bytes must leave the line before the worker closes the port on quitting. 16 bytes
// take 1.4 ms at 115200 bit/s and 53 ms at 300; an adapter may hold them a little longer.
constexpr unsigned kSendDrainLimitMs = 3000;
constexpr unsigned kAdapterMarginMs = 100;
constexpr auto kSendStopLimit = 5s;


constexpr char kRunEndHelp[] =
    "Standard output shows the status log as the window's log shows it, each text whole on its\n"
    "own line, and the progress: a bar on a terminal, else lines \"Progress: N%\". Bytes the meter\n"
    "sends while no run is under way show as lines \"Received: ...\" (split at line feeds; control\n"
    "characters as \\xNN, bytes that are no UTF-8 as U+FFFD). Every message box of the updater goes\n"
    "to standard error as \"Error: ...\" or \"Warning: ...\".\n"
    "\n"
    "The run ends as the window's Cancel ends it (\"Stop updating!!!\": the port is reopened with\n"
    "115200,N,8,1 and what the meter sends later is received text) on any message box, such as\n"
    "\"Can't open port!\", \"Open pgm1 failed!\" or a lost port; when the meter fails the run\n"
    "(it says it is finished before programming began, or asks for a loader a fourth time); when\n"
    "the meter, once it has asked for loader 1, sends nothing the run acts on and takes nothing\n"
    "for 30 s (the settings file's [UPDATE] silence, in seconds, as in the window); when the time\n"
    "limit or the run limit from the boot request passes; on Ctrl-C (SIGINT),\n"
    "SIGTERM or SIGHUP (the terminal closed). A lost port ends it without the reopen.\n"
    "The last lines on standard error then name the cause, \"Cause: NAME (ID)\", with a hint:\n"
    "no_boot_request, unreadable_at_boot_rate, loader_missing, silent_meter, line_lost, stopped,\n"
    "run_too_long, finished_early, meter_restarts, meter_error or no_such_device (also when the\n"
    "port's device is not there at the start, before anything is sent). After 10 s without a boot\n"
    "request a log line says so (the run goes on waiting), as does a line of bytes that are no\n"
    "boot request. A section or loader 2 under way then stops at its next block; loader 1 with its\n"
    "pause is given 3 s to end; after that, or at once on a second Ctrl-C, the program ends\n"
    "without it, and the meter gets no more of it. A\n"
    "closed standard output (a pipe whose reader has gone) never cuts a transfer short.\n"
    "\n"
    "Exit status: 0 once the meter said the run was finished (\"5.Update finished!!!\") and\n"
    "nothing was reported on standard error; 1 otherwise; 2 for a usage error.\n";

constexpr char kUpdateHelp[] =
    "Usage: qr7430-flash update --port PORT --crystal XTAL [--reserve-program]\n"
    "                           [--timeout SECONDS] [--lib DIR] [--trace FILE] [--json] FILE...\n"
    "\n"
    "Updates the meter's firmware as the updater's window does: opens the port with 115200,N,8,1,\n"
    "loads the firmware files as \"qr7430-flash image\" does, then presses Update. The port is\n"
    "reopened at the boot rate of the crystal, and the meter drives the run: loader 1 and loader 2\n"
    "from the Lib folder, the parameter block, the sections it asks for, its programming progress.\n"
    "\n"
    "FILE, in the order given: *.s S-record files, *.bin section files or a whole flash map (see\n"
    "\"qr7430-flash image --help\"). Nothing is sent when any file does not load cleanly.\n"
    "\n"
    "Options:\n"
    "  --port PORT        the meter's serial port (required)\n"
    "  --crystal XTAL     the meter's crystal: 4M, 8M, 13.5M, 16M or 27M (required); it sets the\n"
    "                     boot rate (9600, 19200, 57600, 38400, 115200 bit/s) and the loader file\n"
    "                     Qr7430C/Pgm_XTAL.bin or Qr7430M/Pgm_XTAL.bin\n"
    "  --reserve-program  the window's \"Reserve Program\" box, sent to the meter in the parameter\n"
    "                     block\n"
    "  --timeout SECONDS  give up when the run has not finished this long after Update (default:\n"
    "                     no limit, as in the window)\n"
    QR_TRACE_OPTION_HELP
    QR_JSON_OPTION_HELP
    "  --lib DIR          the folder of FlashAddrAssign.h, QR7430.ini and the loader folders\n"
    "                     Qr7430C and Qr7430M (default: see qr7430-flash folders)\n"
    "  -h, --help         this text\n"
    "\n";

constexpr char kEraseHelp[] =
    "Usage: qr7430-flash erase --port PORT --crystal XTAL [--timeout SECONDS] [--lib DIR]\n"
    "                          [--trace FILE] [--json]\n"
    "\n"
    "Erases the meter's flash: the command \"initflash\" of the window's command box. The port is\n"
    "opened with 115200,N,8,1, then reopened at the boot rate of the crystal; the run goes as an\n"
    "update (loader 1, loader 2) but its parameter block asks the meter to erase.\n"
    "\n"
    "Options:\n"
    "  --port PORT        the meter's serial port (required)\n"
    "  --crystal XTAL     the meter's crystal: 4M, 8M, 13.5M, 16M or 27M (required)\n"
    "  --timeout SECONDS  give up when the run has not finished this long after it started\n"
    "                     (default: no limit)\n"
    QR_TRACE_OPTION_HELP
    QR_JSON_OPTION_HELP
    "  --lib DIR          the folder of FlashAddrAssign.h, QR7430.ini and the loader folders\n"
    "                     (default: see qr7430-flash folders)\n"
    "  -h, --help         this text\n"
    "\n";

constexpr char kSendHelp[] =
    "Usage: qr7430-flash send --port PORT [--settings TEXT] [--trace FILE] reset|pcdemo\n"
    "\n"
    "Sends a command of the window's command box to the meter: reset sends 16 bytes 0xFF, pcdemo\n"
    "16 bytes 0xEE, at the line settings TEXT (default 115200,N,8,1: rate, parity N, E, O, M or S,\n"
    "data bits 5 to 8, stop bits 1, 1.5 or 2). The program ends once the bytes have left the line.\n"
    "\n"
    "Options:\n"
    "  --port PORT        the serial port (required)\n"
    "  --settings TEXT    the line settings (default 115200,N,8,1)\n"
    QR_TRACE_OPTION_HELP
    "  -h, --help         this text\n"
    "\n";

constexpr char kSendEndHelp[] =
    "Bytes the meter sends meanwhile show as lines \"Received: ...\".\n"
    "\n"
    "Exit status: 0 when the bytes were sent; 1 when the port could not be opened (the reason goes\n"
    "to standard error) or on Ctrl-C; 2 for a usage error.\n";


// What update and erase share: the line, the crystal, the time limit and the Lib folder.
struct RunChoice {
  Line line;
  std::string portText;  // as given
  std::string crystal;
  uintptr_t crystalIndex = 0;
  std::optional<std::chrono::duration<double>> timeout;
  std::string lib;
  bool json = false;  // the run's events as JSON lines on standard output
};

// The --port option, checked. Nothing after a usage error (already printed).
std::optional<Line> ParseLineOption(const char* command, const ParsedArgs& parsed) {
  if (!parsed.Has("--port")) {
    UsageError(command, "no port: give it with --port PORT.");
    return std::nullopt;
  }
  std::optional<Line> line = ParsePort(parsed.Value("--port"));
  if (!line)
    UsageError(command, "--port takes a port number from 1 to 1024 or a device path such as /dev/ttyUSB0, not \"" +
                            parsed.Value("--port") + "\".");
  return line;
}

// The options update and erase share, checked. Nothing after a usage error (already printed).
std::optional<RunChoice> ParseRunChoice(const char* command, const ParsedArgs& parsed) {
  RunChoice choice;
  auto usage = [command](const std::string& text) {
    UsageError(command, text);
    return std::nullopt;
  };
  std::optional<Line> line = ParseLineOption(command, parsed);
  if (!line) return std::nullopt;
  choice.line = *line;
  choice.portText = parsed.Value("--port");
  std::optional<uintptr_t> index = ParseCrystalOption(command, parsed);
  if (!index) return std::nullopt;
  choice.crystal = parsed.Value("--crystal");
  choice.crystalIndex = *index;
  if (parsed.Has("--timeout")) {
    const std::string text = parsed.Value("--timeout");
    char* end = nullptr;
    double seconds = std::strtod(text.c_str(), &end);
    if (*end || !std::isfinite(seconds) || seconds <= 0 || seconds > 1e6)
      return usage("--timeout takes a number of seconds above 0, not \"" + text + "\".");
    choice.timeout = std::chrono::duration<double>(seconds);
  }
  choice.lib = parsed.Value("--lib");
  choice.json = parsed.Has("--json");
  return choice;
}



void ReportStop(RunWindow& window, int signal) { window.Report("Error", "Stopped by " + SignalName(signal) + "."); }

// Starts the worker on the line and has it open the port, as the window does at start. True once
// the port is open; a port that is not has been reported by the worker.
bool StartOnLine(WorkerSession& session, RunWindow& window, const StopSignals& stop, std::unique_ptr<ISerialPort> port,
                 const Line& line, const std::string& settings) {
  if (!session.Start(std::move(port))) return false;
  const unsigned before = window.PortReports();
  session.RequestPortOpen(line.port, settings);
  // Not ended by an earlier report (a layout warning): the worker answers every request.
  auto reported = window.WaitFor([&] { return window.PortReports() > before; }, {}, false);
  if (reported == RunWindow::WaitEnd::Stopped) ReportStop(window, stop.Received());
  return reported == RunWindow::WaitEnd::Reached && window.PortOpen();
}

// Lets the worker quit and waits for it at most `limit`. 0 once it has ended; else the stop signal
// that came meanwhile, or -1 when the limit passed (a transfer runs on with its pauses).
int WaitForWorkerEnd(WorkerSession& session, StopSignals& stop, std::chrono::milliseconds limit) {
  session.Link().Post(WM_QUIT);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (session.App().g_dwWorkerThreadId != 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd signals{stop.Fd(), POLLIN, 0};
    if (poll(&signals, 1, static_cast<int>(std::min<long long>(left.count(), 2))) > 0 && (signals.revents & POLLIN))
      if (int signal = stop.Take()) return signal;
  }
  session.Stop(limit);  // it has ended: only the join is left
  return 0;
}

// Lets the worker quit; a worker still inside a transfer is left to end with the process, after the
// limit or at once on another stop signal. `last` runs once the worker has ended or been given
// up on, before the warning about that.
int Finish(WorkerSession& session, RunWindow& window, StopSignals& stop, int status, std::chrono::milliseconds limit,
           const std::function<void()>& last = {}) {
  const int end = WaitForWorkerEnd(session, stop, limit);
  window.EndProgress();
  if (last) last();
  if (end == 0) return status;
  if (end > 0)
    window.Report("Warning", "Stopped by " + SignalName(end) +
                                 " while a transfer to the meter was still under way; it ends here, unfinished.");
  else
    window.Report("Warning", "A transfer to the meter was still under way; it ends here, unfinished.");
  std::fflush(nullptr);
  std::_Exit(status);
}

// The cause of a run that did not finish, on standard error with its hint.
void ReportCause(RunWindow& window, const RunCauseReport& report) {
  window.Report("Cause", RunCauseName(report.cause) + " (" + report.Id() + ")" +
                             (report.hint.empty() ? "" : "\n" + report.hint));
}

// update and erase: the window as it starts, on the meter's line.
struct RunSession {
  RunSession(const char* command, const RunChoice& choice, std::unique_ptr<TraceFile> trace)
      : json(choice.json ? std::make_unique<JsonEventStream>(stdout) : nullptr),
        // With --json standard output holds the event lines only: the log goes to standard error,
        // and the percentages are events.
        window(&stop, json ? stderr : stdout, stderr, !json),
        traceFile(std::move(trace)),
        observer(traceFile.get(), choice.portText, json.get()),
        session(window, choice.lib) {
    if (json)
      json->Write("start", choice.portText,
                  "," + JsonField("command", command) + "," + JsonField("tool", "qr7430-flash " + GetVersionString()));
    window.Attach(session.App());
    window.SetCrystalText(choice.crystal);
    session.ObserveRun(observer);
    if (traceFile) traceFile->OnFailure([this](const std::string& text) { window.Warn(text); });
  }
  bool Open(const RunChoice& choice) {
    // Watched, for the silence rule.
    auto port = std::make_unique<WatchedPort>(MakePort(choice.line, session.App()));
    window.Watch().Attach(port.get(), &session.App());
    const SilenceSetting silence = SilenceSettingOf(session.App().SettingsFile());
    window.Watch().SetSilenceLimit(silence.limit);
    if (!silence.problem.empty()) window.Log("Warning: " + silence.problem);
    if (!StartOnLine(session, window, stop, std::move(port), choice.line, kDefaultSettings)) {
      // A device that is not there is the run's cause, for a script as for the window.
      if (std::optional<RunCauseReport> cause = observer.LineNotOpened(choice.line.port, window.FirstReport()))
        ReportCause(window, *cause);
      return false;
    }
    // The port is open, but the worker's start reported a problem (the flash layout): say why the
    // command ends here.
    if (!window.FailureReported()) return true;
    window.Report("Error", "Nothing was sent to the meter: see the report above.");
    return false;
  }
  // The run begins: its cause is watched from here.
  void BeginRun(const RunChoice& choice) {
    window.Watch().Begin(DefaultRunLimit(choice.crystalIndex));
    observer.Begin(choice.line.port, choice.crystal);
  }
  // The command ends with `status`; the event lines end with the result.
  int Finish(int status) {
    return cli::Finish(session, window, stop, status, kRunStopLimit, [&] {
      observer.Result(window.RunDone(), window.FirstReport(), status);
      if (json) json->Close();
    });
  }

  StopSignals stop;  // first: every thread started later inherits the blocked signals
  std::unique_ptr<JsonEventStream> json;
  RunWindow window;
  std::unique_ptr<TraceFile> traceFile;
  RunObserver observer;  // before the session: its worker tells the observer to its end
  WorkerSession session;
};

// How often a run's own log lines (no boot request yet) are looked for while it waits.
constexpr auto kRunLookInterval = std::chrono::milliseconds(250);

// Follows the run the worker has started until the meter finishes it, or cancels it as the
// window's Cancel does. A run that does not finish ends with one cause.
int FollowRun(RunSession& run, const RunChoice& choice, const char* what) {
  RunWindow& window = run.window;
  RunObserver& observer = run.observer;
  std::optional<RunWindow::Clock::time_point> deadline;
  if (choice.timeout)
    deadline = RunWindow::Clock::now() + std::chrono::duration_cast<RunWindow::Clock::duration>(*choice.timeout);
  RunWindow::WaitEnd end;
  bool silent = false;
  bool tooLong = false;
  // Woken now and then for the run's own log lines and the silence rule; the time limit is the
  // command's own.
  for (;;) {
    const auto look = RunWindow::Clock::now() + kRunLookInterval;
    end = window.WaitFor([&] { return window.RunDone(); }, deadline ? std::min(*deadline, look) : look);
    for (const std::string& line : observer.Tick()) window.Log(line);
    silent = end == RunWindow::WaitEnd::TimedOut && window.Watch().SilenceBroken();
    tooLong = end == RunWindow::WaitEnd::TimedOut && !silent && window.Watch().RunTooLong();
    if (end != RunWindow::WaitEnd::TimedOut || silent || tooLong || (deadline && RunWindow::Clock::now() >= *deadline))
      break;
  }
  if (window.RunDone()) {
    // Something reported on the way (the reopen after the end failed) still fails the command.
    return run.Finish(window.FailureReported() ? kExitFailed : kExitDone);
  }
  RunEnd how = RunEnd::Failure;
  if (silent) {
    how = RunEnd::Silence;
  } else if (tooLong) {
    how = RunEnd::TimeLimit;
  } else if (end == RunWindow::WaitEnd::TimedOut) {
    char reason[160];
    std::snprintf(reason, sizeof reason, "The %s did not finish within %g s.", what, choice.timeout->count());
    window.Report("Error", reason);
    how = RunEnd::TimeLimit;
  } else if (end == RunWindow::WaitEnd::Stopped) {
    ReportStop(window, run.stop.Received());
    how = RunEnd::Stopped;
  }
  // Into the trace before the Cancel's line events, so that a replay gives the same order.
  const RunCauseReport cause =
      observer.End(how, std::chrono::duration<double>(window.Watch().SilenceLimit()).count());
  if (cause.cause == RunCause::LineLost) {
    // The worker has closed the port of a line that is gone: a Cancel's reopen could only fail
    // again and report the same loss a second time.
    run.session.App().g_bUpdating = 0;
  } else {
    run.session.Cancel();
  }
  ReportCause(window, cause);
  return run.Finish(kExitFailed);
}

constexpr OptionDef kUpdateOptions[] = {{"--port", nullptr, true},
                                         {"--crystal", nullptr, true},
                                         {"--reserve-program", nullptr, false},
                                         {"--timeout", nullptr, true},
                                         {"--lib", nullptr, true},
                                         {"--trace", nullptr, true},
                                         {"--json", nullptr, false}};
constexpr OptionDef kEraseOptions[] = {{"--port", nullptr, true},
                                       {"--crystal", nullptr, true},
                                       {"--timeout", nullptr, true},
                                       {"--lib", nullptr, true},
                                       {"--trace", nullptr, true},
                                       {"--json", nullptr, false}};
constexpr OptionDef kSendOptions[] = {
    {"--port", nullptr, true}, {"--settings", nullptr, true}, {"--trace", nullptr, true}};

// Parses a command's arguments; prints its help when asked. Nothing when the command ends here,
// with `status` set.
std::optional<ParsedArgs> Parse(const char* command, const Args& args, std::span<const OptionDef> options,
                                std::initializer_list<const char*> help, int& status) {
  std::optional<ParsedArgs> parsed = ParseArgs(command, args, options);
  status = kExitUsage;
  if (parsed && parsed->help) {
    for (const char* text : help) std::fputs(text, stdout);
    status = kExitDone;
    return std::nullopt;
  }
  return parsed;
}

// The arguments of update or erase. Nothing when the command ends here, with `status` set.
std::optional<RunChoice> ParseRun(const char* command, const Args& args, std::span<const OptionDef> options,
                                  const char* help, ParsedArgs& parsed, int& status) {
  std::optional<ParsedArgs> p = Parse(command, args, options, {help, kPortHelp, "\n", kRunEndHelp}, status);
  if (!p) return std::nullopt;
  parsed = std::move(*p);
  return ParseRunChoice(command, parsed);
}

}  // namespace

int RunUpdate(const Args& args) {
  int status = kExitUsage;
  ParsedArgs parsed;
  std::optional<RunChoice> choice = ParseRun("update", args, kUpdateOptions, kUpdateHelp, parsed, status);
  if (!choice) return status;
  if (parsed.operands.empty()) return UsageError("update", "no firmware file to load.");

  bool traceFailed = false;
  std::unique_ptr<TraceFile> trace = OpenTraceOption("update", parsed, traceFailed);
  if (traceFailed) return kExitFailed;

  RunSession run("update", *choice, std::move(trace));
  if (!run.Open(*choice)) return run.Finish(kExitFailed);
  run.session.App().g_bReserveProgram = parsed.Has("--reserve-program") ? 1 : 0;
  run.session.ChooseFirmware(parsed.operands);
  if (run.window.FailureReported()) {
    run.window.Report("Error", "Nothing was sent to the meter: the firmware files did not load cleanly.");
    return run.Finish(kExitFailed);
  }
  if (run.stop.Take()) {
    ReportStop(run.window, run.stop.Received());
    return run.Finish(kExitFailed);
  }
  run.BeginRun(*choice);
  if (const std::string refusal = run.session.Update(choice->crystalIndex); !refusal.empty()) {
    run.window.Report("Error", refusal);
    return run.Finish(kExitFailed);
  }
  return FollowRun(run, *choice, "update");
}

int RunErase(const Args& args) {
  int status = kExitUsage;
  ParsedArgs parsed;
  std::optional<RunChoice> choice = ParseRun("erase", args, kEraseOptions, kEraseHelp, parsed, status);
  if (!choice) return status;
  if (!parsed.operands.empty()) return UsageError("erase", "erase takes no files: \"" + parsed.operands[0] + "\".");

  bool traceFailed = false;
  std::unique_ptr<TraceFile> trace = OpenTraceOption("erase", parsed, traceFailed);
  if (traceFailed) return kExitFailed;

  RunSession run("erase", *choice, std::move(trace));
  if (!run.Open(*choice)) return run.Finish(kExitFailed);
  run.BeginRun(*choice);
  run.session.SendCommand("initflash", choice->crystalIndex);
  return FollowRun(run, *choice, "erase run");
}

int RunSend(const Args& args) {
  int status = kExitUsage;
  std::optional<ParsedArgs> parsed = Parse("send", args, kSendOptions, {kSendHelp, kPortHelp, "\n", kSendEndHelp}, status);
  if (!parsed) return status;
  std::optional<Line> line = ParseLineOption("send", *parsed);
  if (!line) return kExitUsage;
  const std::string settings = parsed->Has("--settings") ? parsed->Value("--settings") : kDefaultSettings;
  if (!ParseSerialSettings(settings))
    return UsageError("send", "--settings takes a line settings text such as 115200,N,8,1, not \"" + settings + "\".");
  if (parsed->operands.size() != 1) return UsageError("send", "give one command word: reset or pcdemo.");
  const std::string word = parsed->operands[0];
  if (word != "reset" && word != "pcdemo")
    return UsageError("send", "the command word is reset or pcdemo, not \"" + word + "\".");

  bool traceFailed = false;
  std::unique_ptr<TraceFile> traceFile = OpenTraceOption("send", *parsed, traceFailed);
  if (traceFailed) return kExitFailed;

  StopSignals stop;
  RunWindow window(&stop);
  RunObserver observer(traceFile.get(), parsed->Value("--port"));  // outlives the worker
  WorkerSession session(window, {});
  session.App().m_bReadFlashLayout = false;  // the patterns need no firmware layout
  window.Attach(session.App());
  if (traceFile) {
    session.ObserveRun(observer);
    traceFile->OnFailure([&window](const std::string& text) { window.Warn(text); });
  }
  auto port = std::make_unique<DrainingPort>(MakePort(*line, session.App()), kSendDrainLimitMs, kAdapterMarginMs);
  if (!StartOnLine(session, window, stop, std::move(port), *line, settings))
    return Finish(session, window, stop, kExitFailed, kSendStopLimit);
  // The worker takes the word, then the quit; closing the port lets the bytes leave first.
  session.SendCommand(word, 0);
  return Finish(session, window, stop, kExitDone, kSendStopLimit);
}

}  // namespace qr::cli
