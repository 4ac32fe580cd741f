#include "session/worker_session.h"


namespace qr::session {

WorkerSession::WorkerSession(TerminalWindow& window, const std::string& libDir) : m_window(window) {
  InitProgramFolders(m_app, libDir);
}

void WorkerSession::SequenceLog::AddLogLine(const std::string& text) {
  m_session.m_window.AddLogLine(text);
  if (m_session.m_follower) m_session.m_follower->Log(text);
}

WorkerSession::~WorkerSession() {
  if (m_worker) m_worker->Join(true);
}

bool WorkerSession::Start(std::unique_ptr<ISerialPort> port) {
  IMainWindow* window = &m_window;
  if (m_follower) {
    m_follower->Attach(m_app);
    window = &m_follower->TapWindow(m_window);
    if (port) port = m_follower->TapPort(std::move(port));
  }
  m_worker = std::make_unique<CUIThread>(m_app, *window, std::move(port));
  if (m_worker->CreateThread()) return true;
  m_window.Report("Error", "Cannot start the worker thread.");
  return false;
}

void WorkerSession::ChooseFirmware(const std::vector<std::string>& files) {
  m_sequences.ChooseFirmware(files);
}

void WorkerSession::SaveImage(const std::string& path) {
  m_sequences.SaveImage(path);
  m_sequences.WaitForImageJobs();
}

bool WorkerSession::Stop(std::chrono::milliseconds limit, const std::function<bool()>& nap) {
  if (!m_worker) return true;
  if (!m_sequences.Link().StopWorker(limit, nap)) return false;
  m_worker->Join();
  return true;
}

void WorkerSession::RequestPortOpen(uint32_t port, const std::string& settings) {
  m_sequences.RequestPortOpen(port, settings);
}

std::string WorkerSession::Update(uintptr_t crystalIndex) { return m_sequences.Update(crystalIndex); }

void WorkerSession::Cancel() { m_sequences.Cancel(); }

void WorkerSession::SendCommand(const std::string& word, uintptr_t crystalIndex) {
  m_sequences.SendCommand(word, crystalIndex);
}

}  // namespace qr::session
