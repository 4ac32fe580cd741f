/*
 * Joins the cause watch, the optional trace and the optional JSON lines into one set of listeners.
 * Events from the worker's port and window reach them through the fan, while calls from the front
 * end go to them directly. Port and window are wrapped first, then Begin starts a run, Tick is
 * polled, and End or LineNotOpened hands over the cause before Result writes it.
 */
#include "frontend/run_observer.h"

namespace qr {

// Members are built in the order the class declares them, so the fan, declared after its three
// listeners, can take their addresses. An absent trace or JSON writer goes in as null, which the
// fan skips.
RunObserver::RunObserver(TraceFile* trace, const std::string& portLabel, JsonEventStream* json)
    : m_trace(trace ? std::make_unique<RunTrace>(*trace, portLabel) : nullptr),
      m_json(json ? std::make_unique<RunJson>(*json, portLabel) : nullptr),
      m_events({&m_cause, m_trace.get(), m_json.get()}) {}

std::unique_ptr<ISerialPort> RunObserver::WatchPort(std::unique_ptr<ISerialPort> port) {
  auto watched = std::make_unique<PortTap>(std::move(port), m_events);
  // A plain pointer, kept after ownership leaves with the return: Begin and LineNotOpened ask it
  // for the device name, so the port must still exist when they run.
  m_port = watched.get();
  return watched;
}

IMainWindow& RunObserver::WatchWindow(IMainWindow& window) {
  // A second call destroys the earlier wrapper, and a reference returned before it is then no
  // longer valid.
  m_window = std::make_unique<WindowTap>(window, m_events);
  return *m_window;
}

void RunObserver::Begin(uint32_t port, const std::string& crystal) {
  const std::string device = m_port ? m_port->DeviceOf(port) : "port " + std::to_string(port);
  m_cause.Begin(device, crystal);
  if (m_json) m_json->Begin(device, crystal);
}

std::vector<std::string> RunObserver::Tick() {
  std::vector<std::string> lines = m_cause.Tick();
  for (const std::string& line : lines) {
    if (m_trace) m_trace->Log(line);
    if (m_json) m_json->Log(line);
  }
  return lines;
}

void RunObserver::Log(const std::string& text) {
  if (m_json) m_json->Log(text);
}

RunCauseReport RunObserver::End(RunEnd how, double silenceSeconds) {
  RunCauseReport report = m_cause.End(how, silenceSeconds);
  if (m_trace) m_trace->Cause(report);
  if (m_json) m_json->Cause(report);
  return report;
}

std::optional<RunCauseReport> RunObserver::LineNotOpened(uint32_t port, const std::string& boxText) {
  std::optional<RunCauseReport> report =
      CauseOfUnopenedLine(m_port ? m_port->DeviceOf(port) : "port " + std::to_string(port), boxText);
  if (!report) return report;
  if (m_trace) m_trace->Cause(*report);
  if (m_json) m_json->Cause(*report);
  return report;
}

void RunObserver::ReportChangesOnly(std::function<bool()> noNews) {
  if (m_json) m_json->ReportChangesOnly(std::move(noNews));
}

void RunObserver::Result(bool done, const std::string& reason, std::optional<int> exitStatus,
                         std::optional<bool> recorded) {
  if (m_json) m_json->Result(done, reason, exitStatus, recorded);
}

bool RunObserver::CauseNeedsBox(const RunCauseReport& report) {
  switch (report.cause) {
    case RunCause::NoBootRequest:
    case RunCause::UnreadableAtBootRate:
    case RunCause::SilentMeter:
    case RunCause::RunTooLong:
    case RunCause::FinishedEarly:
    case RunCause::MeterRestarts:
      return true;
    // A cause added to the enum gets no box until it is listed above.
    default:
      return false;
  }
}

bool RunObserver::CauseIsTheStop(const RunCauseReport& report) {
  return report.cause == RunCause::Stopped || report.cause == RunCause::NoBootRequest ||
         report.cause == RunCause::UnreadableAtBootRate;
}

std::string RunObserver::CauseText(const RunCauseReport& report) {
  return report.Headline() + (report.hint.empty() ? "" : ". " + report.hint);
}

}  // namespace qr
