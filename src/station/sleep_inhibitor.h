#pragma once
// logind's "sleep" inhibitor (mode block), held while a meter is being updated: a PC that went to
// sleep in the middle of a section would leave a meter half written. Asked for on a thread of
// its own, so that a slow or absent bus never holds the station's loop and its watchdog pings.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qr::station {

class SleepInhibitor {
 public:
  // `warn` is told once, on that thread, when the inhibitor cannot be had; the station goes on.
  explicit SleepInhibitor(std::function<void(const std::string&)> warn);
  ~SleepInhibitor();  // lets it go
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;

  // Whether it is to be held: taken when it is not, let go when it is.
  void Want(bool held);

 private:
  void Serve();
  int Take(std::string& reason);

  std::function<void(const std::string&)> m_warn;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_want = false;
  bool m_quit = false;
  std::thread m_thread;
};

}  // namespace qr::station
