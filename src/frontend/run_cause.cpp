/*
 * Turns the events of one run into a single cause and a hint. Begin clears the state; the worker's
 * callbacks then record the boot rate, the stage, the section letters and the first failure, while
 * the front end polls Tick and the getters. End stops the watch and returns the recorded failure,
 * or else works out a cause from the outcome and how far the run got. One mutex guards this state:
 * the public members that touch it take the lock, and the private helpers rely on their caller
 * holding it.
 */
#include "frontend/run_cause.h"

#include <cstdio>

#include "platform/messages.h"
#include "worker/box_texts.h"
#include "worker/protocol.h"

namespace qr {
namespace {

struct CauseName {
  RunCause cause;
  const char* id;
};
// Searched from both sides, by cause and by id, so a new RunCause needs a row here: without one
// its id comes out as "meter_error" and its own id is not recognised.
constexpr CauseName kCauses[] = {
    {RunCause::NoBootRequest, "no_boot_request"}, {RunCause::UnreadableAtBootRate, "unreadable_at_boot_rate"},
    {RunCause::LoaderMissing, "loader_missing"},  {RunCause::SilentMeter, "silent_meter"},
    {RunCause::LineLost, "line_lost"},            {RunCause::Stopped, "stopped"},
    {RunCause::RunTooLong, "run_too_long"},       {RunCause::MeterError, "meter_error"},
    {RunCause::FinishedEarly, "finished_early"},  {RunCause::MeterRestarts, "meter_restarts"},
    {RunCause::NoSuchDevice, "no_such_device"},
};

// How Tick's lines begin.
const std::string kUnreadableStart = "Bytes that are no boot request came at ";
// Tick begins its lines with these two texts and LogRow tells the lines apart by them, so neither
// may become the beginning of the other.
const std::string kNoBootRequestStart = "No boot request yet at ";

// Bytes shown in a hint: enough to recognise a pattern, never a screenful.
constexpr size_t kUnreadableShown = 16;

// Box and status texts can span several lines, while a hint is kept to one. Each line feed becomes
// one space, so the length stays the same.
std::string OneLine(const std::string& text) {
  std::string line = text;
  for (char& c : line)
    if (c == '\n') c = ' ';
  return line;
}

// Counts from 0 and gives an empty string when there are too few lines. For "a\nb\nc" and index 1,
// `from` becomes 2 and the next line feed is at 3, so "b" comes back. On the last line find gives
// npos, and substr clamps the huge count to the end of the text.
std::string Line(const std::string& text, size_t index) {
  size_t from = 0;
  for (size_t i = 0; i < index; ++i) {
    from = text.find('\n', from);
    if (from == std::string::npos) return {};
    ++from;
  }
  return text.substr(from, text.find('\n', from) - from);
}

// The loader path of a loader box: "Open pgm1 failed!\n<path>: <reason>" or "The ... loader\n<path>\n...".
std::string LoaderPath(const std::string& text) {
  std::string path = Line(text, 1);
  if (text.starts_with(box_text::kOpenPgm1Failed) || text.starts_with(box_text::kOpenPgm2Failed)) {
    // Only the "Open pgm" boxes put a reason behind the path. The last ": " is the split, so a
    // folder name that contains one stays whole: "/fw/a: b/l1.bin: no such file" gives "/fw/a:
    // b/l1.bin".
    const size_t colon = path.rfind(": ");
    if (colon != std::string::npos) path.resize(colon);
  }
  return path;
}

// A path without a slash lies in the current folder, shown as "." so that the hint still names a
// place.
std::string FolderShown(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The full stop is part of the test, so a text such as "10 bytes" begins no stage. "5." gives
// nothing either: the end of a run comes as STATUS_DONE, not as a stage.
std::optional<RunStage> StageOfLogLine(const std::string& text) {
  if (text.starts_with("1.")) return RunStage::Loader1;
  if (text.starts_with("2.")) return RunStage::Loader2;
  if (text.starts_with("3.")) return RunStage::Sections;
  if (text.starts_with("4.")) return RunStage::Programming;
  return std::nullopt;
}

// The pointer is to a string literal, so it stays valid for the whole program.
const char* RunCauseId(RunCause cause) {
  for (const CauseName& c : kCauses)
    if (c.cause == cause) return c.id;
  return "meter_error";
}

std::string RunCauseName(RunCause cause) {
  std::string name = RunCauseId(cause);
  for (char& c : name)
    if (c == '_') c = ' ';
  return name;
}

// The match is exact, case and underscores included; the worded form from RunCauseName is not
// accepted.
std::optional<RunCause> RunCauseFromId(std::string_view id) {
  for (const CauseName& c : kCauses)
    if (id == c.id) return c.cause;
  return std::nullopt;
}

std::string RunCauseReport::Headline() const { return "Cause: " + RunCauseName(cause) + " (" + Id() + ")"; }

// The id is left out to fit the log's 40-byte rows. The longest name, "unreadable at boot rate",
// makes 30 bytes here, but would make 56 with its id as in Headline.
std::string RunCauseReport::LogRow() const { return "Cause: " + RunCauseName(cause); }

std::optional<RunCauseReport> CauseOfUnopenedLine(const std::string& device, const std::string& boxText) {
  if (!boxText.starts_with(box_text::kCantOpenPort) || boxText.find("no such device") == std::string::npos)
    return std::nullopt;
  return RunCauseReport{RunCause::NoSuchDevice, device + ": no such device: check the cable and the port"};
}

// Every field of the last run is reset under one lock, so a callback never sees a mix of two runs.
// m_bootRequestAt alone keeps its old value, which BootRequestAt hides while the stage is Waiting.
void RunCauseWatch::Begin(const std::string& device, const std::string& crystal, Clock::time_point now) {
  std::lock_guard lock(m_mutex);
  m_running = true;
  m_device = device;
  m_crystal = crystal;
  m_begun = now;
  m_bootOpened = false;
  m_bootRate.clear();
  m_bootRequestSeen = false;
  m_variant = 0;
  m_unreadable.clear();
  m_unreadableCount = 0;
  m_stage = RunStage::Waiting;
  m_percent = -1;
  m_section = 0;
  m_paramAsked = false;
  m_sectionsAsked.clear();
  m_waitLineGiven = false;
  m_unreadableLineGiven = false;
  m_failure.reset();
}

bool RunCauseWatch::Running() const {
  std::lock_guard lock(m_mutex);
  return m_running;
}

std::string RunCauseWatch::BootRateText() const {
  return (m_bootRate.empty() ? std::string("the boot rate") : m_bootRate + " bit/s") + ", the boot rate of the " +
         m_crystal + " crystal";
}

// The bytes 00 and F8 give "00 F8". `two` holds exactly a space, two digits and the terminating
// zero. When more bytes came than were kept, the total follows: 20 bytes show 16 and then " ...
// (20 bytes in all)".
std::string RunCauseWatch::UnreadableHex() const {
  std::string hex;
  for (uint8_t b : m_unreadable) {
    char two[4];
    std::snprintf(two, sizeof two, "%s%02X", hex.empty() ? "" : " ", b);
    hex += two;
  }
  if (m_unreadableCount > m_unreadable.size())
    hex += " ... (" + std::to_string(m_unreadableCount) + " bytes in all)";
  return hex;
}

// Both lines belong to the wait for the boot request, so nothing is due once a stage line has
// come. One call gives at most one line, since unreadable bytes rule out the second; they can
// still bring their own line after the waiting one was given.
std::vector<std::string> RunCauseWatch::Tick(Clock::time_point now) {
  std::lock_guard lock(m_mutex);
  std::vector<std::string> lines;
  if (!m_running || m_stage != RunStage::Waiting) return lines;
  if (!m_unreadable.empty() && !m_unreadableLineGiven) {
    m_unreadableLineGiven = true;
    lines.push_back(kUnreadableStart + BootRateText() + ": " + UnreadableHex() +
                    ". Does the crystal match the meter's?");
  }
  // m_bootRequestSeen is tested besides the stage because the request byte arrives before the
  // worker's log line moves the stage on; without it the hint could appear just after the meter
  // had answered.
  if (m_unreadable.empty() && !m_bootRequestSeen && !m_waitLineGiven && now - m_begun >= kBootRequestHintAfter) {
    m_waitLineGiven = true;
    lines.push_back(kNoBootRequestStart + BootRateText() +
                    ": switch the meter on in upgrade mode, and check that " + m_device + " is its port.");
  }
  return lines;
}

std::string RunCauseWatch::LogRow(const std::string& tickLine) {
  if (tickLine.starts_with(kUnreadableStart)) return kUnreadableRow;
  if (tickLine.starts_with(kNoBootRequestStart)) return kNoBootRequestRow;
  return tickLine;
}

// std::mutex is not recursive, so members that already hold the lock must call WhereLocked;
// calling this from them would deadlock.
std::string RunCauseWatch::Where() const {
  std::lock_guard lock(m_mutex);
  return WhereLocked();
}

std::string RunCauseWatch::SectionsAsked() const {
  std::lock_guard lock(m_mutex);
  return m_sectionsAsked;
}

RunStage RunCauseWatch::Stage() const {
  std::lock_guard lock(m_mutex);
  return m_stage;
}

// While waiting, the stored time is unset or belongs to an earlier run, so it is withheld.
std::optional<RunCauseWatch::Clock::time_point> RunCauseWatch::BootRequestAt() const {
  std::lock_guard lock(m_mutex);
  if (m_stage == RunStage::Waiting) return std::nullopt;
  return m_bootRequestAt;
}

std::string RunCauseWatch::StageName() const {
  std::lock_guard lock(m_mutex);
  switch (m_stage) {
    case RunStage::Waiting: return "waiting";
    case RunStage::Loader1: return "loader 1";
    case RunStage::Loader2: return "loader 2";
    case RunStage::Sections:
      // Between the parameter block and the first section the meter has asked for none yet.
      if (!m_section) return "parameters";
      return std::string("section ") + static_cast<char>(m_section);
    case RunStage::Programming: return "programming";
  }
  return {};
}

// m_percent is -1 until the first progress status, and the place then stands without a percentage.
// With section 'F' and 35 the result is "section F at 35 %". The texts must read on after "at", as
// the hints put them there.
std::string RunCauseWatch::WhereLocked() const {
  const std::string percent = m_percent >= 0 ? " at " + std::to_string(m_percent) + " %" : std::string();
  switch (m_stage) {
    case RunStage::Waiting: return "the boot request";
    case RunStage::Loader1: return "loader 1";
    case RunStage::Loader2: return "loader 2";
    case RunStage::Sections:
      if (!m_section) return m_paramAsked ? "the parameter block" : "the end of loader 2 (no request for the parameter block)";
      return std::string("section ") + static_cast<char>(m_section) + percent;
    case RunStage::Programming: return "programming" + percent;
  }
  return {};
}

// The order decides which cause wins: a failure seen during the run, then unreadable bytes while
// still waiting, even if the user cancelled, and only then `how`. With m_running off, later events
// are ignored until the next Begin.
RunCauseReport RunCauseWatch::End(RunOutcome how, double silenceSeconds, Clock::time_point now) {
  std::lock_guard lock(m_mutex);
  m_running = false;
  if (m_failure) return *m_failure;
  const bool waiting = m_stage == RunStage::Waiting;
  if (waiting && !m_unreadable.empty())
    return {RunCause::UnreadableAtBootRate,
            "Bytes that are no boot request came at " + BootRateText() + ": " + UnreadableHex() + ". The crystal (" +
                m_crystal + ", and so the boot rate) does not match the meter's: choose the meter's crystal."};
  // Shared by the cancelled, silent and too-long outcomes, which all mean the same while the meter
  // has not asked for anything.
  const RunCauseReport noBootRequest{
      RunCause::NoBootRequest, "Nothing came from the meter at " + BootRateText() +
                                   ": switch the meter on in upgrade mode, and check that " + m_device +
                                   " is its port."};
  // These four get here only when no event recorded a failure, so the place is all that can be
  // reported.
  switch (how) {
    case RunOutcome::Finished:
    case RunOutcome::LineLost:
    case RunOutcome::RefusedAtStart:
    case RunOutcome::Failed:
      return {RunCause::MeterError, "The run stopped at " + WhereLocked() + "."};
    case RunOutcome::Cancelled:
      // A user who gave up on a meter that never asked learns why it never did.
      if (waiting && !m_bootRequestSeen && now - m_begun >= kBootRequestHintAfter) return noBootRequest;
      return {RunCause::Stopped, {}};
    case RunOutcome::Silent: {
      if (waiting) return noBootRequest;
      char seconds[32];
      // %g drops trailing zeros, so 30.0 is shown as "30" and 2.5 as "2.5".
      std::snprintf(seconds, sizeof seconds, "%g", silenceSeconds);
      return {RunCause::SilentMeter, "The meter stopped answering at " + WhereLocked() +
                                         ": nothing went either way for " + seconds +
                                         " s. Check the cable, the USB hub and the meter's power."};
    }
    case RunOutcome::TooLong:
      if (waiting) return noBootRequest;
      return {RunCause::RunTooLong, "The run did not finish within its time limit; it was at " + WhereLocked() + "."};
  }
  return {RunCause::MeterError, {}};
}

// Failed opens do not count, so a retry can still supply the rate. The rate is the text before the
// first comma, "9600" from "9600,n,8,1", or the whole text when there is no comma.
void RunCauseWatch::LineOpened(uint32_t, const std::string& settings, bool opened, const std::string&) {
  std::lock_guard lock(m_mutex);
  if (!m_running || m_bootOpened || !opened) return;
  // The first open of a run is the one at the boot rate.
  m_bootOpened = true;
  m_bootRate = settings.substr(0, settings.find(','));
}

void RunCauseWatch::BytesRead(std::span<const uint8_t> bytes) {
  std::lock_guard lock(m_mutex);
  if (!m_running || !m_bootOpened) return;
  // Only a byte that arrives alone is decoded as a reply. Several at once are never taken for a
  // request, and before the boot request they count as unreadable.
  if (bytes.size() == 1) {
    const Reply reply = DecodeReply(bytes[0]);
    if (reply.kind == ReplyKind::Loader1) {
      m_bootRequestSeen = true;
      m_variant = reply.value ? 'M' : 'C';
      // Returning here keeps the request byte itself out of the unreadable bytes.
      return;
    }
    if (reply.kind == ReplyKind::Section) {
      m_section = reply.value;
      // Answered only once the parameter block went (ActionAt); a letter before it is a stray byte.
      if (m_paramAsked && (m_stage == RunStage::Sections || m_stage == RunStage::Programming))
        m_sectionsAsked += static_cast<char>(reply.value);
    }
    if (reply.kind == ReplyKind::ParamBlock && m_stage == RunStage::Sections) m_paramAsked = true;
  }
  if (m_stage != RunStage::Waiting || m_bootRequestSeen) return;
  // Any other byte that comes before the boot request ends up here, single ones included. All are
  // counted, but only the first kUnreadableShown are stored, so a noisy line cannot grow the
  // vector.
  m_unreadableCount += bytes.size();
  for (uint8_t b : bytes)
    if (m_unreadable.size() < kUnreadableShown) m_unreadable.push_back(b);
}

void RunCauseWatch::LineHungUp() {
  std::lock_guard lock(m_mutex);
  if (!m_running || m_failure) return;
  // The report is built now rather than in End, so it names the place where the run was when the
  // line went.
  m_failure = LineLost(" went away at ");
}

void RunCauseWatch::Status(uintptr_t code, uintptr_t value, const std::string& text) {
  std::lock_guard lock(m_mutex);
  if (!m_running) return;
  if (code == STATUS_PROGRESS) m_percent = static_cast<int>(value);
  // The run has finished: there is no cause to name.
  if (code == STATUS_DONE) m_running = false;
  // The first failure is kept, as later ones are often only its consequences. The same test guards
  // STATUS_FAILED, LineHungUp and Box.
  if (code == STATUS_ERROR && !m_failure) m_failure = RunCauseReport{RunCause::MeterError, OneLine(text)};
  if (code == STATUS_FAILED && !m_failure) m_failure = CauseOfFailure(static_cast<RunFailure>(value), text);
  if (code != STATUS_TEXT) return;
  // The worker's own log lines mark where the run is.
  if (std::optional<RunStage> stage = StageOfLogLine(text)) {
    // Only the step out of Waiting sets the time. If the meter asks for loader 1 again, the stage
    // goes back but the start time stays.
    if (m_stage == RunStage::Waiting) m_bootRequestAt = Clock::now();
    m_stage = *stage;
  }
}

// `what` carries its own spaces on both sides: " went away at " between the device and "loader 2"
// reads as one sentence.
RunCauseReport RunCauseWatch::LineLost(const char* what) const {
  return {RunCause::LineLost, m_device + what + WhereLocked() +
                                  ": the USB-serial adapter was pulled or lost power. Plug it in again, then start "
                                  "again."};
}

RunCauseReport RunCauseWatch::CauseOfBox(const std::string& text) const {
  if (text.starts_with(box_text::kPortLost)) return LineLost(" went away at ");
  // If the line opened earlier in this run, the device was there and has since gone, which is a
  // lost line rather than a wrong port. Dereferencing the optional relies on CauseOfUnopenedLine
  // making the same two tests as the condition above.
  if (text.starts_with(box_text::kCantOpenPort) && text.find("no such device") != std::string::npos)
    return m_bootOpened ? LineLost(" is no longer there at ") : *CauseOfUnopenedLine(m_device, text);
  const bool loader2 = text.starts_with(box_text::kOpenPgm2Failed) || text.starts_with(box_text::kLoader2);
  const bool loader1 = text.starts_with(box_text::kOpenPgm1Failed) || text.starts_with(box_text::kLoader1);
  if (loader1 || loader2 || text.starts_with(box_text::kLoaderFile)) {
    const std::string path = LoaderPath(text);
    // The variant is known only once a loader 1 request was read; until then both letters are
    // offered.
    const std::string variant = m_variant ? std::string(1, m_variant) : std::string("C or M");
    std::string which = loader2 ? "loader 2 for variant " + variant
                                : (loader1 ? "loader 1 for variant " + variant + " with the " + m_crystal + " crystal"
                                           : "a loader");
    // Both spellings occur in the texts searched. An "Open pgm1" box with "/fw/l1.bin: No such
    // file or directory" gives "The loader file l1.bin is missing from /fw", while any other
    // reason gives "The loader file l1.bin in /fw cannot be used".
    const bool absent = text.find("no such file") != std::string::npos ||
                        text.find("No such file") != std::string::npos;
    return {RunCause::LoaderMissing, "The loader file " + NameOf(path) + (absent ? " is missing from " : " in ") +
                                         FolderShown(path) + (absent ? "" : " cannot be used") + ": it is " + which +
                                         ". Copy it there from the meter's firmware build."};
  }
  return {RunCause::MeterError, OneLine(text)};
}

RunCauseReport RunCauseWatch::CauseOfFailure(RunFailure why, const std::string& text) const {
  switch (why) {
    case RunFailure::FinishedEarly:
      return {RunCause::FinishedEarly, OneLine(text) + " It was not updated: a stray byte on the line (check the "
                                                       "cable) or a loader that is not the firmware's. Update it again."};
    case RunFailure::MeterRestarts:
      // The worker's text says which loader and when; the front end's stage cannot tell them apart.
      return {RunCause::MeterRestarts, OneLine(text) + " A wrong loader for its crystal (" + m_crystal +
                                           ") or variant, or its power: check both, then start again."};
    case RunFailure::LoaderUnusable:
      break;
  }
  // Reached for LoaderUnusable and for any value outside the enum, since Status casts the raw
  // number unchecked. A loader box seen earlier has already set m_failure with the file's name,
  // and this vaguer text is then not used.
  return {RunCause::LoaderMissing, "A loader file could not be used: see the box shown at " + WhereLocked() + "."};
}

// Recording a failure does not end the run: m_running stays set and End hands the report out
// later. The caption plays no part in the choice.
void RunCauseWatch::Box(const std::string& text, const std::string&) {
  std::lock_guard lock(m_mutex);
  if (!m_running || m_failure) return;
  m_failure = CauseOfBox(text);
}

}  // namespace qr
