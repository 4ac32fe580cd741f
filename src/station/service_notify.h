#pragma once
// The service manager's side of a station run by systemd as a Type=notify service: ready once
// its ports serve, a one-line status kept current, the watchdog's pings, and stopping. Outside a
// service (no NOTIFY_SOCKET) every call does nothing.

#include <chrono>
#include <optional>
#include <string>

namespace qr::station {

// "24 ports: 3 updating, 21 waiting; 412 done, 3 failed": the waiting ports are all those without
// a run (waiting for a meter, for their line, or stopped).
std::string StationStatusLine(unsigned ports, unsigned updating, unsigned done, unsigned failed);

class ServiceNotify {
 public:
  // Reads the watchdog's interval (WATCHDOG_USEC, for this process).
  ServiceNotify();

  void Ready(const std::string& status);
  // Sent only when it differs from the last one.
  void Status(const std::string& status);
  // Pings the watchdog when half its interval has passed since the last ping. Called by the loop
  // whose turning it vouches for: a loop that hangs stops the pings, and systemd restarts it.
  void Tick();
  void Stopping();

  // Half the watchdog's interval; nothing when no watchdog is asked for.
  std::optional<std::chrono::microseconds> PingEvery() const { return m_pingEvery; }

 private:
  std::optional<std::chrono::microseconds> m_pingEvery;
  std::chrono::steady_clock::time_point m_lastPing{};
  std::string m_status;
};

}  // namespace qr::station
