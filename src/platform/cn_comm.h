#pragma once
// The serial port on POSIX termios: raw mode, no flow control, exclusive open, and a monitor
// thread that posts WM_COM_RECEIVE to the worker when bytes arrive.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/serial_port.h"
#include "platform/serial_settings.h"

namespace qr {

// Port N is the device named by key "com<N>" of section [DEVICES] in the settings file, else
// /dev/ttyUSB<N-1>, the usual USB-serial cable.
std::string DevicePathForPort(uint32_t port, const std::string& settingsFile);

// The bit rate a terminal is set to, read through `fd` (for a pseudo-terminal's master: the rate
// its slave was set to); 0 when it cannot be read or is no standard rate.
unsigned LineRateOf(int fd);

class cnComm : public ISerialPort {
 public:
  using PortMap = std::function<std::string(uint32_t port)>;

  cnComm();
  ~cnComm() override;
  cnComm(const cnComm&) = delete;
  cnComm& operator=(const cnComm&) = delete;

  // How port numbers become device paths (default: DevicePathForPort without a settings file).
  void SetPortMap(PortMap map);
  // Port numbers map through this settings file, as DevicePathForPort maps them. A settings file
  // that is there but is no regular file (a FIFO, a device, a folder) fails every open, naming it.
  void SetSettingsFile(const std::string& path);
  // The same with a settings file that may change while the program runs (the user's own one
  // replaces the shared one at its first write): asked for at every open.
  void SetSettingsFile(std::function<std::string()> currentPath);

  void SetNotifyThread(ThreadId thread) override { m_notifyThread = thread; }
  bool Open(uint32_t port, const std::string& settings) override;
  void Close() override;
  bool IsOpen() const override { return m_fd >= 0; }
  size_t Read(uint8_t* buffer, size_t capacity, unsigned waitMs) override;
  size_t Write(const uint8_t* data, size_t count) override;
  bool WaitUntilSent(unsigned maxMs) override;
  std::string DeviceOf(uint32_t port) const override;
  std::string LastError() const override { return m_lastError; }
  bool HungUp() const override { return m_fd >= 0 && m_hungUp; }

 protected:
  // Called by Read with the receive lock held, between taking the bytes from the driver and noting
  // what is left: bytes that arrive meanwhile must still be notified. Tests widen that window here.
  virtual void AfterRead() {}

 private:
  using Clock = std::chrono::steady_clock;

  bool OpenDevice(uint32_t port, const std::string& device);
  bool StartMonitor();
  bool ApplySettings(const std::string& settings);
  bool LineErrorSinceLastLook();
  void MonitorLoop(int fd, int wakeFd, int epollFd, uint32_t port);
  // The line is gone: noted at once, posted once per open, the dead device let go of at once.
  void NoteHangUp(int fd, uint32_t port);
  static void ReleaseDeadDevice(int fd);

  PortMap m_portMap;
  std::function<std::string()> m_settingsFile;  // empty when the map reads none
  std::atomic<ThreadId> m_notifyThread{0};
  std::atomic<bool> m_hungUp{false};
  std::atomic<bool> m_hangUpPosted{false};
  int m_fd = -1;
  int m_wakeFd = -1;
  int m_epollFd = -1;
  uint32_t m_port = 0;
  std::thread m_monitor;
  std::string m_lastError;
  unsigned m_bitsPerChar = 10;
  unsigned m_rate = 9600;
  Clock::time_point m_lineFreeAt{};  // when the bytes written so far will have left the line
  unsigned long m_lineErrors = 0;    // driver's error count at the last look

  // Bytes known to be queued at the last notification, or known to be left by the last read. Wake-ups
  // of the device can be spurious, so a notification is posted only when the queue has grown past this.
  std::mutex m_rxMutex;
  size_t m_rxSeen = 0;
};

}  // namespace qr
