#pragma once
// One port of the station: its own engine session (shared state, worker, serial port) and the
// thread that serves meter after meter on it. A fault on one port never reaches another: nothing
// here is shared but the board, the record and the station's counts and stop requests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "session/run_lines.h"
#include "station/station_board.h"
#include "station/station_record.h"
#include "session/worker_session.h"
#include "frontend/run_follower.h"

namespace qr::station {

class StationWindow;

// What every port of the station shares.
struct Station {
  explicit Station(StationBoard& b) : board(b) {}

  StationBoard& board;
  RecordFile* record = nullptr;  // null: no --record
  TraceFile* trace = nullptr;    // null: no --trace; else every port writes its events to it
  JsonEventStream* json = nullptr;  // null: no --json; else every port writes its event lines to it
  std::vector<FirmwareFile> files;
  std::string imageSha256;
  std::string crystal;
  uintptr_t crystalIndex = 0;
  bool reserveProgram = false;
  // A run whose meter has neither sent a reply nor taken a byte for this long has failed.
  std::chrono::milliseconds silenceLimit{0};
  // A run that has not finished this long after the meter's boot request has failed (a meter in
  // a boot loop keeps its line busy for ever).
  std::chrono::milliseconds runLimit{0};
  unsigned count = 0;  // 0: no limit
  // How long a port rests before it tries again to open a line that is not there (a meter being
  // plugged in, a USB adapter coming back).
  std::chrono::milliseconds lineRetry{1000};

  std::atomic<bool> takesNoMore{false};  // no new meters: --count reached, or a first stop signal
  std::atomic<int> cancelSignal{0};      // a second stop signal: runs under way are cancelled
  std::atomic<unsigned> done{0}, failed{0};
  std::atomic<unsigned> notRecorded{0};  // finished meters whose record could not be written
  std::atomic<unsigned> portsServing{0};
  std::atomic<unsigned> runsUnderWay{0};  // from a meter's boot request until its record is written
  std::atomic<unsigned> portsListening{0};  // ports that have tried their line once (open or not)
  // Told on the port's thread of each finished meter, once it is recorded (`seq`: its record line).
  std::function<void(const MeterRecord& meter, std::optional<uint64_t> seq)> meterFinished;

  // Counts a finished meter; once --count meters are finished, no new one is taken.
  void CountMeter(bool ok);
  // A meter's record could not be written: no new meter is taken, since none could be recorded.
  void LoseRecord();
  // No new meters from now on: a port resting between two tries of its line ends its rest.
  void TakeNoMore();
  // Rests `time`, or less once the station takes no more meters: a station whose --count was
  // reached ends when its last run does, not a retry's rest later.
  void Rest(std::chrono::milliseconds time);

 private:
  std::mutex m_restMutex;
  std::condition_variable m_restEnds;
};

class StationPort {
 public:
  StationPort(Station& station, const std::string& portText, const session::Line& line, const std::string& lib);
  ~StationPort();
  StationPort(const StationPort&) = delete;
  StationPort& operator=(const StationPort&) = delete;

  // The device the port names (a port number through the settings file's map), before Prepare.
  const std::string& Device() const { return m_device; }
  // Starts the worker (it reads the flash layout) and loads the firmware. False when anything was
  // reported: the port has not been touched.
  bool Prepare(const std::vector<std::string>& files);
  // The SHA-256 of the image this port's worker holds (its saved length, as "image -o" writes it).
  std::string ImageSha256();
  // The image as saved, for comparing ports' images byte for byte (far quicker than a hash each).
  std::string_view ImageBytes();
  // Serves meters on a thread of its own until the station takes no more.
  void StartServing();
  void JoinServing();
  // Lets the worker quit; false when it was still inside a transfer after `limit`.
  bool StopWorker(std::chrono::milliseconds limit);
  // A port that one of the station's patterns found: while its device is not there, it is "gone".
  void FoundByPattern() { m_foundByPattern = true; }
  // A port found later whose worker did not load the station's firmware: it takes no meter.
  void NotServed();

 private:
  void Serve();
  bool OpenLine();
  bool WaitForMeter();
  MeterRecord FollowRun();
  void CancelRun();
  void WaitForMeterToGo();
  void OpenAt(const std::string& settings);
  void Finish(MeterRecord& meter);

  Station& m_station;
  const std::string m_portText;
  const session::Line m_line;
  std::unique_ptr<StationWindow> m_window;
  std::unique_ptr<RunFollower> m_follower;  // before the session, whose worker tells it
  std::unique_ptr<session::WorkerSession> m_session;
  std::unique_ptr<ISerialPort> m_linePort;  // until the worker takes it, tapped by the follower
  uint64_t m_writtenBeforeRun = 0;         // bytes the port had written when Update was pressed
  std::string m_device;
  size_t m_row = 0;
  bool m_foundByPattern = false;
  bool m_listening = false;  // counted in Station::portsListening
  std::thread m_thread;
};

}  // namespace qr::station
