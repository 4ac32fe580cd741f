#include "worker/ui_thread.h"

#include <gtest/gtest.h>

#include <thread>

#include <unistd.h>

#include "platform/cn_comm.h"
#include "platform/messages.h"
#include "support/idle_threads.h"
#include "support/pty_pair.h"
#include "support/recording_window.h"
#include "support/scripted_port.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "worker/worker_link.h"

namespace qr {
namespace {

using namespace std::chrono_literals;

// Whether a thread of this process is asleep (blocked in the kernel), as /proc tells it.
bool ThreadSleeps(pid_t tid) {
  std::string stat = test::ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
  size_t end = stat.rfind(')');  // the state follows the command name, which may hold anything
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

// The real worker thread with its real port on two pseudo-terminals (ports 1 and 2); port 3 names
// a device that does not exist. The recording window takes the worker's posts and boxes.
class WorkerOnPty : public testing::Test {
 protected:
  explicit WorkerOnPty(std::unique_ptr<ISerialPort> port = nullptr) {
    app.g_strAppDir = dir.Path();
    app.m_folders = ProgramFolders::InOneFolder(dir.File("Lib"));
    dir.Write("Lib/FlashAddrAssign.h", test::kSmallLayout);
    dir.Write("Lib/QR7430.ini", "[DEVICES]\ncom1=" + pty1.SlavePath() + "\ncom2=" + pty2.SlavePath() +
                                    "\ncom3=/dev/qr7430-no-such-device\n");
    worker = std::make_unique<CUIThread>(app, window, std::move(port));
    EXPECT_TRUE(worker->CreateThread());
  }
  ~WorkerOnPty() override { worker->Join(true); }

  void OpenPort(uint32_t port, const std::string& settings = "115200,N,8,1") {
    size_t before = window.PortStatuses().size();
    link.Post(WM_OPEN_PORT, settings.size(), port, settings);
    ASSERT_TRUE(window.WaitFor([&] { return window.PortStatuses().size() > before; }));
  }

  bool DeviceIsFree(const test::PtyPair& pty) {
    cnComm probe;
    probe.SetPortMap([&](uint32_t) { return pty.SlavePath(); });
    return probe.Open(1, "115200,N,8,1");
  }

  bool WaitForReceived(const std::string& text) {
    return window.WaitFor([&] { return window.ReceivedText() == text; });
  }

  // The worker takes its messages in order: once a job posted now is done, so is everything
  // posted before it.
  void WorkerCaughtUp() {
    ASSERT_TRUE(link.PostImageJob(WM_CLEAR_IMAGE, ""));
    ASSERT_TRUE(link.WaitWhileBusy(10s));
  }

  test::TempDir dir;
  test::PtyPair pty1, pty2;
  SharedState app;
  test::RecordingWindow window{&app};
  WorkerLink link{app};
  std::unique_ptr<CUIThread> worker;
};

TEST_F(WorkerOnPty, StartsWithItsIdAndTheLayoutAndQuitClosesThePort) {
  EXPECT_NE(app.g_dwWorkerThreadId.load(), 0u);
  OpenPort(1);
  EXPECT_EQ(window.PortStatuses().back(), 1u);
  EXPECT_EQ(worker->Image().m_dwLogoStart, 0x48000u) << "the layout is read before any request";
  EXPECT_TRUE(window.Boxes().empty());
  EXPECT_FALSE(DeviceIsFree(pty1));

  app.g_bBusy = 1;
  link.Post(WM_QUIT);
  worker->Join();
  EXPECT_EQ(app.g_dwWorkerThreadId.load(), 0u);
  EXPECT_EQ(app.g_bBusy.load(), 0u);
  EXPECT_TRUE(DeviceIsFree(pty1));
  EXPECT_FALSE(link.Post(WM_CLOSE_PORT)) << "nothing is posted once the worker has gone";
}

TEST_F(WorkerOnPty, BytesFromTheLineReachTheWindowAsReceivedText) {
  OpenPort(1);
  pty1.Send("SF-Meter v2.1\r\n");
  ASSERT_TRUE(WaitForReceived("SF-Meter v2.1\r\n"));
  auto posts = window.Posts();
  EXPECT_EQ(posts.back().message, WM_RX_TEXT);
  EXPECT_EQ(posts.back().wParam, 15u);
  EXPECT_EQ(app.g_comBuffer.First(), 0) << "the window handed the buffer back";
}

TEST_F(WorkerOnPty, PortZeroCannotBeOpened) {
  const uint8_t stale[] = {'z', 'z'};
  app.g_comBuffer.Store(stale, 2);
  OpenPort(0);
  EXPECT_EQ(window.PortStatuses().back(), 0u);
  ASSERT_EQ(window.Boxes().size(), 1u);
  EXPECT_EQ(window.Boxes()[0].caption, "Error");
  EXPECT_EQ(window.Boxes()[0].icon, BoxIcon::Warning);
  EXPECT_EQ(window.Boxes()[0].text.rfind("Can't open port!", 0), 0u);
  EXPECT_EQ(app.g_comBuffer.First(), 0);
  EXPECT_EQ(worker->Port(), 0u) << "the bad number is kept";
}

TEST_F(WorkerOnPty, OpeningAnotherPortClosesTheFirstAndAFailedOpenLeavesNoneOpen) {
  OpenPort(1);
  OpenPort(2);
  EXPECT_EQ(window.PortStatuses(), (std::vector<uintptr_t>{1, 1}));
  EXPECT_TRUE(DeviceIsFree(pty1));
  EXPECT_FALSE(DeviceIsFree(pty2));

  OpenPort(3);
  EXPECT_EQ(window.PortStatuses().back(), 0u);
  ASSERT_EQ(window.Boxes().size(), 1u);
  EXPECT_NE(window.Boxes()[0].text.find("/dev/qr7430-no-such-device: no such device"), std::string::npos);
  EXPECT_TRUE(DeviceIsFree(pty2));
}

TEST_F(WorkerOnPty, RejectedSettingsTextReportsFailureYetBytesStillArrive) {
  OpenPort(1, "115200,X,8,1");
  EXPECT_EQ(window.PortStatuses().back(), 0u);
  ASSERT_EQ(window.Boxes().size(), 1u);
  EXPECT_EQ(window.Boxes()[0].text.rfind("Can't open port!", 0), 0u);
  pty1.Send("hi");
  EXPECT_TRUE(WaitForReceived("hi"));
}

// The same worker on a port the test plays, whose notice of arriving bytes is queued to the worker
// before Arrive returns: a job posted after it shows when the worker has dealt with the bytes. (A
// pseudo-terminal's notice comes from the port's own thread, at a moment no test can know.)
class WorkerOnPlayedPort : public WorkerOnPty {
 protected:
  WorkerOnPlayedPort() : WorkerOnPlayedPort(new test::ScriptedPort) {}
  explicit WorkerOnPlayedPort(test::ScriptedPort* port)
      : WorkerOnPty(std::unique_ptr<ISerialPort>(port)), line(*port) {}

  test::ScriptedPort& line;
};

TEST_F(WorkerOnPlayedPort, NothingIsReadWhileTheWindowStillHoldsABatch) {
  OpenPort(1);
  window.SetTakesReceivedText(false);
  line.Arrive("one");
  ASSERT_TRUE(window.WaitFor([&] { return window.CountOf(WM_RX_TEXT) == 1; }));
  line.Arrive("two");
  WorkerCaughtUp();
  EXPECT_EQ(window.CountOf(WM_RX_TEXT), 1u) << "the window has not taken the first batch yet";

  window.SetTakesReceivedText(true);
  window.TakeHeldText();
  line.Arrive("three");
  EXPECT_TRUE(WaitForReceived("onetwothree"));
}

TEST_F(WorkerOnPty, ABatchThatStartsWithZeroIsDropped) {
  OpenPort(1);
  pty1.Send(std::string("\0abc", 4));
  // Read on its own, not together with what comes next.
  ASSERT_TRUE(window.WaitFor([&] { return pty1.SlaveQueued() == 0; }));
  WorkerCaughtUp();
  EXPECT_EQ(window.CountOf(WM_RX_TEXT), 0u);
  pty1.Send("xyz");
  EXPECT_TRUE(WaitForReceived("xyz"));
  EXPECT_EQ(window.CountOf(WM_RX_TEXT), 1u);
}

TEST_F(WorkerOnPty, ClosingAClosedPortDoesNothing) {
  link.Post(WM_CLOSE_PORT);
  OpenPort(1);
  link.Post(WM_CLOSE_PORT);
  link.Post(WM_CLOSE_PORT);
  WorkerCaughtUp();
  EXPECT_TRUE(DeviceIsFree(pty1));
  EXPECT_EQ(window.Posts().size(), 1u) << "closing posts nothing";
}

TEST_F(WorkerOnPty, EveryImageJobHandsTheBusyFlagBack) {
  for (uint32_t job : {WM_CLEAR_IMAGE, WM_LOAD_IMAGE, WM_SAVE_IMAGE}) {
    ASSERT_TRUE(link.PostImageJob(job, dir.File("FlashMap.bin")));
    EXPECT_TRUE(link.WaitWhileBusy(3s)) << job;
  }
  EXPECT_EQ(worker->Image().m_dwFontStart, 0x30000u) << "a clear keeps the layout";
}

TEST_F(WorkerOnPty, AWaitWithoutLimitSleepsUntilTheWorkerWakesIt) {
  // No serve and no limit: the waiter blocks on g_bBusy; only the worker's notify can end it.
  for (uint32_t job : {WM_CLEAR_IMAGE, WM_SAVE_IMAGE, WM_CLEAR_IMAGE}) {
    ASSERT_TRUE(link.PostImageJob(job, dir.File("FlashMap.bin")));
    EXPECT_TRUE(link.WaitWhileBusy()) << job;
    EXPECT_EQ(app.g_bBusy.load(), 0u);
  }
  // A job the worker never takes: its exit step clears the flag and wakes the waiter.
  app.g_bBusy = 1;
  const pid_t waiter = gettid();
  std::thread quitter([&] {
    ASSERT_TRUE(window.WaitFor([&] { return ThreadSleeps(waiter); }));
    link.Post(WM_QUIT);
  });
  link.WaitWhileBusy();
  quitter.join();
  EXPECT_EQ(app.g_dwWorkerThreadId.load(), 0u);
  EXPECT_EQ(app.g_bBusy.load(), 0u);
}

TEST_F(WorkerOnPty, ImageJobsTakeThePathFromTheMessageAndReportThroughTheWindow) {
  std::string font = dir.Write("font.bin", std::string(0xFF, 'x') + "F");
  std::string bigFont = dir.Write("big.bin", std::string(0x10000, 'y') + "F");
  const std::vector<std::pair<uint32_t, std::string>> jobs = {
      {WM_CLEAR_IMAGE, ""},           {WM_LOAD_IMAGE, font},         {WM_LOAD_IMAGE, bigFont},
      {WM_LOAD_IMAGE, dir.File("missing.s")}, {WM_SAVE_IMAGE, "/dev/full"}, {WM_SAVE_IMAGE, dir.File("FlashMap.bin")}};
  for (const auto& [job, path] : jobs) {
    ASSERT_TRUE(link.PostImageJob(job, path));
    EXPECT_TRUE(link.WaitWhileBusy(3s)) << job << " " << path;
  }
  EXPECT_EQ(window.ErrorTexts(), std::vector<std::string>{"Font section is too large!"});
  auto boxes = window.Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_NE(boxes[0].text.find("missing.s"), std::string::npos);
  EXPECT_NE(boxes[1].text.find("/dev/full"), std::string::npos);
  std::string saved = test::ReadFile(dir.File("FlashMap.bin"));
  ASSERT_EQ(saved.size(), 0x50000u);
  EXPECT_EQ(saved.substr(0x30000, 0x100), std::string(0xFF, 'x') + "F");
}

TEST_F(WorkerOnPty, APulledCableClosesThePortAndTellsTheUserOnce) {
  OpenPort(1);
  pty1.CloseMaster();
  ASSERT_TRUE(window.WaitFor([&] { return window.Boxes().size() == 1; }));
  EXPECT_TRUE(test::NoThreadSpins());
  EXPECT_EQ(window.PortStatuses(), (std::vector<uintptr_t>{1, 0}));
  auto box = window.Boxes()[0];
  EXPECT_EQ(box.caption, "Warning");
  EXPECT_NE(box.text.find(pty1.SlavePath()), std::string::npos) << box.text;
  EXPECT_EQ(window.Boxes().size(), 1u);
}

TEST_F(WorkerOnPty, AHangUpPostedForAnEarlierOpenLeavesTheCurrentPortAlone) {
  OpenPort(1);
  link.Post(WM_COM_HANGUP, 1, 0);  // as if the previous device of port 1 had hung up before a reopen
  pty1.Send("ok");
  ASSERT_TRUE(WaitForReceived("ok"));
  EXPECT_TRUE(window.Boxes().empty());
  EXPECT_EQ(window.PortStatuses(), (std::vector<uintptr_t>{1}));
}

}  // namespace
}  // namespace qr
