#pragma once
// The engine driven as the main window drives it: the shared state, the worker thread and the
// window's side of the handshakes, with the window's log lines on the terminal. Each command of
// qr7430-flash runs one session; the station runs one per port, side by side in one process.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "session/terminal_window.h"
#include "frontend/run_follower.h"
#include "frontend/window_sequences.h"
#include "platform/serial_port.h"
#include "worker/shared_state.h"
#include "worker/ui_thread.h"

namespace qr::session {

class WorkerSession {
 public:
  // `libDir` empty: the folders for this user (FindProgramFolders).
  WorkerSession(TerminalWindow& window, const std::string& libDir);
  ~WorkerSession();
  WorkerSession(const WorkerSession&) = delete;
  WorkerSession& operator=(const WorkerSession&) = delete;

  // Starts the worker, which reads the flash layout before it takes any job. Without a port it
  // uses the one the settings file maps port numbers with.
  bool Start(std::unique_ptr<ISerialPort> port = nullptr);
  // Before Start: the follower taps the worker's port and window (the run's stage, its end, its
  // cause, trace and event lines). Only a port given to Start is tapped.
  void Follow(RunFollower& follower) { m_follower = &follower; }
  // Tells the worker to quit and waits at most `limit` for it (WorkerLink::StopWorker, `nap` between
  // looks). False when it was still busy then (a transfer runs on with its pauses) or `nap` gave up:
  // it cannot be joined, only ended with the process.
  bool Stop(std::chrono::milliseconds limit, const std::function<bool()>& nap = {});

  // The window's firmware choice: one clear, then each file in order, each load waiting for the
  // one before it. Returns once the last file has been loaded.
  void ChooseFirmware(const std::vector<std::string>& files);
  // The window's save: the worker writes the image (and a loader's header) to `path`.
  void SaveImage(const std::string& path);

  // The window's port request: the worker opens `port` with the line settings text. The port and
  // settings are kept for Cancel.
  void RequestPortOpen(uint32_t port, const std::string& settings);
  // Update: the run flag, its log line, and the request with the crystal index, as the window's
  // guard allows. Returns why not (the window's box text); empty when the run has started.
  std::string Update(uintptr_t crystalIndex);
  // Cancel: the run flag cleared, the port reopened with the user's settings, the log line. What
  // the meter sends next is received text.
  void Cancel();
  // The command box: the word goes to the worker with the crystal index.
  void SendCommand(const std::string& word, uintptr_t crystalIndex);

  SharedState& App() { return m_app; }
  // The worker's image: only while it holds no job (after ChooseFirmware has returned).
  CFlashImage& Image() { return m_worker->Image(); }
  WorkerLink& Link() { return m_sequences.Link(); }

 private:
  // The sequences' log lines: the window's, and the follower's event lines too.
  class SequenceLog : public ILogView {
   public:
    explicit SequenceLog(WorkerSession& session) : m_session(session) {}
    void AddLogLine(const std::string& text) override;

   private:
    WorkerSession& m_session;
  };

  TerminalWindow& m_window;
  RunFollower* m_follower = nullptr;
  SharedState m_app;
  SequenceLog m_log{*this};
  // The window pauses after each post to let the worker run; here every job is waited for anyway,
  // asleep on g_bBusy until the worker wakes this thread: nothing else needs serving.
  WindowSequences m_sequences{m_app, m_log, {}, {.postPauseMs = 0}};
  std::unique_ptr<CUIThread> m_worker;
};

}  // namespace qr::session
