#include "station/station_service.h"

#include "station/station_journal.h"

namespace qr::station {

using namespace qr::session;

StationService::StationService(Station& station, std::string stationName, std::string operatorName)
    : m_station(station),
      m_stationName(std::move(stationName)),
      m_operatorName(std::move(operatorName)),
      m_inhibitor([&board = station.board](const std::string& text) { board.Event("Warning: " + text); }) {
  if (OutputGoesToJournal())
    m_station.meterFinished = [this](const MeterRecord& meter, std::optional<uint64_t> seq) {
      JournalMeter(meter, seq, m_stationName, m_operatorName);
    };
}

std::string StationService::StatusLine() const {
  return StationStatusLine(m_station.portsServing, m_station.runsUnderWay, m_station.done, m_station.failed);
}

void StationService::Turn() {
  if (!m_ready && m_station.portsListening >= m_station.portsServing) {
    m_ready = true;
    m_notify.Ready(StatusLine());
  }
  if (m_ready) m_notify.Status(StatusLine());
  m_notify.Tick();
  m_inhibitor.Want(m_station.runsUnderWay > 0);
}

void StationService::Stopping() { m_notify.Stopping(); }

}  // namespace qr::station
