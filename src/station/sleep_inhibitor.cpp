#include "station/sleep_inhibitor.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qr::station {

SleepInhibitor::SleepInhibitor(std::function<void(const std::string&)> warn) : m_warn(std::move(warn)) {
  m_thread = std::thread([this] { Serve(); });
}

SleepInhibitor::~SleepInhibitor() {
  {
    std::lock_guard lock(m_mutex);
    m_quit = true;
  }
  m_changed.notify_all();
  m_thread.join();
}

void SleepInhibitor::Want(bool held) {
  {
    std::lock_guard lock(m_mutex);
    if (m_want == held) return;
    m_want = held;
  }
  m_changed.notify_all();
}

// The inhibitor is the descriptor logind hands out: it lasts until that is closed.
int SleepInhibitor::Take(std::string& reason) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) {
    reason = "no system bus (" + std::string(std::strerror(-r)) + ")";
    return -1;
  }
  // A bus that does not answer gives up well before the station's stop would wait for it.
  sd_bus_set_method_call_timeout(bus, 5 * 1000 * 1000);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int fd = -1;
  r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "Inhibit", &error, &reply, "ssss", "sleep", "qr7430-flash station",
                         "A meter's firmware is being updated", "block");
  if (r < 0) {
    reason = error.message ? error.message : std::strerror(-r);
  } else if (sd_bus_message_read(reply, "h", &fd) < 0 || (fd = fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0) {
    reason = "logind's answer held no descriptor";
    fd = -1;
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);  // closes its own copy of the descriptor
  sd_bus_flush_close_unref(bus);
  return fd;
}

void SleepInhibitor::Serve() {
  int fd = -1;
  bool warned = false;
  bool tried = false;  // for the runs under way now: one failed try is enough until all are idle
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_changed.wait(lock, [&] { return m_quit || m_want != (fd >= 0 || tried); });
    if (m_quit) break;
    if (!m_want) {
      if (fd >= 0) close(fd);
      fd = -1;
      tried = false;
      continue;
    }
    lock.unlock();
    std::string reason;
    fd = Take(reason);
    if (fd < 0 && !warned) {
      warned = true;
      m_warn("The system may sleep while a meter is updated: logind's sleep inhibitor could not be taken: " +
             reason + ".");
    }
    lock.lock();
    tried = fd < 0;
  }
  if (fd >= 0) close(fd);
}

}  // namespace qr::station
