#pragma once
// The station's screen: one line per port (port, device, what it is doing, meters done and failed
// on it). On a terminal the lines are redrawn in place and events go above them; otherwise each
// change of a port's stage and each event is a plain line, so a log keeps every step with its
// order.

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qr::station {

class StationBoard {
 public:
  struct Row {
    std::string port, device, stage;
    int percent = -1;
    unsigned done = 0, failed = 0;
  };

  StationBoard(std::FILE* out, bool drawsInPlace);

  // Every port's line as it stands, for the live page.
  std::vector<Row> Rows();
  // `changed` is told after each change of a port's line (from the port's thread, outside the
  // board's lock): it must only take note, never wait. Before any port's thread starts.
  void OnChange(std::function<void()> changed) { m_changed = std::move(changed); }

  // A port's line; also while other ports' threads draw theirs.
  size_t AddRow(std::string port, std::string device);
  // A port's stage ("waiting", "loader 1", "section C", ...) and its percent (none: -1).
  void SetStage(size_t row, const std::string& stage, int percent = -1);
  void CountMeter(size_t row, bool done);
  // A line of its own: a meter's result, a failure, the station's own news.
  void Event(const std::string& line);
  // Leaves the lines drawn, the terminal at a fresh line below them.
  void Close();

 private:
  std::string RowText(const Row& row) const;
  void EraseLines();  // under m_mutex
  void DrawLines();   // under m_mutex

  std::FILE* m_out;
  const bool m_drawsInPlace;
  std::mutex m_mutex;
  std::vector<Row> m_rows;
  size_t m_portWidth = 4, m_deviceWidth = 6;
  bool m_drawn = false;
  std::function<void()> m_changed;
};

}  // namespace qr::station
