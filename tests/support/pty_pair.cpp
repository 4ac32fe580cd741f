#include "support/pty_pair.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

#include "platform/cn_comm.h"

namespace qr::test {

PtyPair::PtyPair() {
  char name[256];
  if (openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  m_slavePath = name;
  // Programs the test starts must not hold the line: a closed master is a pulled cable only when
  // nobody else has it open.
  fcntl(m_master, F_SETFD, FD_CLOEXEC);
  fcntl(m_slave, F_SETFD, FD_CLOEXEC);
  termios t{};
  tcgetattr(m_slave, &t);
  cfmakeraw(&t);
  tcsetattr(m_slave, TCSANOW, &t);
  fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
}

PtyPair::~PtyPair() {
  CloseMaster();
  if (m_slave >= 0) close(m_slave);
}

void PtyPair::Send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(m_master, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{m_master, POLLOUT, 0};
      poll(&p, 1, 100);
    } else {
      throw std::runtime_error("write to the pseudo-terminal failed");
    }
  }
}

std::string PtyPair::Receive(size_t count, std::chrono::milliseconds timeout) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{m_master, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(m_master, buf, std::min(sizeof buf, count - out.size()));
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    else if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
  }
  return out;
}

std::string PtyPair::ReceiveUntilQuiet(std::chrono::milliseconds quiet) {
  std::string out;
  for (;;) {
    pollfd p{m_master, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return out;
    char buf[4096];
    ssize_t n = read(m_master, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    else if (n == 0 || (errno != EAGAIN && errno != EINTR)) return out;
  }
}

size_t PtyPair::SlaveQueued() const {
  // A poll that finds no input first lets the kernel's worker move what was written on to the
  // input queue; FIONREAD alone may not count bytes still on their way.
  pollfd p{m_slave, POLLIN, 0};
  poll(&p, 1, 0);
  int queued = 0;
  return ioctl(m_slave, FIONREAD, &queued) == 0 && queued > 0 ? static_cast<size_t>(queued) : 0;
}

void PtyPair::DiscardSlaveInput() { tcflush(m_slave, TCIFLUSH); }

unsigned PtyPair::SlaveRate() const { return LineRateOf(m_master); }

void PtyPair::CloseMaster() {
  if (m_master >= 0) close(m_master);
  m_master = -1;
}

}  // namespace qr::test
