#include "meter_sim.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <pty.h>
#include <poll.h>
#include <set>
#include <stdexcept>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "platform/cn_comm.h"

namespace qr::sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kRunRate = 115200;
constexpr size_t kBlock = 2048;
constexpr uint64_t kFlashSize = 0x100000;  // the meter's flash: nothing lies beyond it
constexpr uint8_t kLoader1Lead = 0x18;
// The updater sets its line right after it flushes its queues on open; give it this long.
constexpr unsigned kSettleMs = 20;
// A boot ROM that got no loader asks again after this long. Counting opens alone is not enough:
// two quick reopens (the end of one run, the start of the next) can reach the meter as one.
constexpr unsigned kBootRepeatMs = 2000;

unsigned ElapsedMs(Clock::time_point since) {
  return static_cast<unsigned>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A loader file without its 4-byte length and its tag byte.
std::string LoaderPayload(const std::string& file, const std::string& path) {
  if (file.size() < 5) throw std::runtime_error(path + " is no loader file: shorter than 5 bytes");
  return file.substr(4, file.size() - 5);
}

std::string Hex(uint64_t v) {
  char s[24];
  std::snprintf(s, sizeof s, "0x%llX", static_cast<unsigned long long>(v));
  return s;
}

// Empty when equal; else where the first difference lies.
std::string Difference(const std::string& got, const std::string& want) {
  auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  if (g == got.end() && w == want.end()) return {};
  size_t at = static_cast<size_t>(g - got.begin());
  if (g == got.end() || w == want.end())
    return "is " + std::to_string(got.size()) + " bytes long, expected " + std::to_string(want.size());
  return "differs at offset " + Hex(at) + ": " + Hex(static_cast<uint8_t>(*g)) + ", expected " +
         Hex(static_cast<uint8_t>(*w));
}

uint32_t Word(const std::string& block, int i) {
  uint32_t v = 0;
  for (int b = 3; b >= 0; --b) v = (v << 8) | static_cast<uint8_t>(block[4 * i + b]);
  return v;
}

std::string Seconds(unsigned ms) {
  char s[32];
  std::snprintf(s, sizeof s, "%g s", ms / 1000.0);
  return s;
}

std::string Printable(uint8_t c) {
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  return Hex(c);
}

}  // namespace

unsigned BootRateOf(const std::string& crystal) {
  static const std::pair<const char*, unsigned> kRates[] = {
      {"4M", 9600}, {"8M", 19200}, {"13.5M", 57600}, {"16M", 38400}, {"27M", 115200}};
  for (const auto& [name, rate] : kRates)
    if (crystal == name) return rate;
  return 0;
}

MeterSim::MeterSim(MeterSimOptions options)
    : m_opt(std::move(options)), m_bootRate(BootRateOf(m_opt.crystal)), m_start(Clock::now()) {
  if (!m_bootRate) throw std::runtime_error("unknown crystal \"" + m_opt.crystal + "\"");
  if (m_opt.variant != 'C' && m_opt.variant != 'M') throw std::runtime_error("the variant is C or M");
  if (m_opt.sections.find_first_not_of("ACFBE") != std::string::npos)
    throw std::runtime_error("sections are letters among A, C, F, B, E");
  if (!m_opt.expectLoader1.empty())
    m_loader1 = LoaderPayload(ReadWhole(m_opt.expectLoader1), m_opt.expectLoader1);
  if (!m_opt.expectLoader2.empty()) {
    std::string file = ReadWhole(m_opt.expectLoader2);
    LoaderPayload(file, m_opt.expectLoader2);
    m_loader2 = file.substr(0, file.size() - 1);
  }
  if (!m_opt.expectImage.empty()) m_image = ReadWhole(m_opt.expectImage);

  OpenLine();
  if (!m_opt.outDir.empty()) std::filesystem::create_directories(m_opt.outDir);

  std::time_t now = std::time(nullptr);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
  Note(std::string("meter started ") + stamp + " on " + m_devicePath + ", variant " + m_opt.variant +
       ", crystal " + m_opt.crystal + " (boot rate " + std::to_string(m_bootRate) + " bit/s)");
}

void MeterSim::OpenLine() {
  char name[256];
  if (openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0)
    throw std::runtime_error("cannot open a pseudo-terminal");
  m_devicePath = name;
  fcntl(m_master, F_SETFD, FD_CLOEXEC);
  fcntl(m_slave, F_SETFD, FD_CLOEXEC);
  fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
  // Raw, so nothing is echoed before the updater sets the line up; and at a rate no crystal has,
  // so a boot rate on the line means the updater set it.
  termios t{};
  tcgetattr(m_slave, &t);
  cfmakeraw(&t);
  cfsetspeed(&t, B1200);
  if (m_opt.adapterHostEnd) t.c_lflag |= EXTPROC;
  tcsetattr(m_slave, TCSANOW, &t);
  // Packet mode reports each flush of the updater's queues: the updater flushes both when it
  // opens the port, which is how the meter knows a fresh open (a pseudo-terminal shows no other).
  int on = 1;
  ioctl(m_master, TIOCPKT, &on);
  if (m_opt.linkPath.empty()) return;
  // Replaced in one step, so the updater never finds the name missing or half made.
  const std::string temporary = m_opt.linkPath + ".new";
  std::filesystem::remove(temporary);
  std::filesystem::create_symlink(m_devicePath, temporary);
  std::filesystem::rename(temporary, m_opt.linkPath);
  m_devicePath = m_opt.linkPath;
}

void MeterSim::ChooseFaults() {
  const bool mine = m_opt.faultRun == 0 || m_opt.faultRun == static_cast<unsigned>(m_runNumber);
  m_faults.silentAt = mine ? m_opt.silentAt : std::string();
  m_faults.doubled = mine ? m_opt.doubled : std::string();
  m_faults.strays = mine ? m_opt.strays : std::map<std::string, uint8_t>();
  m_faults.hangupIn = mine ? m_opt.hangupIn : 0;
  m_faults.cutAt = mine ? m_opt.cutAt : std::string();
  m_faults.wrongRate = mine && m_opt.wrongRate;
}

MeterSim::~MeterSim() { CutLine(); }

void MeterSim::CutLine() {
  if (m_master >= 0) close(m_master);
  if (m_slave >= 0) close(m_slave);
  m_master = m_slave = -1;
  // An unplugged meter's port name goes with it.
  if (!m_opt.linkPath.empty()) {
    std::error_code ignored;
    std::filesystem::remove(m_opt.linkPath, ignored);
  }
}

std::string GarbledAt(uint8_t sent, unsigned sentRate, unsigned readRate) {
  if (sentRate == readRate) return std::string(1, static_cast<char>(sent));
  // Read slower, the short character is a start bit and a few ones: one byte with the high bits
  // set. Read faster, each bit spans several: two bytes of runs of ones and zeros.
  if (readRate < sentRate) return std::string(1, static_cast<char>(0x80 | (sent >> 5)));
  return std::string("\xF8") + static_cast<char>(sent & 0x01 ? 0xFE : 0xE0);
}

unsigned MeterSim::Rate() const { return LineRateOf(m_master); }

unsigned UnreadOnSlave(int slaveFd) {
  if (slaveFd < 0) return 0;
  // A poll that finds no input waits for the kernel's worker to move what was written on to the
  // input queue; only then does FIONREAD see every byte. Without it, a reply still on its way
  // counted as read, the next went after it, and the updater read both at once.
  pollfd p{slaveFd, POLLIN, 0};
  poll(&p, 1, 0);
  int queued = 0;
  return ioctl(slaveFd, FIONREAD, &queued) == 0 && queued > 0 ? static_cast<unsigned>(queued) : 0;
}

unsigned MeterSim::SlaveQueued() const { return UnreadOnSlave(m_slave); }

void MeterSim::Note(const std::string& text) {
  char at[32];
  std::snprintf(at, sizeof at, "%9.3f  ",
                std::chrono::duration<double>(Clock::now() - m_start).count());
  std::string line = at + text;
  m_transcript.push_back(line);
  if (m_echo) m_echo(line);
  if (!m_opt.outDir.empty()) std::ofstream(m_opt.outDir + "/transcript.txt", std::ios::app) << line << '\n';
}

void MeterSim::Echo(std::function<void(const std::string&)> echo) {
  m_echo = std::move(echo);
  if (m_echo)
    for (const std::string& line : m_transcript) m_echo(line);
}

void MeterSim::Problem(const std::string& text) {
  m_problems.push_back(text);
  Note("PROBLEM: " + text);
}

void MeterSim::Save(const std::string& name, const std::string& bytes) {
  if (m_opt.outDir.empty()) return;
  std::ofstream(m_opt.outDir + "/run" + std::to_string(m_runNumber) + "-" + name, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void MeterSim::Check(const std::string& what, const std::string& got, const std::string& want) {
  std::string diff = Difference(got, want);
  if (!diff.empty()) Problem(what + " " + diff);
}

void MeterSim::Pump(unsigned ms) {
  if (m_master < 0) return;
  pollfd p{m_master, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(ms)) <= 0) return;
  uint8_t buf[4097];
  ssize_t n = read(m_master, buf, sizeof buf);
  if (n <= 0) return;
  if (buf[0] == TIOCPKT_DATA)
    m_pending.append(reinterpret_cast<const char*>(buf) + 1, static_cast<size_t>(n - 1));
  else if (buf[0] & TIOCPKT_FLUSHREAD) {
    ++m_opens;
    m_openedAt = Clock::now();
  } else if (m_opt.adapterHostEnd && (buf[0] & TIOCPKT_IOCTL)) {
    NoteLineSetting();
  }
}

void MeterSim::NoteLineSetting() {
  ++m_opens;
  m_openedAt = Clock::now();
  unsigned rate = Rate();
  if (rate == m_notedRate) return;
  m_notedRate = rate;
  Note("line set to " + std::to_string(rate) + " bit/s");
}

MeterSim::Wait MeterSim::Receive(size_t n, std::string& out) {
  auto last = Clock::now();
  const unsigned opens = m_opens;
  while (out.size() < n) {
    if (m_stop) return Wait::Stopped;
    if (m_opt.adapterHostEnd && m_opens != opens) return Wait::SetUpAnew;
    if (!m_pending.empty()) {
      size_t take = std::min(n - out.size(), m_pending.size());
      out += m_pending.substr(0, take);
      m_pending.erase(0, take);
      last = Clock::now();
      continue;
    }
    if (ElapsedMs(last) > m_opt.timeoutMs) return Wait::TimedOut;
    Pump(10);
  }
  return Wait::Done;
}

bool MeterSim::Failed(Wait w, const std::string& what) {
  if (w == Wait::Stopped)
    Problem("stopped while waiting for " + what);
  else if (w == Wait::SetUpAnew)
    Problem("the line was set up anew while waiting for " + what);
  else
    Problem("timed out after " + Seconds(m_opt.timeoutMs) + " waiting for " + what);
  return false;
}

bool MeterSim::WaitForOpen(unsigned after, unsigned rate, const std::string& what) {
  auto since = Clock::now();
  unsigned seen = m_opens;
  auto seenAt = Clock::now();
  for (;;) {
    if (m_stop) return Failed(Wait::Stopped, what);
    if (m_opens != seen) {
      seen = m_opens;
      seenAt = Clock::now();
    }
    if (m_opens > after && ElapsedMs(seenAt) >= kSettleMs && Rate() == rate) return true;
    if (ElapsedMs(since) > m_opt.timeoutMs) return Failed(Wait::TimedOut, what);
    Pump(5);
  }
}

bool MeterSim::WriteReply(const std::string& bytes, unsigned gapMs) {
  // The updater acts on a reply only when it reads it alone: wait until it has read the last one.
  auto since = Clock::now();
  while (SlaveQueued() > 0 || ElapsedMs(m_lastReply) < gapMs) {
    if (m_stop) return Failed(Wait::Stopped, "the updater to read the last reply");
    if (ElapsedMs(since) > m_opt.timeoutMs) return Failed(Wait::TimedOut, "the updater to read the last reply");
    Pump(2);
  }
  if (write(m_master, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    Problem("cannot write to the line");
    return false;
  }
  m_lastReply = Clock::now();
  std::string shown;
  for (char c : bytes) shown += (shown.empty() ? "" : " ") + Printable(static_cast<uint8_t>(c));
  Note("<- " + shown);
  return true;
}

MeterSim::Step MeterSim::SendReply(const std::string& step, uint8_t reply, unsigned gapMs) {
  if (!step.empty() && step == m_faults.cutAt) {
    // Nothing of this step goes: the updater sees its line vanish where the step before left it.
    Note("cuts the line at " + step + ", as asked");
    CutLine();
    m_endedAsPlanned = true;
    return Step::Failed;
  }
  if (!step.empty() && step == m_faults.silentAt) {
    Note("falls silent at " + step + ", as asked");
    return Step::Silent;
  }
  auto stray = m_faults.strays.find(step);
  if (!step.empty() && stray != m_faults.strays.end() && !WriteReply(std::string(1, static_cast<char>(stray->second)), gapMs))
    return Step::Failed;
  std::string bytes(!step.empty() && step == m_faults.doubled ? 2 : 1, static_cast<char>(reply));
  return WriteReply(bytes, gapMs) ? Step::Sent : Step::Failed;
}

bool MeterSim::EndSilently() {
  // The meter says nothing more; the updater should not either.
  auto since = Clock::now();
  while (!m_stop && ElapsedMs(since) <= m_opt.timeoutMs) Pump(10);
  if (!m_pending.empty()) Problem("the updater sent " + std::to_string(m_pending.size()) + " bytes to a silent meter");
  m_endedAsPlanned = true;
  return false;
}

bool MeterSim::Boot() {
  const uint8_t request = m_opt.variant == 'M' ? 'V' : 'W';
  Note("run " + std::to_string(m_runNumber) + ": waits for the updater at " + std::to_string(m_bootRate) + " bit/s");
  unsigned answered = m_opensTaken;
  auto since = Clock::now();
  auto askedAt = Clock::now();
  unsigned seen = m_opens;
  auto seenAt = Clock::now();
  for (;;) {
    if (m_stop) return Failed(Wait::Stopped, "the boot request to be answered");
    if (!m_pending.empty()) {
      if (static_cast<uint8_t>(m_pending[0]) == kLoader1Lead) break;
      Note("-> " + std::to_string(m_pending.size()) + " bytes the boot ROM ignores");
      m_pending.clear();
    }
    if (m_opens != seen) {
      seen = m_opens;
      seenAt = Clock::now();
    }
    // A boot ROM asks once for each open of the line at its rate, and again while no loader comes.
    bool newOpen = m_opens > answered;
    if ((newOpen || ElapsedMs(askedAt) >= kBootRepeatMs) && ElapsedMs(seenAt) >= kSettleMs && Rate() == m_bootRate) {
      answered = m_opens;
      askedAt = Clock::now();
      Step s = SendReply("boot", request, 0);
      if (s == Step::Silent) return EndSilently();
      if (s == Step::Failed) return false;
    } else if (m_faults.wrongRate && m_opens > 0 && (newOpen || ElapsedMs(askedAt) >= kBootRepeatMs) &&
               ElapsedMs(seenAt) >= kSettleMs) {
      answered = m_opens;
      askedAt = Clock::now();
      Note("asks at " + std::to_string(m_bootRate) + " bit/s; the line is at " + std::to_string(Rate()));
      if (!WriteReply(GarbledAt(request, m_bootRate, Rate()), 0)) return false;
    }
    if (ElapsedMs(since) > m_opt.timeoutMs) return Failed(Wait::TimedOut, "the boot request to be answered");
    Pump(5);
  }
  m_bootOpen = answered;
  return true;
}

bool MeterSim::TakeLoader1() {
  unsigned rate = Rate();
  if (rate != m_bootRate)
    Problem("loader 1 came at " + std::to_string(rate) + " bit/s; the boot ROM listens at " + std::to_string(m_bootRate));
  std::string got;
  if (Wait w = Receive(1 + kBlock, got); w != Wait::Done) return Failed(w, "loader 1 (2049 bytes, " +
                                                                           std::to_string(got.size()) + " came)");
  Note("-> loader 1, 2049 bytes");
  Save("loader1.bin", got);
  if (!m_opt.expectLoader1.empty()) {
    std::string want = std::string(1, static_cast<char>(kLoader1Lead)) + m_loader1;
    want.resize(1 + kBlock, '\0');
    Check("loader 1", got, want);
  }
  return true;
}

bool MeterSim::TakeLoader2() {
  // Loader 1 talks at 115200 bit/s: it asks only once the updater has reopened the line so.
  if (!WaitForOpen(m_bootOpen, kRunRate, "the line to be reopened at 115200 bit/s after loader 1")) return false;
  Step s = SendReply("Z", 'Z');
  if (s != Step::Sent) return s == Step::Silent ? EndSilently() : false;
  std::string header;
  if (Wait w = Receive(4, header); w != Wait::Done) return Failed(w, "the header of loader 2");
  uint32_t n = (uint32_t{static_cast<uint8_t>(header[0])} << 24) | (uint32_t{static_cast<uint8_t>(header[1])} << 16) |
               (uint32_t{static_cast<uint8_t>(header[2])} << 8) | static_cast<uint8_t>(header[3]);
  if (n < 4 || n - 4 > kFlashSize) {
    Problem("loader 2 announces " + std::to_string(n) + " bytes");
    return false;
  }
  std::string body;
  if (Wait w = Receive(n - 4, body); w != Wait::Done) return Failed(w, "loader 2 (" + std::to_string(n - 4) + " bytes)");
  Note("-> loader 2, " + std::to_string(n - 4) + " bytes after its header");
  if (Rate() != kRunRate) Problem("loader 2 came at " + std::to_string(Rate()) + " bit/s");
  Save("loader2.bin", header + body);
  if (!m_opt.expectLoader2.empty()) Check("loader 2", header + body, m_loader2);
  return true;
}

bool MeterSim::TakeParamsAndSections() {
  Step s = SendReply("S", 'S');
  if (s != Step::Sent) return s == Step::Silent ? EndSilently() : false;
  if (Wait w = Receive(40, m_params); w != Wait::Done) return Failed(w, "the parameter block");
  Save("params.bin", m_params);
  Note("-> parameter block: sizes " + Hex(Word(m_params, 0)) + " " + Hex(Word(m_params, 1)) + " " +
       Hex(Word(m_params, 2)) + " " + Hex(Word(m_params, 3)) + ", code " + std::to_string(Word(m_params, 4)) +
       ", font " + std::to_string(Word(m_params, 5)) + ", bitmap " + std::to_string(Word(m_params, 6)) +
       ", logo " + std::to_string(Word(m_params, 7)) + ", flash map " + Hex(Word(m_params, 8)) + ", reserve " +
       std::to_string(Word(m_params, 9)));

  const uint64_t fontStart = Word(m_params, 0);
  const uint64_t bmpStart = fontStart + Word(m_params, 1);
  const uint64_t logoStart = bmpStart + Word(m_params, 2);
  std::set<char> asked;
  for (char letter : m_opt.sections) {
    bool first = asked.insert(letter).second;
    std::string step = first ? std::string(1, letter) : std::string();
    Step s = SendReply(step, static_cast<uint8_t>(letter));
    if (s != Step::Sent) return s == Step::Silent ? EndSilently() : false;
    uint64_t start = 0, length = 0;
    switch (letter) {
      case 'A': length = Word(m_params, 8); break;
      case 'C': length = Word(m_params, 4); break;
      case 'F': start = fontStart, length = Word(m_params, 5); break;
      case 'B': start = bmpStart, length = Word(m_params, 6); break;
      case 'E': start = logoStart, length = Word(m_params, 7); break;
    }
    // The flash ends at 1 MiB: an erase's flash map length of 0xFFFFFFFF means "all of it".
    length = start < kFlashSize ? std::min(length, kFlashSize - start) : 0;
    std::string what = std::string("section ") + letter;
    std::string data;
    if (first && letter == m_faults.hangupIn) {
      Receive(length / 2, data);
      Note("-> " + std::to_string(data.size()) + " bytes of " + what + ", then cuts the line, as asked");
      CutLine();
      m_endedAsPlanned = true;
      return false;
    }
    if (Wait w = Receive(length, data); w != Wait::Done)
      return Failed(w, what + " (" + std::to_string(length) + " bytes, " + std::to_string(data.size()) + " came)");
    Note("-> " + what + ", " + std::to_string(length) + " bytes from " + Hex(start));
    m_sections.emplace_back(letter, data);
    Save("section-" + std::to_string(m_sections.size()) + "-" + letter + ".bin", data);
    if (!m_opt.expectImage.empty()) {
      std::string want(length, '\xFF');
      if (start < m_image.size()) {
        size_t n = std::min<size_t>(length, m_image.size() - start);
        want.replace(0, n, m_image, start, n);
      }
      Check(what + " (from " + Hex(start) + ")", data, want);
    }
  }
  return true;
}

bool MeterSim::Program() {
  for (int step = 1; step <= 16; ++step) {
    Step s = SendReply(std::to_string(step), static_cast<uint8_t>(step), m_opt.progressGapMs);
    if (s != Step::Sent) return s == Step::Silent ? EndSilently() : false;
  }
  unsigned opens = m_opens;
  Step s = SendReply("D", 'D', m_opt.progressGapMs);
  if (s != Step::Sent) return s == Step::Silent ? EndSilently() : false;
  if (m_faults.cutAt == "after D") {
    // Once the updater has read 'D': its reopen at 115200 bit/s finds no line.
    while (!m_stop && SlaveQueued() > 0) Pump(2);
    Note("cuts the line after D, as asked");
    CutLine();
    m_endedAsPlanned = true;
    return false;
  }
  // The run is over once the updater has read 'D' and reopened its line, its settings included:
  // the meter sees only the flush that starts an open, so it gives the rest of the open time, as
  // it does before each reply. Ending earlier would cut the line in the middle of that open when
  // the meter's program ends. An open after that one (the next Update, at once) is no part of this
  // run: it is left for the next boot request. An updater that has left update mode meanwhile takes
  // 'D' as text and reopens nothing, so this wait is short.
  auto since = Clock::now();
  std::optional<Clock::time_point> reopenedAt;
  while (!m_stop && ElapsedMs(since) < 2000) {
    if (!reopenedAt && m_opens != opens) reopenedAt = Clock::now();
    if (reopenedAt && SlaveQueued() == 0 && ElapsedMs(*reopenedAt) >= kSettleMs) break;
    Pump(5);
  }
  m_opensTaken = std::min(m_opens, opens + 1);
  // Two flushes the meter did not read apart show as one. A line already back at another rate has
  // been opened again after the reopen at 115200: that open is the next boot request.
  if (m_opensTaken == m_opens && m_opens > opens && Rate() != kRunRate) --m_opensTaken;
  if (!m_pending.empty()) Problem("the updater sent " + std::to_string(m_pending.size()) + " bytes after 'D'");
  Note("run " + std::to_string(m_runNumber) + " ends");
  return true;
}

bool MeterSim::Run() {
  ++m_runNumber;
  m_problems.clear();
  m_params.clear();
  m_sections.clear();
  m_endedAsPlanned = false;
  ChooseFaults();
  if (m_master < 0 && !m_opt.linkPath.empty()) {
    OpenLine();
    Note("run " + std::to_string(m_runNumber) + ": a new line, " + m_devicePath);
  }
  if (m_master < 0) {
    Problem("the line was cut in an earlier run");
    return false;
  }
  if (m_runNumber > 1 && m_opt.betweenMs) {
    Note("run " + std::to_string(m_runNumber) + ": the next meter comes in " + std::to_string(m_opt.betweenMs) + " ms");
    const auto since = Clock::now();
    while (!m_stop && ElapsedMs(since) < m_opt.betweenMs) Pump(10);
  }
  bool completed = Boot() && TakeLoader1() && TakeLoader2() && TakeParamsAndSections() && Program();
  if (!completed) m_opensTaken = m_opens;
  return (completed || m_endedAsPlanned) && m_problems.empty();
}

}  // namespace qr::sim

namespace qr::sim {
namespace {

// Two opens close together can reach the meter as one flush; a send that waits for the second
// goes this long after its due time without it.
constexpr unsigned kMergedOpenGraceMs = 1000;
// The line at an open's new rate this long, without the open's flush: the two opens were merged.
constexpr unsigned kMergedOpenSeenMs = 30;
// After the trace's last event: what more the updater sends in this time is a difference.
constexpr unsigned kReplayTailMs = 300;

Clock::duration Span(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(seconds, 0.0)));
}

}  // namespace

bool MeterSim::ReceiveExpected(const ReplayEvent& want) {
  std::string got;
  const Wait w = Receive(want.bytes.size(), got);
  const std::string diff = Difference(got, want.bytes.substr(0, got.size()));
  if (!diff.empty()) {
    auto [g, x] = std::mismatch(got.begin(), got.end(), want.bytes.begin());
    const size_t at = static_cast<size_t>(g - got.begin());
    Problem("trace line " + std::to_string(want.line) + ": the updater sent " + Hex(static_cast<uint8_t>(*g)) +
            " at byte " + std::to_string(m_replayedOut + at) + " of its output, the trace says " +
            Hex(static_cast<uint8_t>(*x)));
    return false;
  }
  m_replayedOut += got.size();
  if (w != Wait::Done)
    return Failed(w, "the rest of what the updater sent at trace line " + std::to_string(want.line) + " (" +
                         std::to_string(got.size()) + " of " + std::to_string(want.bytes.size()) + " bytes came)");
  return true;
}

bool MeterSim::WaitToSend(unsigned opens, unsigned rate, unsigned rateBefore, Clock::time_point due,
                          std::optional<Clock::duration> afterOpen, size_t line) {
  unsigned seen = m_opens;
  auto seenAt = Clock::now();
  auto since = Clock::now();
  std::optional<Clock::time_point> atRateSince;
  for (;;) {
    if (m_stop) return Failed(Wait::Stopped, "the line as trace line " + std::to_string(line) + " has it");
    if (m_opens != seen) {
      seen = m_opens;
      seenAt = Clock::now();
    }
    // Two opens close together may reach the meter as one flush. The line at this open's rate,
    // which the open before did not set, shows that it came (once the flush, which an open makes
    // before it sets the rate, has had time to be read); failing that, the grace time does. Once
    // taken, a merged open stays counted for the later sends.
    if (!atRateSince && rate != rateBefore && Rate() == rate) atRateSince = Clock::now();
    const bool merged = m_opens + m_mergedOpens + 1 == opens &&
                        ((atRateSince && Clock::now() - *atRateSince >= std::chrono::milliseconds(kMergedOpenSeenMs)) ||
                         Clock::now() >= due + std::chrono::milliseconds(kMergedOpenGraceMs));
    if (merged) ++m_mergedOpens;
    const bool opened = m_opens + m_mergedOpens >= opens;
    if (opened && Rate() == rate && ElapsedMs(seenAt) >= kSettleMs && SlaveQueued() == 0 && Clock::now() >= due &&
        (!afterOpen || Clock::now() >= m_openedAt + *afterOpen))
      return true;
    if (ElapsedMs(since) > m_opt.timeoutMs)
      return Failed(Wait::TimedOut, "the line at " + std::to_string(rate) + " bit/s as trace line " +
                                        std::to_string(line) + " has it");
    Pump(2);
  }
}

bool MeterSim::Replay(const std::vector<ReplayEvent>& events) {
  ++m_runNumber;
  m_problems.clear();
  m_replayedOut = 0;
  if (m_master < 0) {
    Problem("the line was cut in an earlier run");
    return false;
  }
  Note("replays a trace of " + std::to_string(events.size()) + " events");
  unsigned opens = 0;
  unsigned rate = 0;
  unsigned rateBefore = 0;  // of the open before the last
  m_mergedOpens = 0;
  double openSeconds = 0;
  // A send is due by the updater's clock: its time is kept from the last thing the updater did
  // (an open, what it sent), never from the meter's own last send, so that a send the meter made
  // late does not make every later one late too, past a timeout the updater runs since its open.
  auto anchorAt = Clock::now();
  double anchorSeconds = 0;
  // The last event of any kind, for a cut.
  auto lastAt = anchorAt;
  double lastSeconds = 0;
  for (const ReplayEvent& e : events) {
    switch (e.kind) {
      case ReplayEvent::Kind::Open:
        ++opens;
        rateBefore = rate;
        rate = e.rate;
        openSeconds = e.seconds;
        break;
      case ReplayEvent::Kind::Expect:
        if (!ReceiveExpected(e)) return false;
        anchorAt = lastAt = Clock::now();
        anchorSeconds = lastSeconds = e.seconds;
        break;
      case ReplayEvent::Kind::Send:
        if (!WaitToSend(opens, rate, rateBefore, anchorAt + Span(e.seconds - anchorSeconds),
                        openSeconds > anchorSeconds ? std::optional(Span(e.seconds - openSeconds)) : std::nullopt,
                        e.line))
          return false;
        if (write(m_master, e.bytes.data(), e.bytes.size()) != static_cast<ssize_t>(e.bytes.size())) {
          Problem("cannot write to the line");
          return false;
        }
        {
          std::string shown;
          for (char c : e.bytes) shown += (shown.empty() ? "" : " ") + Printable(static_cast<uint8_t>(c));
          Note("<- " + shown);
        }
        lastAt = Clock::now();
        lastSeconds = e.seconds;
        break;
      case ReplayEvent::Kind::HangUp: {
        // The trace has the moment the updater noticed; the cut came before it. Halfway there
        // keeps the updater where it was: a write it had made went whole, and a pause it was in
        // is still under way.
        const auto cutAt = lastAt + Span((e.seconds - lastSeconds) / 2);
        while (!m_stop && Clock::now() < cutAt) Pump(2);
        Note("cuts the line, as the trace says at line " + std::to_string(e.line));
        CutLine();
        return m_problems.empty();
      }
    }
  }
  // The updater's own end (its Cancel's reopen) is waited for, so that the line is not cut under it.
  const double endSeconds = events.empty() ? lastSeconds : events.back().seconds;
  const auto end = lastAt + Span(endSeconds - lastSeconds) + std::chrono::milliseconds(kMergedOpenGraceMs);
  while (!m_stop && m_opens + m_mergedOpens < opens && Clock::now() < end) Pump(5);
  const auto tail = Clock::now();
  while (!m_stop && ElapsedMs(tail) < kReplayTailMs) Pump(5);
  if (!m_pending.empty())
    Problem("the updater sent " + std::to_string(m_pending.size()) + " bytes more than the trace says, from byte " +
            std::to_string(m_replayedOut) + " of its output on");
  Note("the replay ends");
  return m_problems.empty();
}

}  // namespace qr::sim
