#include "worker/worker_link.h"

#include <algorithm>
#include <thread>

#include "platform/messages.h"
#include "platform/pause.h"
#include "platform/thread_messages.h"

namespace qr {

WorkerLink::WorkerLink(SharedState& app, std::function<bool()> serve, WorkerLinkTiming timing)
    : m_app(app), m_serve(std::move(serve)), m_timing(timing) {}

void WorkerLink::PauseAfterPost() {
  if (m_timing.postPauseMs)
    YieldAndPause(m_timing.postPauseMs);
  else
    std::this_thread::yield();
}

bool WorkerLink::Post(uint32_t message, uintptr_t wParam, uintptr_t lParam, std::string text) {
  bool posted = PostWithoutPause(message, wParam, lParam, std::move(text));
  PauseAfterPost();
  return posted;
}

bool WorkerLink::PostWithoutPause(uint32_t message, uintptr_t wParam, uintptr_t lParam, std::string text) {
  ThreadId worker = m_app.g_dwWorkerThreadId;
  return worker != 0 && PostThreadMessage(worker, message, wParam, lParam, std::move(text));
}

bool WorkerLink::StopWorker(std::chrono::milliseconds limit, const std::function<bool()>& nap, bool postQuit) {
  if (postQuit) PostWithoutPause(WM_QUIT);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (m_app.g_dwWorkerThreadId != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!nap) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } else if (!nap()) {
      return false;
    }
  }
  return true;
}

bool WorkerLink::WaitWhileBusy(std::chrono::milliseconds limit) {
  if (!m_serve && limit == std::chrono::milliseconds::max()) return SleepWhileBusy();
  return NapWhileBusy(limit);
}

bool WorkerLink::SleepWhileBusy() {
  // The worker notifies whenever it clears the flag, also when it ends (its exit step clears it
  // after zeroing its id), so this thread sleeps until then and wakes at once.
  while (m_app.g_bBusy.load() != 0) {
    if (m_app.g_dwWorkerThreadId == 0) return false;  // no worker left to clear it
    m_app.g_bBusy.wait(1);
  }
  return true;
}

bool WorkerLink::NapWhileBusy(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // Most jobs take well under a millisecond: look again soon at first, then less and less often.
  auto nap = std::min(std::chrono::microseconds(20), m_timing.longestNap);
  while (m_app.g_bBusy) {
    if (m_app.g_dwWorkerThreadId == 0) return false;  // no worker left to clear it
    if (limit != std::chrono::milliseconds::max() && Clock::now() - start >= limit) return false;
    if (m_serve && !m_serve()) return false;
    std::this_thread::sleep_for(nap);
    nap = std::min(nap * 2, m_timing.longestNap);
  }
  return true;
}

bool WorkerLink::PostImageJob(uint32_t message, std::string path) {
  if (!WaitWhileBusy()) return false;
  if (m_app.g_dwWorkerThreadId == 0) {
    PauseAfterPost();
    return false;
  }
  m_app.g_bBusy = 1;
  if (Post(message, 0, 0, std::move(path))) return true;
  m_app.ReleaseBusy();  // the worker was gone before it could take the job
  return false;
}

}  // namespace qr
