#include "platform/cn_comm.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/file_io.h"
#include "platform/messages.h"
#include "platform/port_diagnostics.h"
#include "platform/profile.h"

namespace qr {
namespace {

constexpr uint32_t kMaxPort = 1024;

speed_t SpeedConstant(unsigned rate) {
  switch (rate) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    default: return B0;
  }
}

// 0 for a speed that is no standard rate.
unsigned RateOf(speed_t speed) {
  for (unsigned rate : {50u, 75u, 110u, 134u, 150u, 200u, 300u, 600u, 1200u, 1800u, 2400u, 4800u, 9600u,
                        19200u, 38400u, 57600u, 115200u, 230400u, 460800u, 500000u, 576000u, 921600u,
                        1000000u, 1152000u, 1500000u, 2000000u, 2500000u, 3000000u, 3500000u, 4000000u})
    if (SpeedConstant(rate) == speed) return rate;
  return 0;
}

// Start bit, data bits, parity bit and stop bits (1.5 counted as 2) of one character.
unsigned BitsPerChar(const termios& t) {
  unsigned data = 8;
  switch (t.c_cflag & CSIZE) {
    case CS5: data = 5; break;
    case CS6: data = 6; break;
    case CS7: data = 7; break;
    default: break;
  }
  return 1 + data + ((t.c_cflag & PARENB) ? 1 : 0) + ((t.c_cflag & CSTOPB) ? 2 : 1);
}

size_t QueuedInput(int fd) {
  int queued = 0;
  return ioctl(fd, FIONREAD, &queued) == 0 && queued > 0 ? static_cast<size_t>(queued) : 0;
}

}  // namespace

std::string DevicePathForPort(uint32_t port, const std::string& settingsFile) {
  if (!settingsFile.empty()) {
    std::string mapped = GetPrivateProfileString("DEVICES", "com" + std::to_string(port), "", settingsFile);
    if (!mapped.empty()) return mapped;
  }
  return "/dev/ttyUSB" + std::to_string(port >= 1 ? port - 1 : 0);
}

unsigned LineRateOf(int fd) {
  termios t{};
  return fd >= 0 && tcgetattr(fd, &t) == 0 ? RateOf(cfgetospeed(&t)) : 0;
}

cnComm::cnComm() : m_portMap([](uint32_t port) { return DevicePathForPort(port, {}); }) {}

cnComm::~cnComm() { Close(); }

void cnComm::SetPortMap(PortMap map) {
  m_portMap = std::move(map);
  m_settingsFile = nullptr;
}

void cnComm::SetSettingsFile(const std::string& path) {
  SetSettingsFile([path] { return path; });
}

void cnComm::SetSettingsFile(std::function<std::string()> currentPath) {
  m_portMap = [currentPath](uint32_t port) { return DevicePathForPort(port, currentPath()); };
  m_settingsFile = std::move(currentPath);
}

std::string cnComm::DeviceOf(uint32_t port) const { return m_portMap(port); }

bool cnComm::Open(uint32_t port, const std::string& settings) {
  Close();
  if (port < 1 || port > kMaxPort) {
    m_lastError = "port " + std::to_string(port) + " is not a port number from 1 to 1024";
    return false;
  }
  // The settings file is read for the device; one that is no regular file could hold the open for ever.
  const std::string settingsFile = m_settingsFile ? m_settingsFile() : std::string();
  const std::string settingsProblem = settingsFile.empty() ? std::string() : NotARegularFile(settingsFile);
  if (!settingsProblem.empty()) {
    m_lastError = settingsFile + ": " + settingsProblem + " (the settings file that maps port numbers to devices)";
    return false;
  }
  if (!OpenDevice(port, DeviceOf(port))) return false;
  // Both queues are discarded before the monitor watches the device, so it never counts bytes that
  // are then thrown away. (Bytes that arrive in between are reported when it starts watching.)
  tcflush(m_fd, TCIOFLUSH);
  if (!StartMonitor()) {
    ::close(m_fd);
    m_fd = -1;
    return false;
  }
  return ApplySettings(settings);
}

bool cnComm::OpenDevice(uint32_t port, const std::string& device) {
  // A stable name (/dev/serial/by-id/...) is a link; the open, the lock and TIOCEXCL act on the
  // device it leads to, and every reason names both.
  const std::string named = NameWithTarget(device);
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    m_lastError = named + ": " + OpenFailureReason(device, errno);
    return false;
  }
  if (!isatty(fd)) {
    ::close(fd);
    m_lastError = named + ": not a serial device";
    return false;
  }
  // The program's own terminal (/dev/tty, or the device behind it) is no line to a meter: it
  // would be left in raw mode, and the user's keys would go out as the meter's replies.
  if (tcgetsid(fd) != -1) {
    ::close(fd);
    m_lastError = named + ": is this program's own terminal (its controlling terminal), not a line to a meter";
    return false;
  }
  // TIOCEXCL keeps other programs from opening the device after us; the lock finds programs that
  // hold it already and lock as well (other updaters, terminal programs).
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    m_lastError = named + ": " + OpenFailureReason(device, EBUSY);
    return false;
  }
  ioctl(fd, TIOCEXCL);
  m_fd = fd;
  m_port = port;
  m_lineFreeAt = Clock::now();
  m_rxSeen = 0;
  m_hungUp = false;
  m_hangUpPosted = false;
  serial_icounter_struct counts{};
  m_lineErrors = ioctl(fd, TIOCGICOUNT, &counts) == 0
                     ? counts.frame + counts.parity + counts.overrun + counts.buf_overrun : 0;
  return true;
}

bool cnComm::StartMonitor() {
  m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  m_epollFd = epoll_create1(EPOLL_CLOEXEC);
  // Edge-triggered: one event per arrival of bytes, however many wait unread. Bytes the worker
  // leaves queued (the window still holds the last batch) are read at the next arrival.
  epoll_event device{};
  device.events = EPOLLIN | EPOLLET;
  device.data.fd = m_fd;
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = m_wakeFd;
  bool ok = m_wakeFd >= 0 && m_epollFd >= 0 && epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_fd, &device) == 0 &&
            epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_wakeFd, &wake) == 0;
  if (ok) {
    try {
      m_monitor = std::thread(&cnComm::MonitorLoop, this, m_fd, m_wakeFd, m_epollFd, m_port);
    } catch (const std::system_error&) {
      ok = false;
    }
  }
  if (!ok) {
    m_lastError = DeviceOf(m_port) + ": cannot watch the device (" + std::strerror(errno) + ")";
    if (m_wakeFd >= 0) ::close(m_wakeFd);
    if (m_epollFd >= 0) ::close(m_epollFd);
    m_wakeFd = m_epollFd = -1;
  }
  return ok;
}

bool cnComm::ApplySettings(const std::string& settings) {
  termios t{};
  if (tcgetattr(m_fd, &t) != 0) {
    m_lastError = DeviceOf(m_port) + ": " + std::strerror(errno);
    return false;
  }
  // Raw mode always: a rejected text keeps the rate and framing the line had, never an echoing,
  // line-editing terminal.
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~CRTSCTS;
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;

  std::optional<SerialSettings> s = ParseSerialSettings(settings);
  if (s) {
    cfsetispeed(&t, SpeedConstant(s->rate));
    cfsetospeed(&t, SpeedConstant(s->rate));
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag |= kSizes[s->dataBits - 5];
    switch (s->parity) {
      case Parity::None: break;
      case Parity::Even: t.c_cflag |= PARENB; break;
      case Parity::Odd: t.c_cflag |= PARENB | PARODD; break;
      case Parity::Mark: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
      case Parity::Space: t.c_cflag |= PARENB | CMSPAR; break;
    }
    if (s->stopBits != StopBits::One) t.c_cflag |= CSTOPB;  // 1.5 with 5 data bits, else 2
    if (s->parity != Parity::None) t.c_iflag |= INPCK;
  }
  bool applied = tcsetattr(m_fd, TCSANOW, &t) == 0;
  if (tcgetattr(m_fd, &t) == 0) {
    unsigned rate = RateOf(cfgetospeed(&t));
    m_rate = rate ? rate : 9600;
    m_bitsPerChar = BitsPerChar(t);
  }
  if (!s) {
    m_lastError = DeviceOf(m_port) + ": the line settings \"" + settings + "\" are not valid";
    return false;
  }
  if (!applied) {
    m_lastError = DeviceOf(m_port) + ": the line refused " + settings + " (" + std::strerror(errno) + ")";
    return false;
  }
  return true;
}

void cnComm::Close() {
  if (m_fd < 0) return;
  tcflush(m_fd, TCOFLUSH);
  uint64_t one = 1;
  if (write(m_wakeFd, &one, sizeof one) < 0) {
    // The eventfd cannot be full after one write; nothing else to do.
  }
  if (m_monitor.joinable()) m_monitor.join();
  ::close(m_epollFd);
  ::close(m_wakeFd);
  ::close(m_fd);
  m_fd = m_wakeFd = m_epollFd = -1;
}

void cnComm::MonitorLoop(int fd, int wakeFd, int epollFd, uint32_t port) {
  bool watchingDevice = true;
  for (;;) {
    epoll_event events[2];
    int n = epoll_wait(epollFd, events, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == wakeFd) return;
      if (!watchingDevice) continue;
      if (events[i].events & (EPOLLHUP | EPOLLERR)) {
        // The device is gone: say so once and stop watching it, so nothing spins on a dead line.
        epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        watchingDevice = false;
        NoteHangUp(fd, port);
      } else if (events[i].events & EPOLLIN) {
        bool arrived;
        {
          std::lock_guard lock(m_rxMutex);
          size_t queued = QueuedInput(fd);
          arrived = queued > m_rxSeen;
          m_rxSeen = queued;
        }
        if (arrived) PostThreadMessage(m_notifyThread.load(), WM_COM_RECEIVE, port, 0);
      }
    }
  }
}

void cnComm::NoteHangUp(int fd, uint32_t port) {
  m_hungUp = true;
  if (m_hangUpPosted.exchange(true)) return;
  ReleaseDeadDevice(fd);
  PostThreadMessage(m_notifyThread.load(), WM_COM_HANGUP, port, 0);
}

void cnComm::ReleaseDeadDevice(int fd) {
  // A USB-serial adapter keeps its number while any descriptor of the dead device is open: put
  // back before the worker gets to its close (it may be in the pause after loader 1), it would
  // come back under the next number, and the port's device would be gone for good. The descriptor
  // is kept, now on /dev/null, so that the worker's calls meanwhile touch no other file; dup3
  // swaps it in one step, safe while another thread uses the number.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  dup3(null, fd, O_CLOEXEC);
  ::close(null);
}

bool cnComm::LineErrorSinceLastLook() {
  serial_icounter_struct counts{};
  if (ioctl(m_fd, TIOCGICOUNT, &counts) != 0) return false;  // pseudo-terminals keep no counts
  unsigned long errors = counts.frame + counts.parity + counts.overrun + counts.buf_overrun;
  bool fresh = errors != m_lineErrors;
  m_lineErrors = errors;
  return fresh;
}

size_t cnComm::Read(uint8_t* buffer, size_t capacity, unsigned waitMs) {
  if (m_fd < 0 || capacity == 0) return 0;
  std::lock_guard lock(m_rxMutex);
  if (LineErrorSinceLastLook()) {
    tcflush(m_fd, TCIFLUSH);
    m_rxSeen = 0;
    return 0;
  }
  size_t queued = QueuedInput(m_fd);
  if (queued == 0) {
    // Nothing is queued, so nothing counts as seen: bytes a notification counted may have been
    // discarded since, and the next arrival must be notified.
    m_rxSeen = 0;
    return 0;
  }
  size_t want = std::min(capacity, queued);
  size_t got = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  while (got < want) {
    ssize_t n = ::read(m_fd, buffer + got, want - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0 || (p.revents & (POLLHUP | POLLERR))) break;
  }
  AfterRead();
  // Only what was queued before the read and is still unread counts as seen: a byte that arrived
  // during the read (a meter answers as soon as its last byte was read) must give a notification,
  // or it would wait in the driver until the meter sends again. What a capacity-limited read
  // leaves is read at the next arrival, as with any notification.
  m_rxSeen = queued - got;
  return got;
}

size_t cnComm::Write(const uint8_t* data, size_t count) {
  if (m_fd < 0 || count == 0) return 0;
  if (LineErrorSinceLastLook()) tcflush(m_fd, TCOFLUSH);
  // Only room in the kernel's buffer is waited for: 1 ms per byte plus a second at most.
  const auto deadline = Clock::now() + std::chrono::milliseconds(count + 1000);
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::write(m_fd, data + done, count - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EIO || errno == ENXIO || errno == ENODEV || errno == EPIPE)) {
      NoteHangUp(m_fd, m_port);  // a pulled USB cable, a closed pseudo-terminal: the line is gone
      break;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{m_fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    if (p.revents & POLLHUP) {
      NoteHangUp(m_fd, m_port);
      break;
    }
    if (p.revents & POLLERR) break;
  }
  auto lineTime = std::chrono::microseconds(static_cast<long long>(done) * m_bitsPerChar * 1000000 / m_rate);
  m_lineFreeAt = std::max(m_lineFreeAt, Clock::now()) + lineTime;
  return done;
}

bool cnComm::WaitUntilSent(unsigned maxMs) {
  if (m_fd < 0) return true;
  const auto deadline = Clock::now() + std::chrono::milliseconds(maxMs);
  // Drivers count what they still hold, but not what sits in the adapter's own buffer, so the
  // line time of everything written is waited for as well.
  for (;;) {
    int pending = 0;
    bool driverEmpty = ioctl(m_fd, TIOCOUTQ, &pending) != 0 || pending <= 0;
    auto now = Clock::now();
    if (driverEmpty && now >= m_lineFreeAt) return true;
    if (now >= deadline) return false;
    auto until = driverEmpty ? std::min(m_lineFreeAt, deadline) : std::min(now + std::chrono::milliseconds(2), deadline);
    std::this_thread::sleep_until(until);
  }
}

}  // namespace qr
