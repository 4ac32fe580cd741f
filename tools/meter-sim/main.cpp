// qr7430-meter-sim: a simulated meter on a pseudo-terminal, for tests and demonstrations.
// The first line on standard output is the device path to give the updater as its port.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "frontend/run_trace.h"
#include "meter_sim.h"

namespace {

// Printed whole by --help and used nowhere else: parsing does not read it, so an option added to
// or changed in main has to be changed here by hand, its default included.
const char kHelp[] =
    "Usage: qr7430-meter-sim [OPTIONS]\n"
    "A simulated QR7430 meter on a pseudo-terminal. Prints the device path it serves on the\n"
    "first line, then a transcript of each run. Give the path to the updater as its port.\n"
    "\n"
    "  --variant C|M          chip variant: C asks for loader 1 with 'W', M with 'V' (default C)\n"
    "  --crystal XTAL         4M, 8M, 13.5M, 16M or 27M: the boot rate (default 27M)\n"
    "  --sections LETTERS     sections asked for after the parameter block, such as CFBE or A;\n"
    "                         none for an erase run (default CFBE)\n"
    "  --runs N               runs to play one after the other (default 1)\n"
    "  --keep-going           play the next run also after one that did not go as planned\n"
    "  --between MS           pause before each run after the first: the next meter being plugged in\n"
    "  --link PATH            a stable name for the line: a symbolic link to the pseudo-terminal,\n"
    "                         moved to a new one when a run after a cut line begins\n"
    "  --adapter-host-end     the line is the host end of an emulated USB-serial adapter: opens\n"
    "                         show as line settings (packet mode with EXTPROC), not as flushes\n"
    "  --progress-gap MS      pause between programming progress bytes (default 30)\n"
    "  --timeout SECONDS      how long to wait for the updater at any step (default 60)\n"
    "  --expect-loader1 FILE  check loader 1 against this loader file\n"
    "  --expect-loader2 FILE  check loader 2 against this loader file\n"
    "  --expect-image FILE    check each section against this flash image (0xFF past its end)\n"
    "  --out DIR              write what arrived (runN-loader1.bin, runN-loader2.bin,\n"
    "                         runN-params.bin, runN-section-K-X.bin) and transcript.txt\n"
    "  --quiet                print only the device path\n"
    "  --replay TRACE         play the meter's side of a trace that qr7430-flash --trace (or the\n"
    "                         window) wrote: send what the updater read, with the trace's timing,\n"
    "                         and check that the updater sends what it sent; the first difference\n"
    "                         is reported. A trace that ends in a hang-up ends with the line cut.\n"
    "  --replay-port LABEL    the port of the trace to play (default: its first)\n"
    "\n"
    "Faults. STEP names a reply: boot, Z, S, a section letter, 1 to 16 (progress) or D.\n"
    "  --fault-run N          the faults below belong to run N only (default: every run)\n"
    "  --silent-at STEP       say nothing from STEP on, until the time-out\n"
    "  --double STEP          send STEP's reply twice in one write\n"
    "  --stray STEP=HEX       send the byte HEX on its own before STEP's reply (repeatable)\n"
    "  --hangup-in LETTER     cut the line halfway through that section\n"
    "  --wrong-rate           the meter's crystal is not the updater's: the boot ROM asks also at\n"
    "                         another rate, and the updater reads its request garbled\n"
    "\n"
    "Exit status: 0 every run went as planned and everything received matched; 1 not;\n"
    "2 wrong usage.\n";

// A signal handler gets no argument but the signal number, so the sim it acts on is reached
// through this pointer. It is null until main has built the sim, and null again before main
// returns the outcome of its runs or replay.
qr::sim::MeterSim* g_sim = nullptr;

// The meter's side of one port of a trace.
std::vector<qr::sim::ReplayEvent> ReplayEventsOf(const std::vector<qr::TraceEvent>& trace, std::string port) {
  using Kind = qr::sim::ReplayEvent::Kind;
  std::vector<qr::sim::ReplayEvent> events;
  for (const qr::TraceEvent& e : trace) {
    // With no label given, the first event fixes the port, whatever its kind, and the rest are
    // held against it: ports a, b, a keep the first and third events.
    if (port.empty()) port = e.port;
    if (e.port != port) continue;
    // HangUp is the starting kind, so a "hangup" event needs no branch of its own below; the last
    // branch only drops kinds that are not events of the line.
    qr::sim::ReplayEvent r{Kind::HangUp, e.seconds, e.lineNumber, 0, {}};
    if (e.kind == "open") {
      // "PORT SETTINGS ok": only an open that succeeded sets the line.
      if (!e.fields.ends_with(" ok")) continue;
      // The rate is the number that follows the first blank; strtoul stops at the first character
      // that is no digit, so "P 115200 ok" gives 115200.
      const size_t blank = e.fields.find(' ');
      r.kind = Kind::Open;
      r.rate = static_cast<unsigned>(std::strtoul(e.fields.c_str() + blank + 1, nullptr, 10));
    } else if (e.kind == "rx" || e.kind == "tx") {
      // The trace is written from the updater's side and played from the meter's, so the
      // directions swap: what the updater read is sent, what it sent is expected.
      r.kind = e.kind == "rx" ? Kind::Send : Kind::Expect;
      std::vector<uint8_t> bytes = e.Bytes();
      r.bytes.assign(bytes.begin(), bytes.end());
    } else if (e.kind != "hangup") {
      continue;
    }
    events.push_back(std::move(r));
  }
  return events;
}

// Stops the sim instead of exiting here, so that main returns in the ordinary way and the sim's
// destructor still closes the line and removes the --link name.
void OnSignal(int) {
  if (g_sim) g_sim->Stop();
}

// Does not return, which callers rely on: main dereferences the trace right after the check that
// calls this.
[[noreturn]] void Usage(const std::string& problem) {
  std::fprintf(stderr, "qr7430-meter-sim: %s\nTry qr7430-meter-sim --help.\n", problem.c_str());
  std::exit(2);
}

// The whole text has to be a number: "12x" leaves end at the x, and "-5" wraps to a huge value
// that the upper limit turns away. That limit also keeps --timeout in range, since 1000000 seconds
// times 1000 still fits a 32-bit unsigned.
unsigned Number(const std::string& option, const std::string& text) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || *end || v > 1000000) Usage(option + " takes a number, not \"" + text + "\"");
  return static_cast<unsigned>(v);
}

}  // namespace

int main(int argc, char** argv) {
  qr::sim::MeterSimOptions opt;
  unsigned runs = 1;
  bool quiet = false;
  bool keepGoing = false;
  std::string replay, replayPort;
  opt.timeoutMs = 60000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (a == "--quiet") {
      quiet = true;
      continue;
    }
    if (a == "--adapter-host-end") {
      opt.adapterHostEnd = true;
      continue;
    }
    if (a == "--wrong-rate") {
      opt.wrongRate = true;
      continue;
    }
    if (a == "--keep-going") {
      keepGoing = true;
      continue;
    }
    // From here on each option takes the next argument as its value, even one that begins with
    // dashes. An option without a value must therefore be handled above, or it would swallow its
    // neighbour.
    if (i + 1 >= argc) Usage("unknown option, or one without its value: " + a);
    std::string v = argv[++i];
    // The tests of the value belong to the chain: "--variant X" matches no branch and ends in the
    // Usage call at the bottom, as an unknown option does.
    if (a == "--variant" && (v == "C" || v == "M")) opt.variant = v[0];
    else if (a == "--crystal" && qr::sim::BootRateOf(v)) opt.crystal = v;
    else if (a == "--sections") opt.sections = v == "none" ? "" : v;
    else if (a == "--runs") runs = Number(a, v);
    else if (a == "--between") opt.betweenMs = Number(a, v);
    else if (a == "--fault-run") opt.faultRun = Number(a, v);
    else if (a == "--link") opt.linkPath = v;
    else if (a == "--progress-gap") opt.progressGapMs = Number(a, v);
    else if (a == "--timeout") opt.timeoutMs = Number(a, v) * 1000;
    else if (a == "--expect-loader1") opt.expectLoader1 = v;
    else if (a == "--expect-loader2") opt.expectLoader2 = v;
    else if (a == "--expect-image") opt.expectImage = v;
    else if (a == "--out") opt.outDir = v;
    else if (a == "--silent-at") opt.silentAt = v;
    else if (a == "--replay") replay = v;
    else if (a == "--replay-port") replayPort = v;
    else if (a == "--double") opt.doubled = v;
    else if (a == "--hangup-in" && v.size() == 1) opt.hangupIn = v[0];
    else if (a == "--stray" && v.find('=') != std::string::npos) {
      // Split at the first '=': S=11 files byte 0x11 under step S. There is one byte for each
      // step, so a repeated step keeps the last one given.
      std::string hex = v.substr(v.find('=') + 1);
      char* end = nullptr;
      unsigned long byte = std::strtoul(hex.c_str(), &end, 16);
      if (hex.empty() || *end || byte > 0xFF) Usage("--stray takes STEP=HEX, such as S=11");
      opt.strays[v.substr(0, v.find('='))] = static_cast<uint8_t>(byte);
    } else
      Usage("unknown option or value: " + a + " " + v);
  }
  // A trace that cannot be read ends the program before it serves a line.
  std::vector<qr::sim::ReplayEvent> replayEvents;
  if (!replay.empty()) {
    std::string error;
    std::optional<std::vector<qr::TraceEvent>> trace = qr::ReadTrace(replay, error);
    if (!trace) Usage(error);
    replayEvents = ReplayEventsOf(*trace, replayPort);
    // A replay of nothing would end at once "as planned", or wait for an updater it never checks.
    if (replayEvents.empty())
      Usage(replay + ": no event of the line (open, rx, tx, hangup) " +
            (replayPort.empty() ? std::string("to replay") : "of the port \"" + replayPort + "\""));
  }
  try {
    qr::sim::MeterSim sim(opt);
    g_sim = &sim;
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // The path has to go out before Echo is set, because Echo at once repeats the lines noted so
    // far and would push the path off the first line. The flush matters when output is a pipe: a
    // script waiting for the path would otherwise wait while the sim waits for the updater.
    std::printf("%s\n", sim.DevicePath().c_str());
    std::fflush(stdout);
    if (!quiet) sim.Echo([](const std::string& line) { std::printf("%s\n", line.c_str()), std::fflush(stdout); });
    if (!replay.empty()) {
      const bool matched = sim.Replay(replayEvents);
      // Problems go to standard error, so they show with --quiet too and never mix with the
      // transcript.
      for (const std::string& p : sim.Problems()) std::fprintf(stderr, "replay: %s\n", p.c_str());
      g_sim = nullptr;
      return matched ? 0 : 1;
    }
    bool allWell = true;
    // With --runs 0 the loop is skipped and the exit status is 0.
    for (unsigned run = 1; run <= runs && (allWell || keepGoing); ++run) {
      // Run stands first so that it is called even when allWell is already false; the other way
      // round, --keep-going would skip the remaining runs. One failed run keeps the result false
      // to the end.
      allWell = sim.Run() && allWell;
      // Printed inside the loop because the next Run clears the list.
      for (const std::string& p : sim.Problems()) std::fprintf(stderr, "run %u: %s\n", run, p.c_str());
    }
    g_sim = nullptr;
    return allWell ? 0 : 1;
  } catch (const std::exception& e) {
    // Reached for unreadable files, a bad section letter or a failed pseudo-terminal, all with
    // exit status 2. The sim is already destroyed by then, if it was built at all, so its line is
    // closed.
    Usage(e.what());
  }
}
