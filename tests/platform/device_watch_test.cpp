// Serial devices that come and go: inotify on a folder standing in for /dev (inotify is real on any
// Linux), udev's monitor where udev runs, and the arrival of one device, a link to a real
// pseudo-terminal as udev's links lead to a ttyUSB.

#include "platform/device_watch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "support/pty_pair.h"
#include "support/temp_dir.h"

namespace qr {
namespace {

namespace fs = std::filesystem;

// Whether the watch's descriptor became readable within `ms`.
bool Signalled(const DeviceWatch& watch, int ms = 1000) {
  pollfd p{watch.Fd(), POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

std::string MadeFolder(const std::string& path) {
  fs::create_directory(path);
  return path;
}

class InotifyWatchTest : public testing::Test {
 protected:
  // Something done in the folder is told once, and then nothing more is pending.
  void ExpectToldOnce(const char* what) {
    EXPECT_TRUE(Signalled(watch)) << what;
    EXPECT_TRUE(watch.Read()) << what;
    EXPECT_FALSE(watch.Read()) << what;
  }

  test::TempDir dir;
  std::string dev = MadeFolder(dir.File("dev"));
  test::PtyPair pty;
  InotifyDeviceWatch watch{dev};
};

TEST_F(InotifyWatchTest, TellsOfNodesAndLinksMadeRemovedOrChanged) {
  ASSERT_GE(watch.Fd(), 0);
  EXPECT_FALSE(watch.Read()) << "nothing has happened yet";
  fs::create_symlink(pty.SlavePath(), dev + "/ttyUSB0");
  ExpectToldOnce("a device made");
  fs::permissions(dir.Write("dev/ttyACM0", ""), fs::perms::owner_read);
  watch.Read();
  fs::permissions(dev + "/ttyACM0", fs::perms::owner_read | fs::perms::owner_write);
  ExpectToldOnce("a device's access changed");
  fs::remove(dev + "/ttyUSB0");
  ExpectToldOnce("a device removed");
}

TEST_F(InotifyWatchTest, WatchesUdevsSerialFoldersFromWhenTheyCome) {
  // udev makes /dev/serial/by-id with the first adapter, and its links in it.
  fs::create_directories(dev + "/serial/by-id");
  while (Signalled(watch, 100) && watch.Read()) {
  }
  fs::create_symlink(pty.SlavePath(), dev + "/serial/by-id/usb-1a86_USB_Serial-if00-port0");
  ExpectToldOnce("a by-id link made");
  fs::create_directories(dev + "/serial/by-path");
  while (Signalled(watch, 100) && watch.Read()) {
  }
  fs::remove(dev + "/serial/by-id/usb-1a86_USB_Serial-if00-port0");
  ExpectToldOnce("a by-id link removed");
  fs::create_symlink(pty.SlavePath(), dev + "/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0");
  ExpectToldOnce("a by-path link made");
}

TEST(DeviceWatch, InotifyWhereUdevDoesNotRun) {
  test::TempDir dir;
  const std::unique_ptr<DeviceWatch> watch = OpenDeviceWatch(dir.Path(), dir.File("no-udev-here"));
  ASSERT_NE(watch, nullptr);
  EXPECT_NE(dynamic_cast<InotifyDeviceWatch*>(watch.get()), nullptr);
}

TEST(DeviceWatch, UdevsMonitorNeverWaitsForAnEvent) {
  // The monitor's socket can be made without udev running; nothing then comes to it.
  UdevDeviceWatch watch;
  if (watch.Fd() < 0) GTEST_SKIP() << "no netlink socket for udev's monitor here";
  const auto start = std::chrono::steady_clock::now();
  while (watch.Read()) {
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  if (UdevRuns()) {
    EXPECT_NE(dynamic_cast<UdevDeviceWatch*>(OpenDeviceWatch().get()), nullptr);
  }
}

TEST(DeviceArrival, ADeviceHasComeWhenItIsThereAndWasNotAtTheLastLook) {
  test::TempDir dir;
  test::PtyPair pty;
  const std::string device = dir.File("ttyUSB0");
  DeviceArrival arrival;
  arrival.Note(device);
  EXPECT_FALSE(arrival.Arrived(device)) << "still not there";
  fs::create_symlink(pty.SlavePath(), device);
  EXPECT_TRUE(arrival.Arrived(device));
  EXPECT_FALSE(arrival.Arrived(device)) << "it came once";
  fs::remove(device);
  EXPECT_FALSE(arrival.Arrived(device));
  fs::create_symlink(pty.SlavePath(), device);
  EXPECT_TRUE(arrival.Arrived(device)) << "plugged in again";
  // Another port chosen meanwhile: its device was not looked at before, so it has not come.
  const std::string other = dir.File("ttyUSB1");
  fs::create_symlink(pty.SlavePath(), other);
  EXPECT_FALSE(arrival.Arrived(other));
  // A node that is there before this user may open it comes once its access is set (root may
  // open any node).
  if (geteuid() != 0) {
    const std::string node = dir.Write("ttyACM0", "");
    fs::permissions(node, fs::perms::owner_read);
    arrival.Note(node);
    EXPECT_FALSE(arrival.Arrived(node));
    fs::permissions(node, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(arrival.Arrived(node));
  }
}

}  // namespace
}  // namespace qr
