#include "platform/device_watch.h"

#include <libudev.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace qr {

InotifyDeviceWatch::InotifyDeviceWatch(std::string devFolder) : m_dev(std::move(devFolder)) {
  m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  WatchFolders();
}

InotifyDeviceWatch::~InotifyDeviceWatch() {
  if (m_fd >= 0) close(m_fd);
}

void InotifyDeviceWatch::WatchFolders() {
  if (m_fd < 0) return;
  // A node made or removed, a link made by udev, or a node's access set after it was made.
  constexpr uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR;
  // udev makes serial/ and its folders with the first adapter and may remove them with the last:
  // a folder not there yet is watched once it is. A folder watched already keeps its watch.
  for (const char* folder : {"", "/serial", "/serial/by-id", "/serial/by-path"})
    inotify_add_watch(m_fd, (m_dev + folder).c_str(), kChanges);
}

bool InotifyDeviceWatch::Read() {
  if (m_fd < 0) return false;
  bool changed = false;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = read(m_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    changed = true;
  }
  if (changed) WatchFolders();
  return changed;
}

UdevDeviceWatch::UdevDeviceWatch() {
  m_udev = udev_new();
  if (!m_udev) return;
  m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
  if (!m_monitor) return;
  if (udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "tty", nullptr) < 0 ||
      udev_monitor_enable_receiving(m_monitor) < 0) {
    udev_monitor_unref(m_monitor);
    m_monitor = nullptr;
  }
}

UdevDeviceWatch::~UdevDeviceWatch() {
  if (m_monitor) udev_monitor_unref(m_monitor);
  if (m_udev) udev_unref(m_udev);
}

int UdevDeviceWatch::Fd() const { return m_monitor ? udev_monitor_get_fd(m_monitor) : -1; }

bool UdevDeviceWatch::Read() {
  if (!m_monitor) return false;
  // The monitor's socket does not block: it gives null once nothing is pending.
  bool changed = false;
  while (udev_device* device = udev_monitor_receive_device(m_monitor)) {
    udev_device_unref(device);
    changed = true;
  }
  return changed;
}

bool UdevRuns(const std::string& controlSocket) { return access(controlSocket.c_str(), F_OK) == 0; }

std::unique_ptr<DeviceWatch> OpenDeviceWatch(const std::string& devFolder, const std::string& udevControl) {
  if (UdevRuns(udevControl)) {
    auto udev = std::make_unique<UdevDeviceWatch>();
    if (udev->Fd() >= 0) return udev;
  }
  auto inotify = std::make_unique<InotifyDeviceWatch>(devFolder);
  if (inotify->Fd() >= 0) return inotify;
  return nullptr;
}

void DeviceArrival::Note(const std::string& device) {
  m_device = device;
  m_usable = access(device.c_str(), R_OK | W_OK) == 0;
}

bool DeviceArrival::Arrived(const std::string& device) {
  const bool known = device == m_device;
  const bool wasUsable = m_usable;
  Note(device);
  return known && m_usable && !wasUsable;
}

}  // namespace qr
