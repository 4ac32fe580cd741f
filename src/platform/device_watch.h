#pragma once
// Serial devices that come and go while a program runs: a USB-serial adapter plugged in or pulled.
// A watch gives a descriptor that becomes readable when something may have changed, and Read()
// says whether it did; a front end waits on the descriptor in its own event loop and then looks
// at the devices again (they are never described here: the port diagnostics do that).
//
// Where udev runs, its monitor tells of tty devices once udev has made their nodes, set their
// access and made their /dev/serial links. Where it does not (containers, CI), inotify tells of
// names made, removed or changed in /dev and in /dev/serial/by-id and by-path.

#include <memory>
#include <string>

struct udev;
struct udev_monitor;

namespace qr {

class DeviceWatch {
 public:
  virtual ~DeviceWatch() = default;
  // Readable when something may have changed; -1 when the watch could not be made.
  virtual int Fd() const = 0;
  // Takes everything pending without waiting: true when a serial device may have come, gone or
  // changed since the last Read.
  virtual bool Read() = 0;
};

// inotify on `devFolder` and, as they come, its serial/, serial/by-id/ and serial/by-path/.
class InotifyDeviceWatch : public DeviceWatch {
 public:
  explicit InotifyDeviceWatch(std::string devFolder);
  ~InotifyDeviceWatch() override;
  InotifyDeviceWatch(const InotifyDeviceWatch&) = delete;
  InotifyDeviceWatch& operator=(const InotifyDeviceWatch&) = delete;

  int Fd() const override { return m_fd; }
  bool Read() override;

 private:
  // The folders that are there now; one watched already keeps its watch.
  void WatchFolders();

  std::string m_dev;
  int m_fd = -1;
};

// udev's monitor of the tty subsystem (the events udev sends once its rules have run).
class UdevDeviceWatch : public DeviceWatch {
 public:
  UdevDeviceWatch();
  ~UdevDeviceWatch() override;
  UdevDeviceWatch(const UdevDeviceWatch&) = delete;
  UdevDeviceWatch& operator=(const UdevDeviceWatch&) = delete;

  int Fd() const override;
  bool Read() override;

 private:
  ::udev* m_udev = nullptr;
  ::udev_monitor* m_monitor = nullptr;
};

// Whether udev runs on this machine: its control socket is there.
bool UdevRuns(const std::string& controlSocket = "/run/udev/control");

// The watch this machine allows: udev's monitor where udev runs, else inotify on `devFolder`.
// Null when neither can be made (no inotify descriptor left).
std::unique_ptr<DeviceWatch> OpenDeviceWatch(const std::string& devFolder = "/dev",
                                             const std::string& udevControl = "/run/udev/control");

// A device that has come since the last look: present now and this user may open it, where at
// the last look it was not. A node that udev has not yet given the user (made as root's, its
// group set a moment later) comes once it may be opened.
class DeviceArrival {
 public:
  // Notes how `device` is now, as the base of the next look (a port that would not open).
  void Note(const std::string& device);
  // Looks at `device` and notes it. A device other than the last one noted has not come.
  bool Arrived(const std::string& device);

 private:
  std::string m_device;
  bool m_usable = false;
};

}  // namespace qr
