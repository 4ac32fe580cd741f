/*
 * Sleeps the calling thread, or runs one process-wide replacement function that a mutex guards.
 */
#include "platform/pause.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <sched.h>
#include <thread>

namespace qr {
namespace {

std::mutex g_pauseMutex;
std::shared_ptr<const PauseFunction> g_pause;  // null: real sleep

}  // namespace

void SleepMs(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void Pause(unsigned ms) {
  // Copying the pointer under the lock lets the call run unlocked, so a replacement may itself
  // call SetPauseFunction and a long pause blocks no other thread.
  std::shared_ptr<const PauseFunction> fn;
  {
    std::lock_guard lock(g_pauseMutex);
    fn = g_pause;
  }
  if (fn)
    (*fn)(ms);
  else
    SleepMs(ms);
}

void YieldAndPause(unsigned ms) {
  sched_yield();
  Pause(ms);
}

PauseFunction SetPauseFunction(PauseFunction fn) {
  std::lock_guard lock(g_pauseMutex);
  PauseFunction previous = g_pause ? *g_pause : PauseFunction{};
  g_pause = fn ? std::make_shared<const PauseFunction>(std::move(fn)) : nullptr;
  return previous;
}

}  // namespace qr
