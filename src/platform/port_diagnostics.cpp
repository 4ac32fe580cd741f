/*
 * Joins what separate system trees say about a serial device, using the device number from stat as
 * the common key: it leads to the sysfs folder and udev's database entry, matches open descriptors
 * in /proc, and shows that two paths are one device. UsbIdentityOf feeds the ModemManager note and
 * the udev rule, HolderOf feeds the status texts, and the ports ListSerialDevices collects are
 * what SuggestedPort chooses from. Nothing is kept between calls, so an answer holds for the
 * moment it was asked. The small readers turn an unreadable file or folder into an empty result,
 * so missing access shows up as missing detail.
 */
#include "platform/port_diagnostics.h"

#include <dirent.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/app_dir.h"
#include "platform/cn_comm.h"
#include "platform/profile.h"

namespace qr {
namespace {

// The highest port number accepted. Tables indexed by port have kMaxPort + 1 entries, so that port
// 1024 is itself a valid index and entry 0 stays unused.
constexpr uint32_t kMaxPort = 1024;
// Pseudo-terminal slaves: majors 136 to 143, 256 minors each.
constexpr unsigned kPtySlaveMajor = 136;
constexpr unsigned kPtySlaveMajors = 8;

// A file that cannot be opened gives "", the same as an empty one. Reading to the end of the
// stream matters for /proc and /sys, where the reported file size says nothing about the content.
std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string FirstLine(const std::string& path) {
  std::string text = ReadSmallFile(path);
  // Without a newline, find gives npos and substr keeps the whole text.
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

// Digits alone count: a sign, a blank or an empty text is refused, which is what separates process
// folders such as "1234" from "self" in /proc.
bool IsNumber(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

std::string Lowercase(std::string text) {
  // tolower is undefined for negative values, which a plain char above 127 can be; hence the
  // detour through unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The names in a folder ("." and ".." left out); none when it cannot be read.
std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return names;
  while (const dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  // readdir promises no order. Sorting keeps the answers the same from run to run, for instance
  // which by-id link comes first in StableDevicesLine.
  std::sort(names.begin(), names.end());
  return names;
}

// Resolves every link on the way; "" when any part of the path does not exist, which callers test
// for.
std::string Realpath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? resolved : "";
}

std::optional<struct stat> CharDevice(const std::string& path) {
  struct stat st {};
  // stat follows links, so a by-id link yields the number of the tty it leads to; a dangling link
  // or an ordinary file yields nothing.
  if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
  return st;
}

// The decimal "major:minor" form, such as "188:0", that names entries in /sys/dev/char and, after
// a "c", in udev's database.
std::string DeviceNumber(dev_t rdev) { return std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev)); }

std::string ProgramOf(const SystemView& view, int pid) {
  // The process may have ended since its pid was found, and then comm is gone; the fallback keeps
  // the sentence readable.
  std::string name = FirstLine(view.proc + "/" + std::to_string(pid) + "/comm");
  return name.empty() ? "another program" : name;
}

std::vector<int> Processes(const SystemView& view) {
  std::vector<int> pids;
  for (const std::string& name : FolderEntries(view.proc))
    if (IsNumber(name)) pids.push_back(std::atoi(name.c_str()));
  return pids;
}

// The pseudo-terminal index a descriptor of the master side serves (fdinfo's tty-index), or -1.
int PtyIndexOfMaster(const std::string& fdinfo) {
  // fdinfo holds one "name: value" pair per line; atoi skips the blank after the colon, which is
  // the tenth character.
  std::istringstream lines(ReadSmallFile(fdinfo));
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("tty-index:", 0) == 0) return std::atoi(line.c_str() + 10);
  return -1;
}

int PtyIndexOfSlave(dev_t rdev) {
  unsigned m = major(rdev);
  if (m < kPtySlaveMajor || m >= kPtySlaveMajor + kPtySlaveMajors) return -1;
  // Each major covers 256 terminals: major 137, minor 3 is (137 - 136) * 256 + 3 = 259, that is
  // /dev/pts/259.
  return static_cast<int>((m - kPtySlaveMajor) * 256 + minor(rdev));
}

// What one process does with the device: holds it open, or serves it as a pseudo-terminal's master.
struct ProcessUse {
  // The two are independent: a terminal program can have both the master and the slave open, and
  // HolderOf then counts it as the peer.
  bool holds = false;
  bool isPeer = false;
};

ProcessUse UseBy(const SystemView& view, int pid, dev_t rdev, int ptyIndex) {
  ProcessUse use;
  const std::string fds = view.proc + "/" + std::to_string(pid) + "/fd";
  // The fd folder of another user's process cannot be listed without privileges; it then looks
  // empty and the process shows no use.
  for (const std::string& fd : FolderEntries(fds)) {
    struct stat st {};
    // stat on an fd entry reaches the open file itself, so comparing device numbers finds the
    // device whatever path it was opened by.
    if (stat((fds + "/" + fd).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    if (st.st_rdev == rdev) use.holds = true;
    // Device 5:2 is /dev/ptmx, which all masters share, so only fdinfo tells which terminal this
    // one serves. The test for ptyIndex >= 0 keeps a -1 for "not a pseudo-terminal" from matching
    // a -1 for "no tty-index line".
    if (ptyIndex >= 0 && st.st_rdev == makedev(5, 2) &&
        PtyIndexOfMaster(view.proc + "/" + std::to_string(pid) + "/fdinfo/" + fd) == ptyIndex)
      use.isPeer = true;
  }
  return use;
}

// A lock on the device's node (flock or fcntl) in /proc/locks, which shows every user's locks.
std::optional<int> LockHolder(const SystemView& view, const struct stat& node) {
  char id[64];
  // The kernel writes the file's identity in this form: the filesystem's major and minor in hex
  // with at least two digits, then the inode in decimal, such as "00:05:678". It is st_dev, not
  // the device's own st_rdev.
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(node.st_dev), minor(node.st_dev),
                static_cast<unsigned long long>(node.st_ino));
  std::istringstream lines(ReadSmallFile(view.proc + "/locks"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, inode;
    long pid = 0;
    if (!(fields >> number >> kind)) continue;
    if (kind == "->") fields >> kind;  // a waiter, listed under the lock it waits for
    // A line reads like "1: FLOCK ADVISORY WRITE 1234 00:05:678 0 EOF". Locks that belong to an
    // open file description carry pid -1 and name no process, so they are passed over, as are this
    // process's own.
    if (fields >> mode >> access >> pid >> inode && inode == id && pid > 0 && pid != getpid())
      return static_cast<int>(pid);
  }
  return std::nullopt;
}

std::string UserName() {
  const passwd* pw = getpwuid(geteuid());
  if (pw && pw->pw_name) return pw->pw_name;
  const char* user = std::getenv("USER");
  // The literal "$USER" is still usable in the usermod command shown to the user, because the
  // shell fills it in.
  return user ? user : "$USER";
}

std::string GroupName(gid_t gid) {
  const group* g = getgrgid(gid);
  // A group without an entry in the database is shown by its number.
  return g && g->gr_name ? g->gr_name : std::to_string(gid);
}

bool InThisSession(gid_t gid) {
  // The effective group is tested by itself because getgroups need not include it in its list.
  if (getegid() == gid) return true;
  // Called with size 0, getgroups only returns the count, which sizes the buffer for the second
  // call.
  int n = getgroups(0, nullptr);
  std::vector<gid_t> groups(n > 0 ? static_cast<size_t>(n) : 0);
  n = getgroups(static_cast<int>(groups.size()), groups.data());
  return n > 0 && std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

// Membership as the user database says, which a session takes over only when it starts.
bool InGroupDatabase(gid_t gid) {
  const passwd* pw = getpwuid(geteuid());
  if (!pw) return false;
  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  // When 64 places are too few, getgrouplist returns -1 and stores the number needed in n; the
  // second call then has room. After success n is the count found, so the search stops there and
  // not at the end of the buffer.
  if (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<size_t>(n));
    if (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0) return false;
  }
  return std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

// Chooses among three explanations: the database already lists the user in the group but the
// session lacks it, the user is not in the group at all, or joining the group would not help, in
// which case owner, group and mode are stated.
std::string NoPermission(const std::string& device) {
  struct stat st {};
  if (stat(device.c_str(), &st) != 0) return "no permission";
  const std::string group = GroupName(st.st_gid);
  // Joining the group is suggested only if it has both read and write access, and not for group 0,
  // since that would mean advising the user to join root's group.
  const bool groupMayUse = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP) && st.st_gid != 0;
  if (groupMayUse && !InThisSession(st.st_gid)) {
    if (InGroupDatabase(st.st_gid))
      return "no permission (" + UserName() + " was added to group " + group +
             " after this session began: log out and in again)";
    return "no permission (the user is not in group " + group + ": sudo usermod -aG " + group + " " + UserName() +
           ", then log in again)";
  }
  // The mask drops the file type and leaves the permission bits, four octal digits such as "0660".
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
  const passwd* owner = getpwuid(st.st_uid);
  return "no permission (the device is " + std::string(owner && owner->pw_name ? owner->pw_name : "root") +
         "'s, group " + group + ", mode " + mode + ")";
}

std::string InUse(const std::optional<DeviceHolder>& holder) {
  // The kernel can report a device as busy while no process can be named, for instance when its
  // descriptors belong to another user.
  if (!holder) return "in use by another program";
  return "in use by " + holder->program + " (pid " + std::to_string(holder->pid) + ")";
}

// The sysfs folder of a device's tty, found by its device number.
std::string SysfsTtyOf(const std::string& device, const SystemView& view) {
  std::optional<struct stat> st = CharDevice(device);
  // /sys/dev/char holds a link per device number, so the folder is found even when the path is a
  // link with a name of its own.
  return st ? Realpath(view.sys + "/dev/char/" + DeviceNumber(st->st_rdev)) : "";
}

bool ModemManagerRuns(const SystemView& view) {
  // The kernel cuts comm to 15 characters; this name has 12, so comparing it whole works.
  for (int pid : Processes(view))
    if (FirstLine(view.proc + "/" + std::to_string(pid) + "/comm") == "ModemManager") return true;
  return false;
}

// udev's database marks devices that ModemManager must leave alone.
bool IgnoredByModemManager(const std::string& device, const SystemView& view) {
  std::optional<struct stat> st = CharDevice(device);
  if (!st) return false;
  // The database file for device 188:0 is "c188:0"; if udev wrote none, the text is empty and the
  // device counts as not ignored.
  std::istringstream lines(ReadSmallFile(view.udevData + "/c" + DeviceNumber(st->st_rdev)));
  std::string line;
  while (std::getline(lines, line))
    if (line == "E:ID_MM_DEVICE_IGNORE=1") return true;
  return false;
}

// A tty in sysfs stands for hardware when it has a device; an 8250 UART's slot with no chip
// behind it says so with port type 0.
bool IsSerialHardware(const std::string& ttyFolder) {
  struct stat st {};
  if (stat((ttyFolder + "/device").c_str(), &st) != 0) return false;
  // USB adapters may have no type file at all, so an empty type counts as hardware and only an
  // explicit "0" rules the slot out.
  std::string type = FirstLine(ttyFolder + "/type");
  return type.empty() || type != "0";
}

// The port number a key of [DEVICES] sets: "com<N>" as the map looks it up, else 0.
uint32_t PortOfKey(const std::string& key) {
  // The limits span "com1" to "com1024". With four digits at most, strtoul cannot overflow.
  // "COM12" gives 12, while "com0", "com01" and "com2000" give 0.
  if (key.size() < 4 || key.size() > 7) return 0;
  const std::string prefix = Lowercase(key.substr(0, 3));
  std::string digits = key.substr(3);
  if (prefix != "com" || !IsNumber(digits) || digits[0] == '0') return 0;
  unsigned long n = std::strtoul(digits.c_str(), nullptr, 10);
  return n <= kMaxPort ? static_cast<uint32_t>(n) : 0;
}

bool IsLink(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and never report one.
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The links in `folder` that lead to the device numbered `rdev`.
std::vector<std::string> LinksTo(const std::string& folder, dev_t rdev) {
  std::vector<std::string> links;
  for (const std::string& name : FolderEntries(folder)) {
    std::optional<struct stat> st = CharDevice(folder + "/" + name);
    if (st && st->st_rdev == rdev) links.push_back(folder + "/" + name);
  }
  return links;
}

// A text udev takes as it is inside "..." and as a device name: no pattern, quote or slash.
bool IsPlainUdevValue(const std::string& text) {
  return !text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
                              std::string::npos;
}

bool IsUsbId(const std::string& text) {
  // Lowercase hex as sysfs prints it. Four plain characters can also go between the quotes of a
  // udev rule unchanged.
  return text.size() == 4 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// USB-serial adapters that brltty's rules take for braille displays.
struct ClaimedAdapter {
  const char* name;
  // Both ids must be written in lowercase, because RuleClaims searches a line that has been
  // lowercased.
  const char* vendorId;
  const char* productId;
};
constexpr ClaimedAdapter kBrlttyAdapters[] = {{"CH340", "1a86", "7523"}, {"CP210x", "10c4", "ea60"}};

// Whether a rule line matches the adapter: ENV{PRODUCT}=="1a86/7523/*", or ATTRS{idVendor} and
// ATTRS{idProduct} (SYSFS{} in old rules).
bool RuleClaims(const std::string& lowercaseLine, const ClaimedAdapter& adapter) {
  const std::string vendor = adapter.vendorId, product = adapter.productId;
  if (lowercaseLine.find("\"" + vendor + "/" + product + "/") != std::string::npos) return true;
  // Two separate searches, so the order of the two matches and whatever stands between them do not
  // matter; starting at the brace covers both ATTRS and SYSFS.
  return lowercaseLine.find("{idvendor}==\"" + vendor + "\"") != std::string::npos &&
         lowercaseLine.find("{idproduct}==\"" + product + "\"") != std::string::npos;
}

// The rules files in force whose name says brltty: per name, the one in the first folder that has
// it (a file in /etc/udev/rules.d overrides, and a link to /dev/null masks, the package's).
std::vector<std::string> BrlttyRulesFiles(const SystemView& view) {
  // emplace leaves an existing name alone, so the folder visited first wins. If 85-brltty.rules is
  // in /etc/udev/rules.d and in /usr/lib/udev/rules.d, the /etc path stays; if that one links to
  // /dev/null, it reads as empty and claims nothing.
  std::map<std::string, std::string> inForce;
  for (const std::string& folder : view.udevRules)
    for (const std::string& name : FolderEntries(folder))
      if (name.find("brltty") != std::string::npos && name.size() > 6 &&
          name.compare(name.size() - 6, 6, ".rules") == 0)
        inForce.emplace(name, folder + "/" + name);
  std::vector<std::string> files;
  for (const auto& [name, path] : inForce) files.push_back(path);
  return files;
}

// The adapters of kBrlttyAdapters that a rules file's lines (comments left out) claim, named with their ids.
std::vector<std::string> AdaptersClaimedIn(const std::string& rulesFile) {
  std::vector<std::string> adapters;
  std::istringstream lines(ReadSmallFile(rulesFile));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    const std::string lower = Lowercase(line);
    for (const ClaimedAdapter& adapter : kBrlttyAdapters) {
      const std::string name = std::string(adapter.name) + " (" + adapter.vendorId + ":" + adapter.productId + ")";
      // Rules often name an adapter on several lines; the search keeps it to one mention per file.
      if (RuleClaims(lower, adapter) && std::find(adapters.begin(), adapters.end(), name) == adapters.end())
        adapters.push_back(name);
    }
  }
  return adapters;
}

// Two names of one device (a link in /dev/serial/by-id and its ttyUSB) are one entry.
std::string IdentityOf(const std::string& path) {
  std::optional<struct stat> st = CharDevice(path);
  // The prefixes keep the two kinds of key apart. A path that leads to no character device, such
  // as an unplugged adapter's, is identified by its text alone.
  return st ? "c" + DeviceNumber(st->st_rdev) : "p" + path;
}

}  // namespace

std::optional<DeviceHolder> HolderOf(const std::string& device, const SystemView& view) {
  std::optional<struct stat> node = CharDevice(device);
  if (!node) return std::nullopt;
  // Locks are asked first because /proc/locks covers processes whose descriptors this user may not
  // list. The scan of /proc then finds programs that opened the device without locking it.
  if (std::optional<int> pid = LockHolder(view, *node)) return DeviceHolder{*pid, ProgramOf(view, *pid)};
  const int ptyIndex = PtyIndexOfSlave(node->st_rdev);
  for (int pid : Processes(view)) {
    if (pid == getpid()) continue;
    ProcessUse use = UseBy(view, pid, node->st_rdev, ptyIndex);
    // Holding the slave does not count against the process that serves its master: that is the
    // other end of the line, not a competitor.
    if (use.holds && !use.isPeer) return DeviceHolder{pid, ProgramOf(view, pid)};
  }
  return std::nullopt;
}

std::string OpenFailureReason(const std::string& device, int error, const SystemView& view) {
  switch (error) {
    case EACCES:
    case EPERM:
      return NoPermission(device);
    case EBUSY:
    // A non-blocking flock fails with EWOULDBLOCK when another holds the lock, while open gives
    // EBUSY for a tty in exclusive mode; both mean that somebody else has it.
    case EWOULDBLOCK:
      return InUse(HolderOf(device, view));
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
      return "no such device";
    default:
      return std::strerror(error);
  }
}

std::string DeviceStatus(const std::string& device, const SystemView& view) {
  struct stat st {};
  if (stat(device.c_str(), &st) != 0) return OpenFailureReason(device, errno, view);
  if (!S_ISCHR(st.st_mode)) return "not a serial device";
  // Asked before the permission test, so a device that is both held and forbidden is reported as
  // in use.
  if (std::optional<DeviceHolder> holder = HolderOf(device, view)) return InUse(holder);
  if (access(device.c_str(), R_OK | W_OK) != 0) return OpenFailureReason(device, errno, view);
  return "ok";
}

// Climbs the sysfs tree from the tty until a folder has idVendor, the mark of the USB device. For
// ttyUSB0 on socket 1-1.2 the path goes from 1-1.2:1.0/ttyUSB0 over the interface 1-1.2:1.0, which
// supplies "00", to 1-1.2, whose folder name becomes usbPort. A UART on the board meets no
// idVendor and gives nothing.
std::optional<UsbIdentity> UsbIdentityOf(const std::string& device, const SystemView& view) {
  const std::string tty = SysfsTtyOf(device, view);
  if (tty.empty()) return std::nullopt;
  const std::string sysRoot = Realpath(view.sys);
  // Up from the tty's device (a USB interface, or a port below one) to the USB device itself.
  std::string interfaceNumber;
  // The length test ends the climb at the root of sysfs. A tty without a device folder gives ""
  // here, and the loop does not run at all.
  for (std::string folder = Realpath(tty + "/device"); folder.size() > sysRoot.size(); folder = FolderOf(folder)) {
    // The first number met is kept, since it belongs to the interface nearest the tty.
    if (interfaceNumber.empty()) interfaceNumber = FirstLine(folder + "/bInterfaceNumber");
    std::string vendor = FirstLine(folder + "/idVendor");
    if (vendor.empty()) continue;
    const std::string interfaces = FirstLine(folder + "/bNumInterfaces");
    // The kernel pads this count with a blank (" 2"), which atoi skips; a missing file counts as
    // 0, so the interface number is then left out.
    const bool several = std::atoi(interfaces.c_str()) > 1;
    return UsbIdentity{vendor,
                       FirstLine(folder + "/idProduct"),
                       FirstLine(folder + "/manufacturer"),
                       FirstLine(folder + "/product"),
                       FirstLine(folder + "/serial"),
                       folder.substr(folder.find_last_of('/') + 1),
                       several ? interfaceNumber : ""};
  }
  return std::nullopt;
}

std::string ModemManagerNote(const std::string& device, const SystemView& view) {
  std::optional<UsbIdentity> usb = UsbIdentityOf(device, view);
  // The scan of all processes comes last, as it costs the most and is needed only for a USB device
  // that is not already marked.
  if (!usb || IgnoredByModemManager(device, view) || !ModemManagerRuns(view)) return "";
  return "ModemManager is running and may take this USB device for a modem and probe it, sending the meter "
         "bytes it does not expect. To make it leave the device alone, put the line\n"
         "  ATTRS{idVendor}==\"" + usb->vendorId + "\", ATTRS{idProduct}==\"" + usb->productId +
         "\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n"
         "into /etc/udev/rules.d/70-qr7430.rules, run sudo udevadm control --reload and plug the cable in "
         "again (or stop it: sudo systemctl stop ModemManager).";
}

// Hardware found in sysfs is entered first, then the devices the settings name, so a tty that a
// key reaches through a by-id link keeps its plain /dev path. Default port numbers come last, when
// it is known which ports the keys have taken.
std::vector<SerialDevice> ListSerialDevices(const std::string& settingsFile, const SystemView& view) {
  std::vector<SerialDevice> devices;
  std::map<std::string, size_t> byIdentity;
  auto entry = [&](const std::string& path) -> SerialDevice& {
    // The map stores an index rather than a pointer because the vector moves its elements as it
    // grows. For the same reason a returned reference is good only until the next call that adds a
    // device.
    auto [it, added] = byIdentity.emplace(IdentityOf(path), devices.size());
    if (added) devices.push_back({path, {}});
    return devices[it->second];
  };
  const std::string classTty = view.sys + "/class/tty";
  for (const std::string& name : FolderEntries(classTty))
    if (IsSerialHardware(classTty + "/" + name)) entry(view.dev + "/" + name);

  std::vector<bool> mapped(kMaxPort + 1, false);
  for (const auto& [key, value] : GetPrivateProfileSection("DEVICES", settingsFile)) {
    uint32_t port = PortOfKey(key);
    // The first key with a value keeps its port, and further keys for it are passed over. An empty
    // value does not mark the port as mapped, so its ttyUSB default still applies.
    if (port == 0 || value.empty() || mapped[port]) continue;
    mapped[port] = true;
    SerialDevice& device = entry(value);
    device.ports.push_back(port);
    // One link among several keys is enough, and a later plain path does not clear the flag.
    device.mappedByLink = device.mappedByLink || IsLink(value);
  }
  // The ports no key maps: port N is /dev/ttyUSB<N-1>.
  for (SerialDevice& device : devices) {
    const std::string name = device.path.substr(device.path.find_last_of('/') + 1);
    if (name.rfind("ttyUSB", 0) != 0 || !IsNumber(name.substr(6))) continue;
    // ttyUSB0 is port 1. If com1 is mapped to another device, ttyUSB0 gets no default port.
    const unsigned long port = std::strtoul(name.c_str() + 6, nullptr, 10) + 1;
    if (port <= kMaxPort && !mapped[port]) device.ports.push_back(static_cast<uint32_t>(port));
  }
  // Defaults were appended after the mapped ports: with com5=/dev/ttyUSB0 and no com1 key the list
  // is {5, 1}. SuggestedPort takes the front, which must be the lowest.
  for (SerialDevice& device : devices) std::sort(device.ports.begin(), device.ports.end());
  return devices;
}

StableNames StableNamesOf(const std::string& device, const SystemView& view) {
  std::optional<struct stat> st = CharDevice(device);
  // An unplugged device has no number to compare links with, so both lists come back empty.
  if (!st) return {};
  return {LinksTo(view.dev + "/serial/by-id", st->st_rdev), LinksTo(view.dev + "/serial/by-path", st->st_rdev)};
}

std::string NameWithTarget(const std::string& device) {
  if (!IsLink(device)) return device;
  // A link whose target is gone resolves to "" and is shown without an arrow.
  const std::string target = Realpath(device);
  return target.empty() ? device : device + " -> " + target;
}

std::string StableDevicesLine(uint32_t port, const StableNames& names, const std::optional<UsbIdentity>& usb) {
  const std::string key = "com" + std::to_string(port) + "=";
  // Without a serial number, by-id names every adapter of the kind alike; only the socket tells them apart.
  if (usb && !usb->serial.empty() && !names.byId.empty()) return key + names.byId.front();
  // Reached without a serial number or without a by-id link. The line then stays with the socket,
  // so the cable must return to the same one.
  if (!names.byPath.empty()) return key + names.byPath.front();
  if (!names.byId.empty()) return key + names.byId.front();
  return "";
}

bool SameDevice(const std::string& a, const std::string& b) { return IdentityOf(a) == IdentityOf(b); }

uint32_t SuggestedPort(const SerialDevice& device, const std::vector<SerialDevice>& all) {
  if (!device.ports.empty()) return device.ports.front();
  std::vector<bool> taken(kMaxPort + 1, false);
  for (const SerialDevice& other : all)
    for (uint32_t port : other.ports) taken[port] = true;
  // With ports 1, 2 and 4 taken this gives 3. The search ends at 1024 whether or not that one is
  // taken.
  uint32_t port = 1;
  while (port < kMaxPort && taken[port]) ++port;
  return port;
}

// Gathers the claims and their remedies side by side, one of each per rules file that names a
// known adapter, and joins them into one text at the end.
std::string BrlttyNote(const SystemView& view) {
  std::string claims;
  std::string remedies;
  for (const std::string& file : BrlttyRulesFiles(view)) {
    const std::vector<std::string> adapters = AdaptersClaimedIn(file);
    if (adapters.empty()) continue;
    claims += "\n  " + file + ": ";
    for (size_t i = 0; i < adapters.size(); ++i) claims += (i ? ", " : "") + adapters[i];
    // A packaged file is masked by a link of its name in the first folder; a file there is the
    // administrator's own, to edit.
    const std::string masked = view.udevRules.front() + "/" + file.substr(file.find_last_of('/') + 1);
    // For /usr/lib/udev/rules.d/85-brltty.rules the mask is a link at
    // /etc/udev/rules.d/85-brltty.rules. If the file already is the one in the first folder, both
    // paths are equal and editing is advised instead.
    remedies += masked == file ? ", or take those lines out of " + file
                               : ", or mask its rules: sudo ln -s /dev/null " + masked;
  }
  if (claims.empty()) return "";
  return "brltty's udev rules claim USB-serial adapters for braille displays:" + claims +
         "\nbrltty then takes such an adapter as it is plugged in, and its ttyUSB vanishes a second later. "
         "Unless this machine serves a braille display, remove brltty (sudo apt remove brltty)" + remedies +
         "; then sudo udevadm control --reload, and plug the cable in again.";
}

std::optional<std::string> UdevRuleFor(const std::string& device, uint32_t port, const SystemView& view) {
  std::optional<UsbIdentity> usb = UsbIdentityOf(device, view);
  // These values end up between quotes in the rule, so anything but plain characters gives no
  // rule. The socket is required even with a usable serial number.
  if (!usb || !IsUsbId(usb->vendorId) || !IsUsbId(usb->productId) || !IsPlainUdevValue(usb->usbPort))
    return std::nullopt;
  // A serial number with characters udev would read as a pattern is no safe match: the socket is.
  const bool bySerial = IsPlainUdevValue(usb->serial);
  // Every tty of a device with several interfaces shares its serial number: the interface tells
  // them apart (udev's usb_id sets ID_USB_INTERFACE_NUM before the rule runs).
  const bool byInterface = IsPlainUdevValue(usb->interfaceNumber);
  // The link name repeats what the rule matches on, so two cables do not compete for one name:
  // "qr7430-usb-1-1.2" by socket, with "-if00" added for a device with several interfaces.
  const std::string link = "qr7430-" + (bySerial ? usb->serial : "usb-" + usb->usbPort) +
                           (byInterface ? "-if" + usb->interfaceNumber : "");
  std::string adapter = "USB " + usb->vendorId + ":" + usb->productId;
  // Both texts come from the device and go unchecked into a comment line only; FirstLine has cut
  // them at the newline, so they cannot run on into a line of their own.
  for (const std::string& name : {usb->manufacturer, usb->product})
    if (!name.empty()) adapter += ", " + name;
  std::string text = "# The meter's cable " + NameWithTarget(device) + ": " + adapter +
                     (bySerial ? ", serial number " + usb->serial + ".\n"
                               : ".\n# It has no serial number that udev can match: the rule holds for whatever "
                                 "adapter of this kind is\n# plugged into USB socket " + usb->usbPort + ".\n");
  text += "# It gives the logged-in user the device (uaccess), keeps ModemManager from probing it, and\n"
          "# names it /dev/" + link + ": put com" + std::to_string(port) + "=/dev/" + link +
          " into [DEVICES].\n"
          "# Save it as " + view.udevRules.front() + "/70-qr7430.rules (it must come before 73-seat-late.rules),\n"
          "# run sudo udevadm control --reload, and plug the cable in again.\n";
  // udev wants KERNELS and all ATTRS of a rule to match on one parent device, and here that is the
  // USB device. The interface is a different parent, so its number has to be matched through ENV.
  text += "SUBSYSTEM==\"tty\", " + (bySerial ? std::string() : "KERNELS==\"" + usb->usbPort + "\", ") +
          "ATTRS{idVendor}==\"" + usb->vendorId + "\", ATTRS{idProduct}==\"" + usb->productId + "\", " +
          (bySerial ? "ATTRS{serial}==\"" + usb->serial + "\", " : std::string()) +
          (byInterface ? "ENV{ID_USB_INTERFACE_NUM}==\"" + usb->interfaceNumber + "\", " : std::string()) +
          "TAG+=\"uaccess\", ENV{ID_MM_DEVICE_IGNORE}=\"1\", SYMLINK+=\"" + link + "\"\n";
  return text;
}

std::vector<std::string> PortPresenceLines(uint32_t count, const std::string& settingsFile) {
  std::vector<std::string> lines;
  for (uint32_t port = 1; port <= count; ++port) {
    const std::string device = DevicePathForPort(port, settingsFile);
    // access follows links, so a by-id link left without its target counts as not present. F_OK
    // asks only for existence, not whether this user may open the device.
    const bool present = access(device.c_str(), F_OK) == 0;
    lines.push_back("com" + std::to_string(port) + ": " + NameWithTarget(device) +
                    (present ? " (present)" : " (not present)"));
  }
  return lines;
}

}  // namespace qr
