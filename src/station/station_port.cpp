#include "station/station_port.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "frontend/run_follower.h"
#include "platform/messages.h"
#include "station/sha256.h"
#include "worker/protocol.h"

namespace qr::station {

using namespace qr::session;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// How often a port's thread looks at its meter and the station's requests when nothing wakes it.
constexpr auto kLookInterval = 100ms;
// The Cancel's reopen is answered at once by an idle worker; one still inside a section ends it
// within a block.
constexpr auto kCancelAnswerLimit = 5s;
// A meter that took no loader 1 (its variant has none, one is broken) asks again and again; it is
// the same meter until its line has been quiet this long. A boot ROM that got no loader asks again
// within 2 s.
constexpr auto kMeterGoneQuiet = 5s;

}  // namespace

// A port's window: the worker's posts become the port's stage on the board and the events its
// thread waits for. Every worker status goes to the run's follower first, which decides the run's
// end; the window keeps the first failure's text for the record's reason, per run, not for the
// whole program as a command's window does.
class StationWindow : public TerminalWindow {
 public:
  StationWindow(StationBoard& board, std::string label, const std::atomic<bool>& takesNoMore)
      : m_board(board), m_label(std::move(label)), m_takesNoMore(takesNoMore) {}

  void Attach(SharedState& app, size_t row, RunFollower& follower) {
    m_app = &app;
    m_row = row;
    m_follower = &follower;
  }

  void PostMessage(uint32_t message, uintptr_t wParam, uintptr_t lParam, std::string text) override {
    if (message == WM_RX_TEXT) {
      // Outside a run the meter's text has no reader here; zeroing hands the buffer back.
      if (m_app) m_app->g_comBuffer.Zero();
      return;
    }
    if (message == WM_WORKER_STATUS) {
      // The failure's own words first, so that a run the status ends has them.
      if (wParam == STATUS_ERROR) Fail("Error: " + text);
      // A loader's failure had its box, whose words the record keeps.
      if (wParam == STATUS_FAILED) Fail("Error: " + (text.empty() ? std::string("The run failed.") : text));
      const std::optional<RunVerdict> verdict =
          m_follower ? m_follower->TakeStatus(wParam, lParam, text) : std::nullopt;
      Change([&] {
        if (verdict) m_ended = true;
        if (verdict && verdict->outcome == RunOutcome::Finished) m_runDone = true;
        if (wParam == STATUS_PORT) {
          m_portOpen = lParam != 0;
          ++m_portReports;
        }
      });
      switch (wParam) {
        case STATUS_PORT:
        case STATUS_DONE:
          return;
        case STATUS_PROGRESS:
          m_percent = static_cast<int>(lParam);
          ShowStage();
          return;
        case STATUS_TEXT:
          // The worker's own log lines mark where the run is (the follower read them).
          if (StageOfLogLine(text)) ShowStage();
          break;
        default:
          break;
      }
    }
    TerminalWindow::PostMessage(message, wParam, lParam, std::move(text));
  }

  void MessageBox(const std::string& text, const std::string& caption, BoxIcon icon) override {
    Fail(caption + ": " + text);
    TerminalWindow::MessageBox(text, caption, icon);
  }

  // Once the port has stopped serving, its line going away (a meter unplugged after the last
  // run) is no news.
  void StopServing() { m_serving = false; }
  // While a meter that was recorded as failed goes away, its line going with it is no news.
  void MeterLeaving(bool leaving) { m_meterLeaving = leaving; }
  // A meter unplugged once its run is done, a failed meter leaving, a line gone after the port
  // stopped serving or while a station that takes no more meters stops its waiting ports: no
  // failures, the board's stage says it all.
  bool IsNoNews() {
    if (m_meterLeaving || !m_serving) return true;
    if (m_runDone) return true;
    return m_takesNoMore && m_follower && m_follower->Stage() == RunStage::Waiting;
  }

  // Forgets the last run's end and failure (the follower has begun the next run).
  void BeginRun() {
    std::lock_guard lock(m_stateMutex);
    m_runDone = false;
    m_ended = false;
    m_failure.clear();
    m_percent = -1;
  }
  struct RunState {
    RunStage stage;
    bool ended;  // the follower has its verdict
    std::string failure;
  };
  // Waits until the run has moved past `from` or ended, at most `limit`; then its state.
  RunState WaitForChange(RunStage from, Clock::duration limit) {
    std::unique_lock lock(m_stateMutex);
    m_changed.wait_for(lock, limit, [&] { return m_ended || m_follower->Stage() != from; });
    return RunState{m_follower->Stage(), m_ended, m_failure};
  }
  // The first failure's text of the run, waiting at most `limit` for one (a lost line's box
  // follows the status that ended the run).
  std::string Failure(Clock::duration limit) {
    std::unique_lock lock(m_stateMutex);
    m_changed.wait_for(lock, limit, [&] { return !m_failure.empty(); });
    return m_failure;
  }
  // Waits until the worker has answered more port requests than `before`, at most `limit`.
  void WaitForPortReport(unsigned before, Clock::duration limit) {
    std::unique_lock lock(m_stateMutex);
    m_changed.wait_for(lock, limit, [&] { return m_portReports > before; });
  }
  bool PortOpen() const { return m_portOpen; }
  unsigned PortReports() const { return m_portReports; }

  void ShowStage() {
    if (!m_follower) return;
    const RunStage stage = m_follower->Stage();
    const std::string name = m_follower->StageName();
    if (stage == RunStage::Sections || stage == RunStage::Programming) return m_board.SetStage(m_row, name, m_percent);
    m_board.SetStage(m_row, name);
  }

 protected:
  // The worker's log lines are the stages on the board; only failures are events of their own.
  void WriteLine(std::FILE* to, const std::string& line) override {
    if (to != m_err || IsNoNews()) return;
    size_t from = 0;
    for (size_t end; (end = line.find('\n', from)) != std::string::npos; from = end + 1)
      m_board.Event(m_label + ": " + line.substr(from, end - from));
    m_board.Event(m_label + ": " + line.substr(from));
  }

 private:
  template <class Step>
  void Change(Step step) {
    {
      std::lock_guard lock(m_stateMutex);
      step();
    }
    m_changed.notify_all();
  }
  void Fail(const std::string& reason) {
    std::string oneLine = reason;
    for (char& c : oneLine)
      if (c == '\n') c = ' ';
    Change([&] {
      if (m_failure.empty()) m_failure = oneLine;
    });
  }

  StationBoard& m_board;
  const std::string m_label;
  const std::atomic<bool>& m_takesNoMore;
  SharedState* m_app = nullptr;
  size_t m_row = 0;
  RunFollower* m_follower = nullptr;
  std::mutex m_stateMutex;
  std::condition_variable m_changed;
  bool m_ended = false;
  // Read without the follower's lock: the event lines ask IsNoNews while they hold their own.
  std::atomic<bool> m_runDone{false};
  std::string m_failure;
  std::atomic<int> m_percent{-1};
  std::atomic<bool> m_serving{true};
  std::atomic<bool> m_meterLeaving{false};
  std::atomic<bool> m_portOpen{false};
  std::atomic<unsigned> m_portReports{0};  // changed under m_stateMutex, for the waits
};

void Station::CountMeter(bool ok) {
  const unsigned finished = (ok ? ++done : ++failed) + (ok ? failed.load() : done.load());
  if (count && finished >= count) TakeNoMore();
}

void Station::LoseRecord() {
  ++notRecorded;
  TakeNoMore();
}

void Station::TakeNoMore() {
  {
    std::lock_guard lock(m_restMutex);
    takesNoMore = true;
  }
  m_restEnds.notify_all();
}

void Station::Rest(std::chrono::milliseconds time) {
  std::unique_lock lock(m_restMutex);
  m_restEnds.wait_for(lock, time, [this] { return takesNoMore.load(); });
}

StationPort::StationPort(Station& station, const std::string& portText, const Line& line, const std::string& lib)
    : m_station(station),
      m_portText(portText),
      m_line(line),
      m_window(std::make_unique<StationWindow>(station.board, "port " + portText, station.takesNoMore)),
      m_session(std::make_unique<WorkerSession>(*m_window, lib)) {
  m_window->SetCrystalText(station.crystal);
  m_linePort = MakePort(m_line, m_session->App());
  m_device = m_linePort->DeviceOf(m_line.port);
}

StationPort::~StationPort() {
  JoinServing();
  m_session.reset();  // the worker goes before the window it posts to
}

bool StationPort::Prepare(const std::vector<std::string>& files) {
  m_row = m_station.board.AddRow(m_portText, m_device);
  m_session->App().g_bReserveProgram = m_station.reserveProgram ? 1 : 0;
  // The port's runs: their stage, end and cause, and their trace and event lines when the station
  // writes them.
  m_follower = std::make_unique<RunFollower>(m_station.trace, m_portText, m_station.json);
  m_follower->SetSilenceLimit(m_station.silenceLimit);
  m_window->Attach(m_session->App(), m_row, *m_follower);
  // A port tries its line every second while no meter is there: its state is told once.
  m_follower->ReportChangesOnly([window = m_window.get()] { return window->IsNoNews(); });
  m_session->Follow(*m_follower);
  if (!m_session->Start(std::move(m_linePort))) return false;
  m_session->ChooseFirmware(files);
  return !m_window->FailureReported();
}

void StationPort::NotServed() { m_station.board.SetStage(m_row, "not served"); }

std::string_view StationPort::ImageBytes() {
  CFlashImage& image = m_session->Image();
  return {reinterpret_cast<const char*>(image.m_pFlashImage.get()), image.GetImageSaveSize()};
}

std::string StationPort::ImageSha256() { return Sha256Of(ImageBytes()); }

void StationPort::StartServing() {
  ++m_station.portsServing;
  m_thread = std::thread([this] {
    Serve();
    --m_station.portsServing;
  });
}

void StationPort::JoinServing() {
  if (m_thread.joinable()) m_thread.join();
}

bool StationPort::StopWorker(std::chrono::milliseconds limit) { return m_session->Stop(limit); }

// Opens the line at the user's settings, again and again while it is not there. False once the
// station takes no more meters.
bool StationPort::OpenLine() {
  while (!m_station.takesNoMore) {
    const unsigned before = m_window->PortReports();
    m_session->RequestPortOpen(m_line.port, kDefaultSettings);
    // The worker answers every request, once it is past anything it holds.
    m_window->WaitForPortReport(before, 24h);
    if (!m_listening) ++m_station.portsListening;
    m_listening = true;
    if (m_window->PortOpen()) return true;
    m_station.board.SetStage(m_row, m_foundByPattern && access(m_device.c_str(), F_OK) != 0 ? "gone" : "no line");
    m_station.Rest(m_station.lineRetry);
  }
  return false;
}

// Update, then the wait for a meter's boot request at the crystal's boot rate. True once a run
// has begun; false when the station takes no more meters or the line failed meanwhile.
bool StationPort::WaitForMeter() {
  m_follower->Begin(m_line.port, m_station.crystal, m_station.runLimit);
  m_window->BeginRun();
  m_window->ShowStage();
  m_writtenBeforeRun = m_follower->BytesWritten();
  m_session->Update(m_station.crystalIndex);
  for (;;) {
    StationWindow::RunState state = m_window->WaitForChange(RunStage::Waiting, kLookInterval);
    if (state.ended) return false;
    if (state.stage != RunStage::Waiting) return true;
    if (m_station.takesNoMore) return false;
  }
}

MeterRecord StationPort::FollowRun() {
  MeterRecord meter;
  meter.started = std::chrono::system_clock::now();
  meter.port = m_portText;
  meter.device = m_device;
  meter.crystal = m_station.crystal;
  meter.imageSha256 = m_station.imageSha256;
  RunStage stage = RunStage::Loader1;
  std::string reason;  // of an end the port makes itself
  for (;;) {
    StationWindow::RunState state = m_window->WaitForChange(stage, kLookInterval);
    stage = state.stage;
    if (state.ended) break;
    if (int signal = m_station.cancelSignal.load()) {
      if (m_follower->End(RunOutcome::Cancelled)) reason = "Stopped by " + SignalName(signal) + ".";
      break;
    }
    if (const std::optional<RunOutcome> stuck = m_follower->Stuck()) {
      if (m_follower->End(*stuck))
        reason = *stuck == RunOutcome::Silent
                     ? SilenceReason(m_station.silenceLimit)
                     : RunLimitReason(m_station.runLimit);
      break;
    }
  }
  const RunVerdict verdict = *m_follower->Verdict();
  meter.done = verdict.outcome == RunOutcome::Finished;
  if (!meter.done) {
    meter.cause = verdict.cause->Id();
    // The worker's own words for an end it made: a lost line's box comes just after its status.
    meter.reason = !reason.empty() ? reason : m_window->Failure(kCancelAnswerLimit);
    if (meter.reason.empty()) meter.reason = verdict.cause->hint;
  }
  meter.variant = m_session->App().g_bVariantM ? 'M' : 'C';
  meter.sections = m_follower->SectionsAsked();
  meter.ended = std::chrono::system_clock::now();
  if (verdict.Cancels()) CancelRun();
  return meter;
}

// The window's Cancel, then the wait for its reopen, so that a report of that reopen is not
// taken for the next meter's.
void StationPort::CancelRun() {
  const unsigned before = m_window->PortReports();
  m_session->Cancel();
  m_window->WaitForPortReport(before, kCancelAnswerLimit);
}

// The record first: a meter that was announced is on the disk, whatever happens to the station.
void StationPort::Finish(MeterRecord& meter) {
  std::string reason;
  std::optional<bool> recorded;  // nothing: no record kept
  uint64_t seq = 0;
  if (m_station.record) {
    recorded = m_station.record->Append(meter, m_station.files, reason, &seq);
    if (!*recorded) {
      m_station.LoseRecord();
      const std::string error =
          "Error: The record could not be written: " + reason + ". No new meters are taken; the runs under way finish.";
      m_follower->Log(error);
      m_station.board.Event("port " + m_portText + ": " + error);
    }
  }
  m_follower->Result(meter.done, meter.reason, {}, recorded);
  m_station.CountMeter(meter.done);
  m_station.board.CountMeter(m_row, meter.done);
  m_station.board.Event("port " + m_portText + ": meter " + (meter.done ? "done" : "failed: " + meter.reason));
  if (m_station.meterFinished)
    m_station.meterFinished(meter, recorded.value_or(false) ? std::optional<uint64_t>(seq) : std::nullopt);
}

// After a run that failed before anything was sent, the meter still there asks again at once; it
// is heard at its boot rate, not answered, until it has gone (its line lost or quiet), so that one
// meter makes one record.
void StationPort::WaitForMeterToGo() {
  std::optional<std::string> bootSettings = BootSettings(m_station.crystalIndex);
  if (!bootSettings || !m_window->PortOpen()) return;
  m_station.board.SetStage(m_row, "meter to go");
  m_window->MeterLeaving(true);
  OpenAt(*bootSettings);
  while (!m_station.takesNoMore && m_window->PortOpen() && Clock::now() - m_follower->LastActivity() < kMeterGoneQuiet)
    std::this_thread::sleep_for(kLookInterval);
  // Back to the user's settings, which the session keeps for Cancel; a line that went with the
  // meter is opened again by the serving loop.
  OpenAt(kDefaultSettings);
  m_window->MeterLeaving(false);
}

void StationPort::OpenAt(const std::string& settings) {
  const unsigned before = m_window->PortReports();
  m_session->RequestPortOpen(m_line.port, settings);
  m_window->WaitForPortReport(before, kCancelAnswerLimit);
}

void StationPort::Serve() {
  while (!m_station.takesNoMore) {
    if (!m_window->PortOpen() && !OpenLine()) break;
    if (!WaitForMeter()) {
      // No meter came (the station stops): back to the user's settings. Or the line failed
      // before one did: it is opened again.
      const std::optional<RunVerdict> verdict = m_follower->Verdict();
      if (!verdict || verdict->Cancels()) CancelRun();
      if (!m_station.takesNoMore && !m_window->PortOpen()) m_station.Rest(m_station.lineRetry);
      continue;
    }
    ++m_station.runsUnderWay;
    MeterRecord meter = FollowRun();
    const bool tookNoLoader = m_follower->BytesWritten() == m_writtenBeforeRun;
    Finish(meter);
    --m_station.runsUnderWay;
    if (!meter.done && meter.cause != "stopped" && tookNoLoader) WaitForMeterToGo();
  }
  m_window->StopServing();
  m_station.board.SetStage(m_row, "stopped");
}

}  // namespace qr::station
