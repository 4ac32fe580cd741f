#pragma once
// What the station's live page shows: every port's state, its last meter and the totals, kept from
// the same event lines that --json writes and from the board's lines, and the page itself (one
// document with its own script and style, which draws the snapshot and follows /events).
//
// No threads and no sockets here: the page server feeds it and asks it.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "station/station_board.h"
#include "station/station_record.h"

namespace qr::station {

// The snapshot's format, written in it as "format": it changes only when a field's meaning does.
inline constexpr int kLiveStatusFormat = 1;

class LiveState {
 public:
  using Clock = std::chrono::steady_clock;

  struct Identity {
    std::string station, operatorName, crystal, tool;
  };

  LiveState(Identity identity, Clock::time_point start) : m_identity(std::move(identity)), m_start(start) {}

  void SetFirmware(std::vector<FirmwareFile> files, std::string imageSha256);
  // One event line as --json writes it ({"v":1,...,"event":...}); any other line is let go.
  void TakeLine(std::string_view line, Clock::time_point now);
  // The snapshot: the station, its firmware and totals, and each board line with what the event
  // lines said of its port. Every text is shown as the report shows names (bidirectional
  // controls by name), so that a page that shows it as text shows no turned name.
  std::string Status(const std::vector<StationBoard::Row>& rows, Clock::time_point now) const;

  // A port's state in words, from its board stage and its last result: "gone", "waiting for a
  // meter", "loader 1", "section C", "programming", "done", "failed", ...
  static std::string StateWords(const std::string& boardStage, const std::string& lastResult);

 private:
  struct PortRuns {
    std::optional<Clock::time_point> runStart;  // the boot request of the run under way
    double lastSeconds = -1;                    // the last run's length
    std::string result;     // of the port's last meter: "done" or "failed"
    bool finished = false;  // the last meter is finished, and no new one has begun
    std::string cause, reason;
    bool recorded = true;
    unsigned done = 0, failed = 0;
  };

  Identity m_identity;
  const Clock::time_point m_start;
  std::vector<FirmwareFile> m_files;
  std::string m_imageSha256;
  std::map<std::string, PortRuns> m_ports;  // by the port as given
  std::optional<Clock::time_point> m_firstRun;
  Clock::time_point m_lastResult;
  unsigned m_done = 0, m_failed = 0, m_notRecorded = 0;
  bool m_ended = false;
};

// GET /: the page, with `nonce` on its script and style (the response's Content-Security-Policy
// allows only those) and `status` drawn at once, before /events says anything.
std::string LivePageHtml(const std::string& nonce, const std::string& status);

}  // namespace qr::station
