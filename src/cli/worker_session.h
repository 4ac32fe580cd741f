#pragma once
// The engine driven as the main window drives it: the shared state, the worker thread and the
// window's side of the handshakes, with the window's log lines on the terminal. Each command of
// qr7430-flash runs one session.

#include <memory>
#include <string>
#include <vector>

#include "cli/terminal_window.h"
#include "worker/shared_state.h"
#include "worker/ui_thread.h"
#include "worker/worker_link.h"

namespace qr::cli {

class WorkerSession {
 public:
  // `libDir` empty: the Lib folder beside the executable.
  WorkerSession(TerminalWindow& window, const std::string& libDir);
  ~WorkerSession();
  WorkerSession(const WorkerSession&) = delete;
  WorkerSession& operator=(const WorkerSession&) = delete;

  // Starts the worker, which reads the flash layout before it takes any job.
  bool Start();

  // The window's firmware choice: one clear, then each file in order, each load waiting for the
  // one before it. Returns once the last file has been loaded.
  void ChooseFirmware(const std::vector<std::string>& files);
  // The window's save: the worker writes the image (and a loader's header) to `path`.
  void SaveImage(const std::string& path);

  SharedState& App() { return m_app; }
  WorkerLink& Link() { return m_link; }

 private:
  TerminalWindow& m_window;
  SharedState m_app;
  // The window pauses after each post to let the worker run; here every job is waited for anyway,
  // and looked at often: nothing else needs the processor.
  WorkerLink m_link{m_app, {}, {0, std::chrono::microseconds(150)}};
  std::unique_ptr<CUIThread> m_worker;
};

}  // namespace qr::cli
