#include "app/desktop_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusUnixFileDescriptor>
#include <QFile>
#include <QGuiApplication>
#include <QVariantMap>
#include <QWindow>
#include <cstdlib>
#include <utility>

namespace qr {
namespace {

// A service that does not answer within this is taken as absent: the run never waits for it.
constexpr int kCallTimeoutMs = 3000;

const QString kWho = QStringLiteral("QR7430 Meter Updater");
const QString kWhy = QStringLiteral("Firmware is being written to a meter; sleep would break the update.");
const QString kIconName = QStringLiteral("qr7430-updater");
// Where the task bar's progress comes from; a dock matches the entry by its uri, not by the path.
const QString kLauncherPath = QStringLiteral("/com/canonical/unity/launcherentry/qr7430_updater");

// The notification's urgency hint: 1 normal, 2 critical.
constexpr uchar kNormalUrgency = 1;
constexpr uchar kCriticalUrgency = 2;

// The portal's flags: 4 suspend, 8 idle.
constexpr uint kPortalSuspendAndIdle = 4 | 8;

QString LauncherUri() { return QStringLiteral("application://%1.desktop").arg(QLatin1String(DesktopSession::kDesktopId)); }

bool IsAnswer(const QDBusMessage& reply) {
  return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty();
}

}  // namespace

// Short enough for one line of the log, which cuts lines at 40 bytes.
const char DesktopSession::kNoInhibitorLine[] = "Sleep not blocked: keep the PC awake.";
const char DesktopSession::kDesktopId[] = "qr7430-updater";

DesktopBuses DesktopBuses::OfThisDesktop() { return {QDBusConnection::systemBus(), QDBusConnection::sessionBus()}; }

DesktopSession::DesktopSession(DesktopBuses buses, LogLine log, bool sandboxed)
    : m_buses(std::move(buses)), m_log(std::move(log)), m_sandboxed(sandboxed) {
  // A failure's urgent mark on the task bar has done its work once the technician is back at one
  // of the program's windows. A box that takes the focus by itself (the failure's own, shown as
  // the run ends) is not that: the mark stays until the box is closed or the window is clicked.
  if (qGuiApp)
    connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* focus) {
      if (focus && m_urgent && !QGuiApplication::modalWindow()) {
        m_urgent = false;
        ShowOnLauncher({{QStringLiteral("urgent"), false}});
      }
    });
}

DesktopSession::~DesktopSession() {
  if (m_running) ShowOnLauncher({{QStringLiteral("progress-visible"), false}});
  if (m_hold) LetGo(*m_hold);
}

bool DesktopSession::RunsSandboxed() {
  return QFile::exists(QStringLiteral("/.flatpak-info")) || std::getenv("FLATPAK_ID") || std::getenv("SNAP");
}

void DesktopSession::RunStarted(const QString& port) {
  if (m_hold) LetGo(*std::exchange(m_hold, std::nullopt));
  m_running = true;
  ++m_run;
  m_port = port;
  m_shownProgress = 0;
  m_urgent = false;
  ShowOnLauncher({{QStringLiteral("progress"), 0.0},
                  {QStringLiteral("progress-visible"), true},
                  {QStringLiteral("urgent"), false}});
  TakeInhibitor(m_sandboxed ? Way::Portal : Way::LogindAndLid);
}

void DesktopSession::Progress(double fraction) {
  if (!m_running || fraction == m_shownProgress) return;
  m_shownProgress = fraction;
  ShowOnLauncher({{QStringLiteral("progress"), fraction}, {QStringLiteral("progress-visible"), true}});
}

void DesktopSession::RunEnded(RunResult result, const QString& cause, bool windowActive) {
  if (!m_running) return;
  m_running = false;
  if (m_hold) LetGo(*std::exchange(m_hold, std::nullopt));
  if (!windowActive) Notify(result, cause);
  // Urgent asks the technician to come back: pointless while the window is in front of them.
  m_urgent = result == RunResult::Failed && !windowActive;
  ShowOnLauncher({{QStringLiteral("progress"), 0.0},
                  {QStringLiteral("progress-visible"), false},
                  {QStringLiteral("urgent"), m_urgent}});
}

// logind outside a sandbox, the portal inside one; the screensaver when that fails, which at least
// keeps an idle desktop from suspending.
void DesktopSession::TakeInhibitor(Way way) {
  const unsigned run = m_run;
  Call(BusOf(way), InhibitCall(way), [this, way, run](const QDBusMessage& reply) {
    const bool forThisRun = m_running && run == m_run;
    std::optional<Hold> hold = HoldOf(way, reply);
    if (hold && !forThisRun) {
      // The run ended while the service was answering.
      LetGo(*hold);
    } else if (hold) {
      m_hold = std::move(hold);
    } else if (forThisRun) {
      if (const std::optional<Way> next = WayAfter(way, reply))
        TakeInhibitor(*next);
      else if (m_log)
        m_log(kNoInhibitorLine);
    }
  });
}

std::optional<DesktopSession::Way> DesktopSession::WayAfter(Way way, const QDBusMessage& reply) {
  switch (way) {
    case Way::LogindAndLid: {
      // A logind whose rules refuse the lid is asked for sleep and idle alone; one that is absent
      // or does not answer is not asked again.
      const QDBusError error(reply);
      const bool refused = error.type() == QDBusError::AccessDenied ||
                           error.name() == QLatin1String("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired");
      return refused ? Way::Logind : Way::ScreenSaver;
    }
    case Way::Logind:
    case Way::Portal:
      return Way::ScreenSaver;
    case Way::ScreenSaver:
      break;
  }
  return std::nullopt;
}

QDBusMessage DesktopSession::InhibitCall(Way way) const {
  QDBusMessage call;
  switch (way) {
    case Way::LogindAndLid:
    case Way::Logind:
      call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
                                            QStringLiteral("/org/freedesktop/login1"),
                                            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
      call << (way == Way::LogindAndLid ? QStringLiteral("sleep:idle:handle-lid-switch") : QStringLiteral("sleep:idle"))
           << kWho << kWhy << QStringLiteral("block");
      break;
    case Way::Portal:
      call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
                                            QStringLiteral("/org/freedesktop/portal/desktop"),
                                            QStringLiteral("org.freedesktop.portal.Inhibit"), QStringLiteral("Inhibit"));
      call << QString() << kPortalSuspendAndIdle << QVariantMap{{QStringLiteral("reason"), kWhy}};
      break;
    case Way::ScreenSaver:
      call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.ScreenSaver"),
                                            QStringLiteral("/org/freedesktop/ScreenSaver"),
                                            QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("Inhibit"));
      call << kWho << kWhy;
      break;
  }
  return call;
}

QDBusConnection& DesktopSession::BusOf(Way way) {
  return way == Way::LogindAndLid || way == Way::Logind ? m_buses.system : m_buses.session;
}

std::optional<DesktopSession::Hold> DesktopSession::HoldOf(Way way, const QDBusMessage& reply) const {
  if (!IsAnswer(reply)) return std::nullopt;
  const QVariant answer = reply.arguments().front();
  Hold hold;
  hold.way = way;
  switch (way) {
    case Way::LogindAndLid:
    case Way::Logind: {
      const auto fd = answer.value<QDBusUnixFileDescriptor>();
      // Our own copy: the reply's goes with the reply.
      if (!fd.isValid() || (hold.fd = fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 0)) < 0) return std::nullopt;
      break;
    }
    case Way::Portal:
      hold.request = answer.value<QDBusObjectPath>().path();
      if (hold.request.isEmpty()) return std::nullopt;
      break;
    case Way::ScreenSaver:
      if (answer.typeId() != QMetaType::UInt) return std::nullopt;
      hold.cookie = answer.toUInt();
      break;
  }
  return hold;
}

void DesktopSession::LetGo(const Hold& hold) {
  switch (hold.way) {
    case Way::LogindAndLid:
    case Way::Logind:
      close(hold.fd);
      break;
    case Way::Portal:
      m_buses.session.send(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"), hold.request,
                                                         QStringLiteral("org.freedesktop.portal.Request"),
                                                         QStringLiteral("Close")));
      break;
    case Way::ScreenSaver: {
      QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.ScreenSaver"),
                                                         QStringLiteral("/org/freedesktop/ScreenSaver"),
                                                         QStringLiteral("org.freedesktop.ScreenSaver"),
                                                         QStringLiteral("UnInhibit"));
      call << hold.cookie;
      m_buses.session.send(call);
      break;
    }
  }
}

void DesktopSession::Call(QDBusConnection& bus, const QDBusMessage& call,
                          std::function<void(const QDBusMessage&)> done) {
  if (!bus.isConnected()) {
    done(call.createErrorReply(QDBusError::Disconnected, QStringLiteral("no bus")));
    return;
  }
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kCallTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, done = std::move(done)] {
    watcher->deleteLater();
    done(watcher->reply());
  });
}

void DesktopSession::ShowOnLauncher(const QVariantMap& properties) {
  if (!m_buses.session.isConnected()) return;
  QDBusMessage update = QDBusMessage::createSignal(kLauncherPath, QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                                   QStringLiteral("Update"));
  update << LauncherUri() << properties;
  m_buses.session.send(update);
}

void DesktopSession::Notify(RunResult result, const QString& cause) {
  QString summary;
  switch (result) {
    case RunResult::Finished: summary = QStringLiteral("Update finished"); break;
    case RunResult::Stopped: summary = QStringLiteral("Stopped"); break;
    case RunResult::Failed: summary = QStringLiteral("Update failed"); break;
  }
  const QString port = QStringLiteral("Port: %1").arg(m_port);
  const QString body = cause.isEmpty() ? port : cause + QLatin1Char('\n') + port;
  // A server that reads markup in the body would take a '<' or '&' of a path or a cause for it.
  QDBusMessage capabilities = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("GetCapabilities"));
  Call(m_buses.session, capabilities, [this, result, summary, body](const QDBusMessage& reply) {
    const bool markup = IsAnswer(reply) && reply.arguments().front().toStringList().contains(QStringLiteral("body-markup"));
    SendNotice(result, summary, markup ? body.toHtmlEscaped() : body);
  });
}

void DesktopSession::SendNotice(RunResult result, const QString& summary, const QString& body) {
  const QVariantMap hints{
      {QStringLiteral("desktop-entry"), QLatin1String(kDesktopId)},
      {QStringLiteral("urgency"), QVariant::fromValue(result == RunResult::Failed ? kCriticalUrgency : kNormalUrgency)}};
  QDBusMessage notify = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  // No actions, and the server's own time on screen.
  // A new run's notice takes the place of the last one: a line updating meter after meter does not
  // pile them up.
  notify << kWho << m_notification << kIconName << summary << body << QStringList() << hints << int(-1);
  Call(m_buses.session, notify, [this](const QDBusMessage& reply) {
    if (IsAnswer(reply) && reply.arguments().front().typeId() == QMetaType::UInt)
      m_notification = reply.arguments().front().toUInt();
  });
}

}  // namespace qr
