#pragma once
// The station as a well-behaved service: what systemd (sd_notify), the journal and logind are
// told while it runs. Outside a service the notifications and journal entries are left out (a
// station started in a terminal keeps its output); the sleep inhibitor is taken all the same, since
// a laptop that sleeps in the middle of a section harms the meter just as a factory PC would.

#include <string>

#include "station/service_notify.h"
#include "station/sleep_inhibitor.h"
#include "station/station_port.h"

namespace qr::station {

class StationService {
 public:
  // `stationName`, `operatorName`: as the record names them, for the journal's entries.
  StationService(Station& station, std::string stationName, std::string operatorName);
  StationService(const StationService&) = delete;
  StationService& operator=(const StationService&) = delete;

  // Each turn of the station's loop: ready once every port serving has tried its line (its
  // meter can come: the line is open and listening, or the port waits for its device), then the
  // status line; the watchdog's ping; the inhibitor.
  void Turn();
  // The first stop signal: no new meters, the runs under way finish.
  void Stopping();

 private:
  std::string StatusLine() const;

  Station& m_station;
  const std::string m_stationName, m_operatorName;
  ServiceNotify m_notify;
  bool m_ready = false;
  SleepInhibitor m_inhibitor;
};

}  // namespace qr::station
