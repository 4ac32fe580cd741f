// The simulated meter's look at the line before each reply: it sends the next reply only once the
// updater has read the last, and the updater takes two replies read at once for none. Its count of
// unread bytes must include a byte the moment it is written.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "meter_sim.h"
#include "support/pty_pair.h"

namespace qr {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads `n` bytes from `fd`; false when they did not come within a second.
bool ReadExactly(int fd, size_t n) {
  char buf[4096];
  const auto deadline = Clock::now() + 1s;
  while (n > 0 && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t got = read(fd, buf, std::min(sizeof buf, n));
    if (got > 0) n -= static_cast<size_t>(got);
  }
  return n == 0;
}

TEST(MeterLine, AWrittenReplyCountsAsUnreadAtOnceOnABusyMachine) {
  test::PtyPair line;
  // The updater's side, as it opens the device path.
  const int updater = open(line.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(updater, 0);

  // The kernel worker that moves written bytes on to the slave's input queue falls behind when
  // every processor is busy, as in the soak that stalled: a count that trusts the queue alone then
  // reads 0 now and then, for a single reply byte and more often for a longer write.
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
    busy.emplace_back([&stop] {
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });

  const std::string writes[] = {std::string(1, '\x0E'), std::string(1000, 'x')};
  int miscounted = 0, tries = 0;
  std::string first;
  const auto until = Clock::now() + 1s;
  while (Clock::now() < until && miscounted < 3) {
    const std::string& bytes = writes[tries++ % 2];
    line.Send(bytes);
    const unsigned unread = sim::UnreadOnSlave(updater);
    if (unread != bytes.size()) {
      if (!miscounted++)
        first = std::to_string(unread) + " unread right after " + std::to_string(bytes.size()) + " bytes were written";
    }
    if (!ReadExactly(updater, bytes.size())) {
      ADD_FAILURE() << "the written bytes never reached the updater's side";
      break;
    }
  }
  stop = true;
  for (std::thread& t : busy) t.join();
  close(updater);
  EXPECT_EQ(miscounted, 0) << "in " << tries << " writes; the first: " << first;
}

}  // namespace
}  // namespace qr
