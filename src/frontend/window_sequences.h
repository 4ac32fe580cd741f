#pragma once
// The main window's sequences, written once for every front end: the firmware choice, the save,
// the port request, Update, Cancel and the command box. Each front end adds only what is its own:
// widgets, dialogs and pixels in the window; a terminal and exit statuses on the command line.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "frontend/log_view.h"
#include "worker/shared_state.h"
#include "worker/worker_link.h"

namespace qr {

class WindowSequences {
 public:
  // `serve` runs while a sequence waits for the worker; returning false abandons the wait (the
  // window has ended). The timing is the front end's (see WorkerLinkTiming).
  WindowSequences(SharedState& app, ILogView& log, std::function<bool()> serve = {}, WorkerLinkTiming timing = {});

  // The firmware choice, in two halves around the file dialog. First the image is cleared, and the
  // clear waited for.
  void ClearImage();
  // Then "----Include Files:" and each file in order: its path in the log and its load job, each
  // posted once the one before it is done. False when a wait was abandoned or no worker runs.
  bool LoadFiles(const std::vector<std::string>& files);
  // Waits until the last image job is done. False when abandoned or no worker is left.
  bool WaitForImageJobs();

  // The save: its log lines and the save job.
  void SaveImage(const std::string& path);

  // The port request: the worker opens `port` with the line settings text. Kept for Cancel.
  void RequestPortOpen(uint32_t port, const std::string& settings);

  // A box text when the loaded image holds a section that the load refused (its length stays
  // recorded, so a run would have the meter program bytes that were never loaded); empty when the
  // image may be sent.
  std::string RefusedSectionWarning() const;
  // Update: the run flag, its log line, and the start request with the crystal index.
  void Update(uintptr_t crystalIndex);
  // Cancel: the run flag cleared, the port reopened with the last requested settings, the log line.
  // What the meter sends next is received text.
  void Cancel();
  // The command box: the word goes to the worker with the crystal index.
  void SendCommand(const std::string& word, uintptr_t crystalIndex);

  WorkerLink& Link() { return m_link; }

 private:
  SharedState& m_app;
  ILogView& m_log;
  WorkerLink m_link;
  uint32_t m_port = 1;
  std::string m_settings;
};

}  // namespace qr
