#pragma once
// One port of the station: its own engine session (shared state, worker, serial port) and the
// thread that serves meter after meter on it. A fault on one port never reaches another: nothing
// here is shared but the board, the record and the station's counts and stop requests.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/run_lines.h"
#include "cli/station_board.h"
#include "cli/station_record.h"
#include "cli/worker_session.h"
#include "frontend/run_watch.h"

namespace qr::cli {

class StationWindow;

// What every port of the station shares.
struct Station {
  explicit Station(StationBoard& b) : board(b) {}

  StationBoard& board;
  RecordFile* record = nullptr;  // null: no --record
  std::vector<FirmwareFile> files;
  std::string imageSha256;
  std::string crystal;
  uintptr_t crystalIndex = 0;
  bool reserveProgram = false;
  // A run whose meter has neither sent a reply nor taken a byte for this long has failed.
  std::chrono::milliseconds silenceLimit{0};
  unsigned count = 0;  // 0: no limit

  std::atomic<bool> takesNoMore{false};  // no new meters: --count reached, or a first stop signal
  std::atomic<int> cancelSignal{0};      // a second stop signal: runs under way are cancelled
  std::atomic<unsigned> done{0}, failed{0};
  std::atomic<unsigned> portsServing{0};

  // Counts a finished meter; once --count meters are finished, no new one is taken.
  void CountMeter(bool ok);
};

class StationPort {
 public:
  StationPort(Station& station, const std::string& portText, const Line& line, const std::string& lib);
  ~StationPort();
  StationPort(const StationPort&) = delete;
  StationPort& operator=(const StationPort&) = delete;

  // Starts the worker (it reads the flash layout) and loads the firmware. False when anything was
  // reported: the port has not been touched.
  bool Prepare(const std::vector<std::string>& files);
  // The SHA-256 of the image this port's worker holds (its saved length, as "image -o" writes it).
  std::string ImageSha256();
  // Serves meters on a thread of its own until the station takes no more.
  void StartServing();
  void JoinServing();
  // Lets the worker quit; false when it was still inside a transfer after `limit`.
  bool StopWorker(std::chrono::milliseconds limit);

 private:
  void Serve();
  bool OpenLine();
  bool WaitForMeter();
  MeterRecord FollowRun();
  void CancelRun();
  void Finish(MeterRecord& meter);

  Station& m_station;
  const std::string m_portText;
  const Line m_line;
  std::unique_ptr<StationWindow> m_window;
  std::unique_ptr<WorkerSession> m_session;
  WatchedPort* m_port = nullptr;  // owned by the worker
  std::string m_device;
  size_t m_row = 0;
  std::thread m_thread;
};

}  // namespace qr::cli
