/*
 * Passes the station's state to systemd with sd_notify and keeps the last status text, so that a
 * repeated status is not sent and the stopping message can carry it once more.
 */
#include "station/service_notify.h"

#include <systemd/sd-daemon.h>

namespace qr::station {

std::string StationStatusLine(unsigned ports, unsigned updating, unsigned done, unsigned failed) {
  // The counts are unsigned: 2 ports with 3 updating would wrap to a huge number, so the
  // difference stops at 0.
  const unsigned waiting = ports > updating ? ports - updating : 0;
  return std::to_string(ports) + " ports: " + std::to_string(updating) + " updating, " + std::to_string(waiting) +
         " waiting; " + std::to_string(done) + " done, " + std::to_string(failed) + " failed";
}

ServiceNotify::ServiceNotify() {
  uint64_t usec = 0;
  // A 30 s watchdog gives a ping every 15 s; without one m_pingEvery stays empty and Tick returns
  // at once.
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) m_pingEvery = std::chrono::microseconds(usec / 2);
}

void ServiceNotify::Ready(const std::string& status) {
  m_status = status;
  sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());
  Tick();
}

void ServiceNotify::Status(const std::string& status) {
  if (status == m_status) return;
  m_status = status;
  sd_notify(0, ("STATUS=" + status).c_str());
}

void ServiceNotify::Tick() {
  if (!m_pingEvery) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - m_lastPing < *m_pingEvery) return;
  m_lastPing = now;
  sd_notify(0, "WATCHDOG=1");
}

void ServiceNotify::Stopping() { sd_notify(0, ("STOPPING=1\nSTATUS=" + m_status).c_str()); }

}  // namespace qr::station
