#pragma once
// The window's side of the device watch: the watch's descriptor served by the event loop, and a
// short settling time after a change, since one adapter plugged in brings several events (its
// node, its access, its /dev/serial links) and the window should look once they are all made.

#include <QObject>
#include <functional>
#include <memory>

#include "platform/device_watch.h"

class QSocketNotifier;
class QTimer;

namespace qr {

class PortWatch : public QObject {
  Q_OBJECT
 public:
  // `settled` runs once the devices have been still for a moment after a change.
  PortWatch(QObject* parent, std::function<void()> settled);
  ~PortWatch() override;

  // Watches through `watch` from now on, in place of the one before; null: no watch.
  void Watch(std::unique_ptr<DeviceWatch> watch);

 private:
  void OnReadable();

  std::function<void()> m_settled;
  std::unique_ptr<DeviceWatch> m_watch;
  QSocketNotifier* m_notifier = nullptr;
  QTimer* m_settle = nullptr;
};

}  // namespace qr
