#pragma once
// Installs itself as the program's pause function for its lifetime: pauses are recorded and, by
// default, not waited for. With a scale, each pause sleeps for ms * scale instead.

#include <mutex>
#include <vector>

#include "platform/pause.h"

namespace qr::test {

class PauseRecorder {
 public:
  explicit PauseRecorder(double scale = 0.0) {
    m_previous = SetPauseFunction([this, scale](unsigned ms) {
      {
        std::lock_guard lock(m_mutex);
        m_pauses.push_back(ms);
      }
      if (scale > 0) SleepMs(static_cast<unsigned>(ms * scale));
    });
  }
  ~PauseRecorder() { SetPauseFunction(m_previous); }
  PauseRecorder(const PauseRecorder&) = delete;
  PauseRecorder& operator=(const PauseRecorder&) = delete;

  std::vector<unsigned> Pauses() const {
    std::lock_guard lock(m_mutex);
    return m_pauses;
  }
  void Clear() {
    std::lock_guard lock(m_mutex);
    m_pauses.clear();
  }

 private:
  PauseFunction m_previous;
  mutable std::mutex m_mutex;
  std::vector<unsigned> m_pauses;
};

}  // namespace qr::test
