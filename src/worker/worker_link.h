#pragma once
// The window's side of the handshakes with the worker, shared by every front end: posts are made
// only while a worker runs and are followed by a short pause; image jobs raise g_bBusy first.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "worker/shared_state.h"

namespace qr {

struct WorkerLinkTiming {
  // The pause after each post: the window's 20 ms gives the worker the processor; a front end
  // that only waits on g_bBusy afterwards needs none.
  unsigned postPauseMs = 20;
  // A wait that serves a front end's events between looks (the window), or that has a limit,
  // looks at g_bBusy again after 20 us, then less and less often, up to this. A wait without
  // either sleeps on g_bBusy itself and is woken by the worker (see WaitWhileBusy).
  std::chrono::microseconds longestNap{2000};
};

class WorkerLink {
 public:
  // `serve` runs while the link waits for the worker, so a front end can answer the worker's boxes
  // meanwhile (the window pumps its events); it returns false when the wait is to be given up (the
  // window has ended). It may be empty.
  explicit WorkerLink(SharedState& app, std::function<bool()> serve = {}, WorkerLinkTiming timing = {});

  // Posts to the worker if one runs, then yields and pauses. False when no worker runs.
  bool Post(uint32_t message, uintptr_t wParam = 0, uintptr_t lParam = 0, std::string text = {});
  // The same without the pause: a port request is followed by none.
  bool PostWithoutPause(uint32_t message, uintptr_t wParam = 0, uintptr_t lParam = 0, std::string text = {});
  // The pause that follows a post, on its own (the end of Cancel).
  void PauseAfterPost();

  // Waits until the worker has finished its image job. False if `limit` passed first, the wait was
  // given up, or no worker is left to finish it. Without `serve` and without a limit the thread
  // blocks on g_bBusy (C++20 atomic wait) until the worker's notify; a window cannot block, since
  // its events must go on being served, and C++20 has no atomic wait with a time limit, so those
  // two wait in naps.
  bool WaitWhileBusy(std::chrono::milliseconds limit = std::chrono::milliseconds::max());

  // The end of the worker: WM_QUIT (unless `postQuit` is false: it went already), then a wait of at
  // most `limit` for the worker to give up its thread id, after which a join cannot wait on a
  // transfer. `nap` runs between looks, a short while each (the window serves its events, a
  // command watches its stop signals; empty: a 2 ms sleep), and returns false to give up the wait.
  // True once the worker has ended.
  bool StopWorker(std::chrono::milliseconds limit, const std::function<bool()>& nap = {}, bool postQuit = true);

  // An image job (WM_CLEAR_IMAGE, WM_LOAD_IMAGE, WM_SAVE_IMAGE): waits for the previous one, raises
  // g_bBusy and posts the job with its path.
  bool PostImageJob(uint32_t message, std::string path = {});

 private:
  bool SleepWhileBusy();
  bool NapWhileBusy(std::chrono::milliseconds limit);

  SharedState& m_app;
  std::function<bool()> m_serve;
  WorkerLinkTiming m_timing;
};

}  // namespace qr
