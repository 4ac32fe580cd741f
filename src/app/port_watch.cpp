#include "app/port_watch.h"

#include <QSocketNotifier>
#include <QTimer>

namespace qr {
namespace {

// Long enough for udev to finish an adapter's links, short enough that the list follows the cable
// within a second.
constexpr int kSettleMs = 250;

}  // namespace

PortWatch::PortWatch(QObject* parent, std::function<void()> settled)
    : QObject(parent), m_settled(std::move(settled)), m_settle(new QTimer(this)) {
  m_settle->setSingleShot(true);
  m_settle->setInterval(kSettleMs);
  connect(m_settle, &QTimer::timeout, this, [this] { m_settled(); });
}

PortWatch::~PortWatch() {
  // The notifier goes before the descriptor it watches is closed.
  delete m_notifier;
}

void PortWatch::Watch(std::unique_ptr<DeviceWatch> watch) {
  delete m_notifier;
  m_notifier = nullptr;
  m_watch = std::move(watch);
  if (!m_watch || m_watch->Fd() < 0) return;
  m_notifier = new QSocketNotifier(m_watch->Fd(), QSocketNotifier::Read, this);
  connect(m_notifier, &QSocketNotifier::activated, this, &PortWatch::OnReadable);
}

void PortWatch::OnReadable() {
  // Every event restarts the wait: the look comes once they have stopped.
  if (m_watch->Read()) m_settle->start();
}

}  // namespace qr
