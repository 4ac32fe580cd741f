// qr7430-flash ports, run as the user runs it, against pseudo-terminals mapped in [DEVICES]: the
// port numbers, whether each device can be opened now and why not, and the same detail in the
// "Can't open port!" report of a command that tries.

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "support/pty_pair.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qr::test {
namespace {

using namespace std::chrono_literals;

// The line `ports` prints for a device: it starts with the device's path.
std::string LineOf(const std::string& out, const std::string& device) {
  size_t at = out.find(device + " ");
  if (at == std::string::npos || (at > 0 && out[at - 1] != '\n')) return "";
  return out.substr(at, out.find('\n', at) - at);
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Waits until the started program has reached `program` (after its redirections and locks).
bool WaitUntilRunning(const StartedCommand& command, const std::string& program) {
  // Generous: a loaded machine may take long to start a program.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  const std::string children = "/proc/" + std::to_string(command.Pid()) + "/task/" + std::to_string(command.Pid()) +
                               "/children";
  while (std::chrono::steady_clock::now() < deadline) {
    std::string comm = ReadFile("/proc/" + std::to_string(command.Pid()) + "/comm");
    // flock runs its command as a child once it holds the lock.
    if (comm == program + "\n" || (comm == "flock\n" && !ReadFile(children).empty())) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

class PortsCommand : public testing::Test {
 protected:
  PortsCommand() {
    dir.Write("Lib/QR7430.ini", "[DEVICES]\ncom2=" + free.SlavePath() + "\ncom5=" + free.SlavePath() +
                                    "\ncom3=/dev/qr7430-no-such-device\ncom4=" + held.SlavePath() + "\n");
  }

  CommandResult Ports() { return RunCommand({QR7430_FLASH, "ports", "--lib", dir.File("Lib")}); }

  TempDir dir;
  PtyPair free;
  PtyPair held;
};

TEST_F(PortsCommand, ListsTheMappedDevicesWithTheirPortNumbersAndWhetherTheyOpen) {
  CommandResult r = Ports();
  ASSERT_EQ(r.status, 0) << r.err;
  // The test holds the far end of both pseudo-terminals: a peer, not a user of the line.
  const std::string freeLine = LineOf(r.out, free.SlavePath());
  EXPECT_NE(freeLine.find(" ports 2, 5 "), std::string::npos) << r.out;
  EXPECT_TRUE(EndsWith(freeLine, " ok")) << r.out;
  const std::string missing = LineOf(r.out, "/dev/qr7430-no-such-device");
  EXPECT_NE(missing.find(" port 3 "), std::string::npos) << r.out;
  EXPECT_TRUE(EndsWith(missing, " no such device")) << r.out;
  EXPECT_NE(r.out.find("Port N is key com<N> of [DEVICES] in " + dir.File("Lib/QR7430.ini")), std::string::npos)
      << r.out;
}

struct HolderCase {
  const char* name;
  std::vector<std::string> argv;  // "DEVICE" stands for the device
  const char* program;            // the name `ports` gives it
  bool refusesOpen;               // a lock: the updater's own open fails as well
};

void PrintTo(const HolderCase& c, std::ostream* os) { *os << c.name; }

class HeldDevice : public PortsCommand, public testing::WithParamInterface<HolderCase> {};

TEST_P(HeldDevice, IsInUseByTheProgramThatHoldsItAndTheOpenFailureSaysTheSame) {
  std::vector<std::string> argv = GetParam().argv;
  for (std::string& a : argv)
    if (a == "DEVICE") a = held.SlavePath();
  StartedCommand holder(argv);
  ASSERT_TRUE(WaitUntilRunning(holder, "sleep"));
  const std::string detail = held.SlavePath() + ": in use by " + GetParam().program + " (pid " +
                             std::to_string(holder.Pid()) + ")";

  CommandResult r = Ports();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(EndsWith(LineOf(r.out, held.SlavePath()), " in use by " + std::string(GetParam().program) + " (pid " +
                                                            std::to_string(holder.Pid()) + ")"))
      << r.out;

  CommandResult send = RunCommand({QR7430_FLASH, "send", "--port", held.SlavePath(), "reset"});
  if (GetParam().refusesOpen) {
    EXPECT_EQ(send.status, 1);
    EXPECT_NE(send.err.find("Error: Can't open port!\n  " + detail + "\n"), std::string::npos) << send.err;
  } else {
    EXPECT_EQ(send.status, 0) << send.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeldDevice,
    testing::Values(HolderCase{"HeldOpen", {"sh", "-c", "exec sleep 60 <>\"$0\"", "DEVICE"}, "sleep", false},
                    HolderCase{"Locked", {"flock", "--exclusive", "DEVICE", "sleep", "60"}, "flock", true}),
    [](const testing::TestParamInfo<HolderCase>& info) { return std::string(info.param.name); });

// A stable name as udev makes it in /dev/serial/by-id: a link. The open, the lock and the
// diagnosis go through it to the device, and the report names both.
TEST_F(PortsCommand, AStableNameOpensThroughItsLinkAndIsDiagnosedWithTheDeviceItLeadsTo) {
  const std::string freeLink = dir.File("usb-1a86_USB_Serial-if00-port0");
  const std::string heldLink = dir.File("pci-0000:00:14.0-usb-0:2:1.0-port0");
  std::filesystem::create_symlink(free.SlavePath(), freeLink);
  std::filesystem::create_symlink(held.SlavePath(), heldLink);
  EXPECT_EQ(RunCommand({QR7430_FLASH, "send", "--port", freeLink, "reset"}).status, 0);

  StartedCommand holder({"flock", "--exclusive", heldLink, "sleep", "60"});
  ASSERT_TRUE(WaitUntilRunning(holder, "sleep"));
  CommandResult send = RunCommand({QR7430_FLASH, "send", "--port", heldLink, "reset"});
  EXPECT_EQ(send.status, 1);
  const std::string detail =
      heldLink + " -> " + held.SlavePath() + ": in use by flock (pid " + std::to_string(holder.Pid()) + ")";
  EXPECT_NE(send.err.find("Error: Can't open port!\n  " + detail + "\n"), std::string::npos) << send.err;

  // Mapped through its link, a device is one entry with all its ports, and no other name is suggested.
  dir.Write("Lib/QR7430.ini", "[DEVICES]\ncom1=" + free.SlavePath() + "\ncom2=" + freeLink + "\n");
  CommandResult r = Ports();
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string line = LineOf(r.out, free.SlavePath());
  EXPECT_NE(line.find(" ports 1, 2 "), std::string::npos) << r.out;
  EXPECT_TRUE(EndsWith(line, " ok")) << r.out;
  EXPECT_EQ(r.out.find("into [DEVICES]"), std::string::npos) << r.out;
}

TEST_F(PortsCommand, AUdevRuleIsMadeOnlyForAUsbAdapter) {
  CommandResult r = RunCommand({QR7430_FLASH, "ports", "--lib", dir.File("Lib"), "--udev-rule", free.SlavePath()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: " + free.SlavePath() + ": no USB device is behind it, so no udev rule can name it\n");
  // A port number is the device the settings map it to.
  r = RunCommand({QR7430_FLASH, "ports", "--lib", dir.File("Lib"), "--udev-rule", "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: /dev/qr7430-no-such-device: no such device\n");
  EXPECT_EQ(RunCommand({QR7430_FLASH, "ports", "--udev-rule"}).status, 2);
}

// A technician who is not in group dialout, and a device of that group: as root, the test runs the
// program as nobody, the way a new user meets the device.
TEST_F(PortsCommand, AUserOutsideGroupDialoutIsToldHowToJoinIt) {
  const group* dialout = getgrnam("dialout");
  ASSERT_NE(dialout, nullptr);
  std::vector<std::string> asUser;
  std::string user;
  if (geteuid() == 0) {
    asUser = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    user = "nobody";
  } else {
    gid_t groups[256];
    int n = getgroups(256, groups);
    if (std::find(groups, groups + std::max(n, 0), dialout->gr_gid) != groups + std::max(n, 0))
      GTEST_SKIP() << "this user is in group dialout, and only root can run the program as another user";
    user = getpwuid(geteuid())->pw_name;
  }
  ASSERT_EQ(chown(free.SlavePath().c_str(), 0, dialout->gr_gid), 0);
  ASSERT_EQ(chmod(free.SlavePath().c_str(), 0660), 0);
  // The settings, and a copy of the program, where that user may read them (the build folder may
  // be private to the one who built it).
  namespace fs = std::filesystem;
  fs::permissions(dir.Path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  const std::string program = dir.File("qr7430-flash");
  fs::copy_file(QR7430_FLASH, program);
  fs::permissions(program, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  const std::string reason = "no permission (the user is not in group dialout: sudo usermod -aG dialout " + user +
                             ", then log in again)";

  std::vector<std::string> ports = asUser;
  ports.insert(ports.end(), {program, "ports", "--lib", dir.File("Lib")});
  CommandResult r = RunCommand(ports);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(EndsWith(LineOf(r.out, free.SlavePath()), " " + reason)) << r.out;

  std::vector<std::string> send = asUser;
  send.insert(send.end(), {program, "send", "--port", free.SlavePath(), "reset"});
  CommandResult s = RunCommand(send);
  EXPECT_EQ(s.status, 1);
  EXPECT_NE(s.err.find("Error: Can't open port!\n  " + free.SlavePath() + ": " + reason + "\n"), std::string::npos)
      << s.err;
}

TEST(FoldersCommand, SaysWhereEachFileIsAndTakesTheLibFolderGiven) {
  TempDir dir;
  CommandResult r = RunCommand({QR7430_FLASH, "folders", "--lib", dir.Path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Settings: " + dir.File("QR7430.ini") + "\nLoaders and layout: " + dir.Path() + "\n");
  EXPECT_EQ(RunCommand({QR7430_FLASH, "ports", "extra"}).status, 2);
}

}  // namespace
}  // namespace qr::test
