#pragma once
// The main window's sequences, written once for every front end: the firmware choice, the save,
// the port request, Update, Cancel and the command box. Each front end adds only what is its own:
// widgets, dialogs and pixels in the window; a terminal and exit statuses on the command line.
//
// They also keep the run's guard. A run lasts from Update until its end, which the run follower
// decides (frontend/run_follower.h). Its inputs are fixed when it starts: while it runs no firmware
// is chosen or saved and no port request is made but Cancel's own. Update starts a run only with a
// firmware choice that loaded cleanly and a crystal of the list.

#include <cstdint>
#include <functional>
#include <optional>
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

  // A run is under way: from Update until the meter ends it, Cancel, or an end the guard makes.
  bool RunUnderWay() const { return m_app.g_bUpdating != 0; }

  // The firmware choice, once the files are chosen (a cancelled dialog changes nothing): the image
  // cleared, "----Include Files:", then each file's path in the log and its load job, each posted
  // once the one before it is done. Returns once the last file is loaded. False when refused (a
  // run is under way), when a wait was abandoned, or when no worker runs.
  // `afterEach`, when given, runs once each file's load is done with the number loaded so far;
  // false from it abandons the choice there (a window closed during a long load).
  bool ChooseFirmware(const std::vector<std::string>& files, const std::function<bool(size_t)>& afterEach = {});
  // The last firmware choice has had every file's load (cleanly or not: UpdateRefusal tells).
  bool FileChosen() const { return m_bFileChosen; }
  // Waits until the last image job is done. False when abandoned or no worker is left.
  bool WaitForImageJobs();

  // The save: its log lines and the save job. False when refused (a run is under way).
  bool SaveImage(const std::string& path);

  // The port request: the worker opens `port` with the line settings text; no pause follows it.
  // Kept for Cancel. False when refused: a run is under way, and its line stays as the run set it.
  bool RequestPortOpen(uint32_t port, const std::string& settings);

  // A box text when the loaded image holds a section that the load refused (its length stays
  // recorded, so a run would have the meter program bytes that were never loaded); empty when the
  // image may be sent.
  std::string RefusedSectionWarning() const;
  // Why Update may not start a run now, as the text of a "Warning" box; empty when it may. Waits
  // for the image jobs first, so it judges the whole choice.
  std::string UpdateRefusal(uintptr_t crystalIndex);
  // Update: the run flag, its log line, and the start request with the crystal index, once
  // UpdateRefusal has nothing against it. `beforeStart` runs just before the run starts (a front
  // end's follower, so that it sees the run's first open). Returns the refusal; empty when the run has started.
  std::string Update(uintptr_t crystalIndex, const std::function<void()>& beforeStart = {});
  // Cancel: the run flag cleared, the port reopened with the last requested settings, the log line.
  // What the meter sends next is received text. Always cancels, whatever was chosen.
  void Cancel();
  // The command box: the word goes to the worker with the crystal index.
  void SendCommand(const std::string& word, uintptr_t crystalIndex);
  // The word of the command box that starts a run (the erase run), compared exactly as the worker does.
  static bool StartsARun(const std::string& word) { return word == kEraseWord; }
  static constexpr char kEraseWord[] = "initflash";
  // The erase run from the command box: refused as Update is when a run is under way or no
  // crystal is chosen (the firmware plays no part); else `beforeStart`, the run flag and the word.
  std::string Erase(uintptr_t crystalIndex, const std::function<void()>& beforeStart = {});

  WorkerLink& Link() { return m_link; }

 private:
  SharedState& m_app;
  ILogView& m_log;
  WorkerLink m_link;
  uint32_t m_port = 1;
  std::string m_settings;
  bool m_bFileChosen = false;
  std::string m_failedFile;  // the first file of the choice whose load reported anything
};

}  // namespace qr
