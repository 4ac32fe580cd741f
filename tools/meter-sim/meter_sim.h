#pragma once
// A simulated meter on a pseudo-terminal: the boot ROM, the first- and second-stage loaders as
// the updater meets them. The updater opens the device path it serves as its serial port.
//
// The meter drives the exchange. Its boot ROM asks for loader 1 ('W' for variant C, 'V' for M)
// once the updater has opened the line at the boot rate of the crystal; loader 1 asks for loader 2
// ('Z') once the line has been reopened at 115200 bit/s; loader 2 asks for the parameter block
// ('S'), then for each section of its script, reports programming progress 1 to 16 and ends with
// 'D'. Each reply waits until the updater has read the previous one, so it never reads two at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qr::sim {

struct MeterSimOptions {
  char variant = 'C';             // 'C' or 'M'
  std::string crystal = "27M";    // 4M, 8M, 13.5M, 16M or 27M: the boot rate
  std::string sections = "CFBE";  // the letters asked for after the parameter block (A, C, F, B, E)
  unsigned progressGapMs = 30;    // between programming progress bytes
  unsigned timeoutMs = 60000;     // how long the meter waits for the updater at any step

  // What the updater must send; empty: not checked. The loaders are loader files (4-byte length,
  // loader, tag byte); the image is a flash image from offset 0, 0xFF beyond its end.
  std::string expectLoader1;
  std::string expectLoader2;
  std::string expectImage;

  // Where the received bytes and the transcript go; empty: kept in memory only.
  std::string outDir;

  // Several meters on one line, one after the other: the pause before each run after the first
  // (the next meter being plugged in), and the one run the faults below belong to (0: every run).
  unsigned betweenMs = 0;
  unsigned faultRun = 0;
  // A stable name for the line: a symbolic link to the pseudo-terminal, as /dev/serial/by-path
  // names a USB port. After a cut line the next run opens a new pseudo-terminal and moves the link
  // to it, as a meter plugged into the same port would appear again. Empty: no link, and a cut
  // line ends every later run.
  std::string linkPath;

  // The line is the host end of an emulated USB-serial adapter (QEMU's usb-serial on this
  // pseudo-terminal) rather than the updater's own device. The updater's flushes stay in its
  // machine; what reaches the host end is each line setting it asks for, which the meter sees
  // through packet mode with EXTPROC, in order with the data. Each setting counts as an open, and
  // each change of rate is written to the transcript.
  bool adapterHostEnd = false;

  // Faults. A step is named by the reply that starts it: "boot", "Z", "S", a section letter (its
  // first request), "1" to "16" (programming progress) or "D".
  std::string silentAt;                    // from this step on the meter says nothing
  std::string doubled;                     // this reply goes twice in one write
  std::map<std::string, uint8_t> strays;   // a stray byte sent on its own before the step's reply
  char hangupIn = 0;                       // the line is cut halfway through this section
  // The line is cut instead of this step's reply (the updater is left at the step before), or for
  // "after D" once the updater has read the 'D' that ends the run.
  std::string cutAt;
  // The meter's crystal is not the one the updater was told: its boot ROM asks also while the
  // line is at another rate, and the updater reads the request garbled, as a UART at the wrong
  // rate reads it.
  bool wrongRate = false;
};

// What a UART at `readRate` makes of the byte `sent` at `sentRate`: garbled bytes (none when the
// rates are the same).
std::string GarbledAt(uint8_t sent, unsigned sentRate, unsigned readRate);

// Parses a crystal text; 0 when it is not one of the five.
unsigned BootRateOf(const std::string& crystal);

// The bytes written to a pseudo-terminal's master that the reader of its slave side (`slaveFd`,
// any descriptor open on it) has not read yet, counted the moment after the write. FIONREAD alone
// counts only what a kernel worker has moved on to the slave's input queue; under load that worker
// can lag tens of milliseconds behind the write.
unsigned UnreadOnSlave(int slaveFd);

// One event of a trace that the meter plays back: a line setting the updater made, bytes the
// updater read (the meter sends them), bytes it wrote (the meter checks them), a hang-up.
struct ReplayEvent {
  enum class Kind { Open, Send, Expect, HangUp };
  Kind kind;
  double seconds = 0;     // since the trace began
  size_t line = 0;        // in the trace file
  unsigned rate = 0;      // Open: the line's rate
  std::string bytes;      // Send, Expect
};

class MeterSim {
 public:
  // Opens the pseudo-terminal; throws std::runtime_error when it cannot.
  explicit MeterSim(MeterSimOptions options);
  ~MeterSim();
  MeterSim(const MeterSim&) = delete;
  MeterSim& operator=(const MeterSim&) = delete;

  const std::string& DevicePath() const { return m_devicePath; }

  // Hands each transcript line to `echo` as it is written, starting with those written so far.
  void Echo(std::function<void(const std::string&)> echo);

  // Plays one run, from the boot request to 'D' or to the planned fault. True when it went as
  // planned and everything received matched. Run may be called again for another run.
  bool Run();
  // Plays the meter's side of a traced run: sends what the updater read there, with the trace's
  // timing and once the line is set as it was then, and checks that the updater sends what it
  // sent. True when all of it matched; else Problems() names the first difference. A trace that
  // ends in a hang-up ends with the line cut.
  bool Replay(const std::vector<ReplayEvent>& events);
  // From any thread: the run under way ends within a few milliseconds. It returns false, unless
  // the meter had fallen silent as planned and nothing arrived since.
  void Stop() { m_stop = true; }

  // The accessors below are for after Run has returned.
  // What went wrong in the last run, one sentence each.
  std::vector<std::string> Problems() const { return m_problems; }
  // Every line of the transcript so far, with its time since the meter started.
  std::vector<std::string> Transcript() const { return m_transcript; }
  // The parameter block of the last run (40 bytes, or fewer when the run stopped early).
  std::string ParamBlock() const { return m_params; }
  // Each section received in the last run, in order: its letter and its bytes.
  std::vector<std::pair<char, std::string>> Sections() const { return m_sections; }

 private:
  using Clock = std::chrono::steady_clock;
  // SetUpAnew: an adapter's line was set up again in the middle of a transfer, as an updater does
  // only when it opens the port afresh (the adapter was pulled and plugged in again).
  enum class Wait { Done, TimedOut, Stopped, SetUpAnew };
  enum class Step { Sent, Silent, Failed };

  // The steps of a run; each returns false to end the run (as planned, or not).
  bool Boot();
  bool TakeLoader1();
  bool TakeLoader2();
  bool TakeParamsAndSections();
  bool Program();

  // Sends a step's reply with its faults.
  Step SendReply(const std::string& step, uint8_t reply, unsigned gapMs = 20);
  // Writes once the updater has read every earlier reply and `gapMs` have passed since the last.
  bool WriteReply(const std::string& bytes, unsigned gapMs);
  // Says nothing more until the time-out or Stop; the run ends as planned.
  bool EndSilently();
  // Reads `n` bytes of data into `out`; gives up when no byte came for the time-out.
  Wait Receive(size_t n, std::string& out);
  // Waits for an open of the port later than open number `after`, with the line at `rate`.
  bool WaitForOpen(unsigned after, unsigned rate, const std::string& what);
  // Reads what the line has for up to `ms`: data to the pending bytes, each open of the port counted.
  void Pump(unsigned ms);
  // A line setting reached the host end of an adapter: counted as an open.
  void NoteLineSetting();
  void CutLine();
  // Replay: waits until the updater has sent `want` after what it sent before; false on a
  // difference (named) or the time-out.
  bool ReceiveExpected(const ReplayEvent& want);
  // Replay: waits until the line is open at `rate` (the open number `opens` seen, or a long while
  // past `due` when two opens were read as one), settled, and `due` has come; with `afterOpen`,
  // also that long after the last open seen.
  bool WaitToSend(unsigned opens, unsigned rate, unsigned rateBefore, Clock::time_point due,
                  std::optional<Clock::duration> afterOpen, size_t line);
  // Opens a fresh pseudo-terminal for the line (and moves the link to it); throws when it cannot.
  void OpenLine();
  // The faults of the run under way: those of the options in their run, none in the others.
  void ChooseFaults();

  bool Failed(Wait w, const std::string& what);
  void Problem(const std::string& text);
  void Check(const std::string& what, const std::string& got, const std::string& want);
  void Note(const std::string& text);
  void Save(const std::string& name, const std::string& bytes);
  unsigned SlaveQueued() const;
  unsigned Rate() const;

  MeterSimOptions m_opt;
  MeterSimOptions m_faults;  // only the fault fields are used
  unsigned m_bootRate;
  int m_master = -1;
  int m_slave = -1;  // held open so the updater can close and reopen without hanging the line up
  std::string m_devicePath;
  std::atomic<bool> m_stop{false};
  const Clock::time_point m_start;
  Clock::time_point m_lastReply{};
  Clock::time_point m_openedAt{};  // when the last open was seen
  uint64_t m_replayedOut = 0;  // bytes of the updater's checked so far in a replay
  unsigned m_opens = 0;     // opens of the port seen so far (each one flushes its input queue)
  unsigned m_mergedOpens = 0;  // replay: opens of the trace taken as come though merged with another
  unsigned m_notedRate = 0;  // the last rate written to the transcript (adapterHostEnd)
  unsigned m_bootOpen = 0;  // the open whose boot request loader 1 answered
  unsigned m_opensTaken = 0;  // opens that belong to runs played so far; a later one is a boot request
  bool m_endedAsPlanned = false;
  std::string m_loader1;    // expected payloads, from the expectation files
  std::string m_loader2;
  std::string m_image;
  std::string m_pending;
  int m_runNumber = 0;
  std::string m_params;
  std::vector<std::pair<char, std::string>> m_sections;
  std::vector<std::string> m_problems;
  std::vector<std::string> m_transcript;
  std::function<void(const std::string&)> m_echo;
};

}  // namespace qr::sim
