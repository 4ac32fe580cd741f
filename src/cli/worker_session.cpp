#include "cli/worker_session.h"

#include "platform/messages.h"

namespace qr::cli {

WorkerSession::WorkerSession(TerminalWindow& window, const std::string& libDir) : m_window(window) {
  InitProgramFolders(m_app);
  if (!libDir.empty()) m_app.m_strLibDir = libDir;
}

WorkerSession::~WorkerSession() {
  if (m_worker) m_worker->Join(true);
}

bool WorkerSession::Start() {
  m_worker = std::make_unique<CUIThread>(m_app, m_window);
  if (m_worker->CreateThread()) return true;
  m_window.Report("Error", "Cannot start the worker thread.");
  return false;
}

void WorkerSession::ChooseFirmware(const std::vector<std::string>& files) {
  m_link.PostImageJob(WM_CLEAR_IMAGE);
  m_link.WaitWhileBusy();
  m_window.Log("----Include Files:");
  for (const std::string& file : files) {
    m_link.WaitWhileBusy();
    m_window.Log(file);
    m_link.PostImageJob(WM_LOAD_IMAGE, file);
  }
  m_link.WaitWhileBusy();
}

void WorkerSession::SaveImage(const std::string& path) {
  m_window.Log("----Save Files To:");
  m_window.Log(path);
  m_link.PostImageJob(WM_SAVE_IMAGE, path);
  m_link.WaitWhileBusy();
}

}  // namespace qr::cli
