/*
 * Holds the ports' rows and prints them to one stream, with one mutex over both so that lines from
 * several threads do not mix. When drawing in place, a change erases the block of rows and prints
 * it anew, and m_drawn tells whether that block is on the screen. Otherwise m_drawn stays false,
 * which makes EraseLines do nothing, and lines are only appended.
 */
#include "station/station_board.h"

#include <algorithm>

#include "session/received_text.h"

namespace qr::station {

using namespace qr::session;

StationBoard::StationBoard(std::FILE* out, bool drawsInPlace) : m_out(out), m_drawsInPlace(drawsInPlace) {}

size_t StationBoard::AddRow(std::string port, std::string device) {
  std::lock_guard lock(m_mutex);
  m_portWidth = std::max(m_portWidth, port.size());
  m_deviceWidth = std::max(m_deviceWidth, device.size());
  // A port found while the station runs (an adapter plugged in) goes below the lines drawn.
  const bool drawn = m_drawn;
  // Before push_back: the cursor goes up by m_rows.size(), which must still be the number of lines
  // drawn.
  EraseLines();
  m_rows.push_back(Row{std::move(port), std::move(device), "starting"});
  if (drawn) DrawLines();
  return m_rows.size() - 1;
}

std::vector<StationBoard::Row> StationBoard::Rows() {
  std::lock_guard lock(m_mutex);
  return m_rows;
}

std::string StationBoard::RowText(const Row& row) const {
  std::string stage = row.stage;
  if (row.percent >= 0) stage += " " + std::to_string(row.percent) + "%";
  char text[512];
  std::snprintf(text, sizeof text, "port %-*s  %-*s  %-20s  done %u  failed %u", static_cast<int>(m_portWidth),
                row.port.c_str(), static_cast<int>(m_deviceWidth), row.device.c_str(), stage.c_str(), row.done,
                row.failed);
  return ShowBytes(text);
}

void StationBoard::EraseLines() {
  if (!m_drawn) return;
  // Up to the first port's line, then everything below it goes.
  std::fprintf(m_out, "\x1b[%zuA\r\x1b[J", m_rows.size());
  m_drawn = false;
}

void StationBoard::DrawLines() {
  for (const Row& row : m_rows) std::fprintf(m_out, "%s\n", RowText(row).c_str());
  std::fflush(m_out);
  m_drawn = true;
}

void StationBoard::SetStage(size_t row, const std::string& stage, int percent) {
  std::unique_lock lock(m_mutex);
  Row& r = m_rows[row];
  // In a plain log a step from 40% to 41% is stored and passed to m_changed but prints no line.
  const bool newStage = r.stage != stage;
  if (!newStage && r.percent == percent) return;
  r.stage = stage;
  r.percent = percent;
  if (m_drawsInPlace) {
    EraseLines();
    DrawLines();
  } else if (newStage) {
    std::fprintf(m_out, "%s\n", RowText(r).c_str());
    std::fflush(m_out);
  }
  // Released first, since a callback that asked for Rows() would otherwise wait for the mutex its
  // own thread holds.
  lock.unlock();
  if (m_changed) m_changed();
}

void StationBoard::CountMeter(size_t row, bool done) {
  {
    std::lock_guard lock(m_mutex);
    ++(done ? m_rows[row].done : m_rows[row].failed);
    if (m_drawsInPlace) {
      EraseLines();
      DrawLines();
    }
  }
  if (m_changed) m_changed();
}

void StationBoard::Event(const std::string& line) {
  std::lock_guard lock(m_mutex);
  EraseLines();
  std::fprintf(m_out, "%s\n", ShowBytes(line).c_str());
  if (m_drawsInPlace)
    DrawLines();
  else
    std::fflush(m_out);
}

void StationBoard::Close() {
  std::lock_guard lock(m_mutex);
  // Rows not on the screen yet are drawn here; those already there are not printed twice.
  if (m_drawsInPlace && !m_drawn) DrawLines();
  std::fflush(m_out);
}

}  // namespace qr::station
