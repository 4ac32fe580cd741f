#include "platform/cn_comm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <utility>
#include <thread>

#include <sys/stat.h>

#include "platform/messages.h"
#include "support/idle_threads.h"
#include "support/pty_pair.h"
#include "support/temp_dir.h"

namespace qr {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The real port, with its read open to a test's doings between the read and its bookkeeping.
class PortWithReadSeam : public cnComm {
 public:
  std::function<void()> afterRead;

 protected:
  void AfterRead() override {
    if (afterRead) afterRead();
  }
};

// A port whose number 1 is the pseudo-terminal's slave, notifying the test's own queue.
struct PortOnPty : testing::Test {
  PortOnPty() {
    port.SetPortMap([this](uint32_t n) { return n == 1 ? pty.SlavePath() : "/dev/qr7430-no-such-device"; });
    port.SetNotifyThread(queue.Id());
  }

  // What was posted: waits for the first message (generously: a loaded machine may be slow to run
  // the port's thread), then `settle` for any more.
  std::vector<Message> Drain(std::chrono::milliseconds settle = 100ms) {
    std::vector<Message> out;
    Message m;
    const auto deadline = Clock::now() + 30s;
    while (!queue.PeekMessage(m)) {
      if (Clock::now() >= deadline) return out;
      std::this_thread::sleep_for(2ms);
    }
    out.push_back(m);
    std::this_thread::sleep_for(settle);
    while (queue.PeekMessage(m)) out.push_back(m);
    return out;
  }

  std::string ReadAll() {
    uint8_t buf[1000];
    size_t n = port.Read(buf, sizeof buf, 10);
    return std::string(reinterpret_cast<char*>(buf), n);
  }

  // Within the next read, between taking the bytes and noting what is left: the meter sends
  // `bytes`, the monitor takes their arrival and waits for the read to end; then `then` runs.
  // seamRan tells that it happened.
  void DuringTheNextRead(const std::string& bytes, std::function<void()> then = {}) {
    port.afterRead = [this, bytes, then] {
      if (std::exchange(seamRan, true)) return;
      pty.Send(bytes);
      const auto deadline = Clock::now() + 1s;
      while (pty.SlaveQueued() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(20ms);
      if (then) then();
    };
  }
  bool seamRan = false;

  test::PtyPair pty;
  ThreadMessageQueue queue;
  PortWithReadSeam port;
};

TEST_F(PortOnPty, OpenAppliesTheRateAndWritesReachTheLine) {
  ASSERT_TRUE(port.Open(1, "57600,N,8,1")) << port.LastError();
  EXPECT_TRUE(port.IsOpen());
  EXPECT_EQ(pty.SlaveRate(), 57600u);
  const uint8_t bytes[] = {0x18, 'W', 0x00, 0xFF};
  EXPECT_EQ(port.Write(bytes, sizeof bytes), sizeof bytes);
  EXPECT_EQ(pty.Receive(4, 1s), std::string("\x18W\0\xFF", 4));
  EXPECT_EQ(port.Write(bytes, 0), 0u);

  ASSERT_TRUE(port.Open(1, "115200,N,8,1"));
  EXPECT_EQ(pty.SlaveRate(), 115200u);
}

TEST_F(PortOnPty, ReadReturnsZeroAtOnceWhenNothingIsQueued) {
  ASSERT_TRUE(port.Open(1, "115200,N,8,1"));
  uint8_t buf[16];
  auto start = Clock::now();
  // Half the read's time apart: a loaded machine cannot make the one look like the other.
  EXPECT_EQ(port.Read(buf, sizeof buf, 10000), 0u);
  EXPECT_LT(Clock::now() - start, 5s) << "an empty queue must not wait out the read's time";
}

TEST_F(PortOnPty, OneNotificationPerBurstAndReadTakesAtMostTheCapacity) {
  ASSERT_TRUE(port.Open(1, "115200,N,8,1"));
  pty.Send(std::string(100, 'x'));
  std::vector<Message> posted = Drain();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].message, WM_COM_RECEIVE);
  EXPECT_EQ(posted[0].wParam, 1u);

  uint8_t buf[60];
  EXPECT_EQ(port.Read(buf, sizeof buf, 10), 60u);
  EXPECT_EQ(port.Read(buf, sizeof buf, 10), 40u);

  pty.Send("second");
  EXPECT_EQ(Drain().size(), 1u);
  EXPECT_EQ(ReadAll(), "second");
}

TEST_F(PortOnPty, BytesLeftUnreadAreNotifiedAgainWhenMoreArrive) {
  ASSERT_TRUE(port.Open(1, "115200,N,8,1"));
  pty.Send("abc");
  EXPECT_EQ(Drain().size(), 1u);
  pty.Send("def");
  EXPECT_EQ(Drain().size(), 1u);
  EXPECT_EQ(ReadAll(), "abcdef");
}

// A meter answers as soon as its last byte was read. The answer that lands between the read and
// the port's note of what is left must still be notified, or it waits in the driver unread.
TEST_F(PortOnPty, AReplyArrivingDuringTheReadOfTheLastOneIsNotified) {
  ASSERT_TRUE(port.Open(1, "115200,N,8,1"));
  pty.Send("Z");
  ASSERT_EQ(Drain().size(), 1u);
  DuringTheNextRead("S");
  EXPECT_EQ(ReadAll(), "Z");
  ASSERT_TRUE(seamRan);
  std::vector<Message> posted = Drain();
  ASSERT_EQ(posted.size(), 1u) << "the answer is left unannounced";
  EXPECT_EQ(posted[0].message, WM_COM_RECEIVE);
  EXPECT_EQ(ReadAll(), "S");
}

// Bytes a notification counted can be discarded before they are read (a flush of the input
// queue, as every open makes); the next arrival must still be notified.
TEST_F(PortOnPty, BytesDiscardedAfterTheirNotificationDoNotHideTheNextArrival) {
  ASSERT_TRUE(port.Open(1, "115200,N,8,1"));
  pty.Send("old");
  ASSERT_EQ(Drain().size(), 1u);
  pty.DiscardSlaveInput();
  EXPECT_EQ(ReadAll(), "") << "the notification's read finds nothing";
  pty.Send("new");
  ASSERT_EQ(Drain().size(), 1u) << "the new bytes wait unannounced";
  EXPECT_EQ(ReadAll(), "new");
}

TEST_F(PortOnPty, CloseStopsTheMonitorQuicklyAndNothingIsPostedAfterwards) {
  ASSERT_TRUE(port.Open(1, "115200,N,8,1"));
  auto start = Clock::now();
  port.Close();
  EXPECT_LT(Clock::now() - start, 1s) << "the close waited for the monitor to look again";
  EXPECT_FALSE(port.IsOpen());
  pty.Send("late");
  // The port's thread has ended with the close: once the bytes are on the line, nothing can come.
  const auto deadline = Clock::now() + 30s;
  while (pty.SlaveQueued() < 4 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pty.SlaveQueued(), 4u);
  Message m;
  EXPECT_FALSE(queue.PeekMessage(m));
  uint8_t buf[8];
  EXPECT_EQ(port.Read(buf, sizeof buf, 10), 0u);
  EXPECT_EQ(port.Write(buf, sizeof buf), 0u);
  port.Close();  // closing a closed port does nothing
}

TEST_F(PortOnPty, PortNumbersOutsideOneTo1024FailWithoutTouchingADevice) {
  int lookups = 0;
  port.SetPortMap([&](uint32_t) {
    ++lookups;
    return pty.SlavePath();
  });
  for (uint32_t n : {0u, 1025u}) {
    EXPECT_FALSE(port.Open(n, "115200,N,8,1")) << n;
    EXPECT_FALSE(port.IsOpen());
  }
  EXPECT_EQ(lookups, 0);
  EXPECT_TRUE(port.Open(1024, "115200,N,8,1"));
}

TEST_F(PortOnPty, RejectedSettingsTextFailsButTheDeviceStaysOpenAtItsPreviousRate) {
  ASSERT_TRUE(port.Open(1, "38400,N,8,1"));
  EXPECT_FALSE(port.Open(1, "38400,Q,8,1"));
  EXPECT_NE(port.LastError().find("38400,Q,8,1"), std::string::npos);
  EXPECT_TRUE(port.IsOpen());
  EXPECT_EQ(pty.SlaveRate(), 38400u);
  pty.Send("still here");
  EXPECT_EQ(Drain().size(), 1u);
  EXPECT_EQ(ReadAll(), "still here");
}

TEST_F(PortOnPty, MissingDeviceFailsAndSaysWhy) {
  EXPECT_FALSE(port.Open(2, "115200,N,8,1"));
  EXPECT_FALSE(port.IsOpen());
  EXPECT_NE(port.LastError().find("/dev/qr7430-no-such-device: no such device"), std::string::npos)
      << port.LastError();
}

TEST_F(PortOnPty, ASecondOpenOfTheSameDeviceIsRefusedAsInUse) {
  ASSERT_TRUE(port.Open(1, "115200,N,8,1"));
  cnComm other;
  other.SetPortMap([this](uint32_t) { return pty.SlavePath(); });
  EXPECT_FALSE(other.Open(1, "115200,N,8,1"));
  EXPECT_NE(other.LastError().find("in use"), std::string::npos) << other.LastError();
  port.Close();
  EXPECT_TRUE(other.Open(1, "115200,N,8,1"));
}

// The monitor is held on the receive lock, so only the write itself can find the line gone.
TEST_F(PortOnPty, AWriteThatFindsTheLineGoneSaysSoAtOnceAndTheHangUpIsPostedOnce) {
  ASSERT_TRUE(port.Open(1, "115200,N,8,1"));
  pty.Send("Z");
  ASSERT_EQ(Drain().size(), 1u);
  bool hungUpAtOnce = false;
  size_t written = 1;
  DuringTheNextRead("S", [&] {
    pty.CloseMaster();
    const uint8_t block[64] = {};
    written = port.Write(block, sizeof block);
    hungUpAtOnce = port.HungUp();
  });
  ReadAll();
  ASSERT_TRUE(seamRan);
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(hungUpAtOnce);
  std::vector<Message> posted = Drain(200ms);
  EXPECT_EQ(std::count_if(posted.begin(), posted.end(), [](const Message& m) { return m.message == WM_COM_HANGUP; }),
            1);
}

TEST_F(PortOnPty, APulledCableIsPostedOnceAndNoThreadSpins) {
  ASSERT_TRUE(port.Open(1, "115200,N,8,1"));
  EXPECT_FALSE(port.HungUp());
  pty.CloseMaster();
  std::vector<Message> posted = Drain(100ms);
  EXPECT_TRUE(test::NoThreadSpins());
  Message more;
  while (queue.PeekMessage(more)) posted.push_back(more);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].message, WM_COM_HANGUP);
  EXPECT_EQ(posted[0].wParam, 1u);
  EXPECT_TRUE(port.HungUp());
  uint8_t buf[8];
  EXPECT_EQ(port.Read(buf, sizeof buf, 10), 0u);
  port.Close();
  EXPECT_FALSE(port.IsOpen());
}

// How many of this process's descriptors are open on the character device `rdev` (its node may
// be gone: a pseudo-terminal's goes with its master).
int DescriptorsOn(dev_t rdev) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    if (stat(entry.path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev) ++count;
  }
  return count;
}

// A USB-serial adapter put back while its dead device is still held comes back under the next
// number: the port lets go of the device when the hang-up is noticed, not when the worker closes.
TEST_F(PortOnPty, AHungUpLineIsLetGoOfBeforeTheClose) {
  ASSERT_TRUE(port.Open(1, "115200,N,8,1"));
  struct stat slave {};
  ASSERT_EQ(stat(pty.SlavePath().c_str(), &slave), 0);
  const int held = DescriptorsOn(slave.st_rdev);  // the port's, and the pair's own
  pty.CloseMaster();
  std::vector<Message> posted = Drain(200ms);
  ASSERT_EQ(posted.size(), 1u);
  ASSERT_EQ(posted[0].message, WM_COM_HANGUP);
  EXPECT_TRUE(port.IsOpen());
  EXPECT_TRUE(port.HungUp());
  EXPECT_EQ(DescriptorsOn(slave.st_rdev), held - 1);
  uint8_t buf[8] = {};
  EXPECT_EQ(port.Read(buf, sizeof buf, 10), 0u);
  EXPECT_TRUE(port.WaitUntilSent(100));
  port.Close();
  EXPECT_FALSE(port.IsOpen());
}

TEST_F(PortOnPty, WaitUntilSentCoversTheLineTimeOfWhatWasWritten) {
  ASSERT_TRUE(port.Open(1, "9600,N,8,1"));
  std::vector<uint8_t> block(480, 0x55);  // 480 characters of 10 bits at 9600 bit/s: 500 ms
  auto start = Clock::now();
  port.Write(block.data(), block.size());
  EXPECT_TRUE(port.WaitUntilSent(2000));
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 450ms);
  EXPECT_LT(waited, 1500ms);
  EXPECT_FALSE((port.Write(block.data(), block.size()), port.WaitUntilSent(50)))
      << "the wait is bounded";
}

TEST(DevicePathForPort, MapsByTheDevicesSectionElseToUsbSerial) {
  test::TempDir dir;
  std::string ini = dir.Write("QR7430.ini", "[Devices]\nCOM3=/dev/ttyS1\n");
  EXPECT_EQ(DevicePathForPort(3, ini), "/dev/ttyS1");
  EXPECT_EQ(DevicePathForPort(1, ini), "/dev/ttyUSB0");
  EXPECT_EQ(DevicePathForPort(12, dir.File("absent.ini")), "/dev/ttyUSB11");
}

}  // namespace
}  // namespace qr
