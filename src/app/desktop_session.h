#pragma once
// What the desktop does for the window's runs: the computer kept from sleeping while a run lasts,
// the run's progress on the task bar or dock, and a notification of its end when the technician is
// not looking at the window. Every service is asked over D-Bus without waiting for it: a desktop
// that lacks one, or a machine without any bus, costs the run nothing but one log line.

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <string>

class QDBusMessage;

namespace qr {

// The buses the services are asked on: logind on the system bus, everything else on the user's.
struct DesktopBuses {
  QDBusConnection system;
  QDBusConnection session;

  // The buses of the desktop the program runs on; either may be unconnected.
  static DesktopBuses OfThisDesktop();
};

class DesktopSession : public QObject {
  Q_OBJECT
 public:
  enum class RunResult { Finished, Stopped, Failed };
  using LogLine = std::function<void(const std::string&)>;

  // The log line when no service would keep the computer awake.
  static const char kNoInhibitorLine[];
  // The desktop entry the window belongs to (packaging/qr7430-updater.desktop).
  static const char kDesktopId[];

  // `log` takes the window's log lines. `sandboxed`: the desktop portal is asked instead of logind,
  // which a sandbox does not let the program reach.
  DesktopSession(DesktopBuses buses, LogLine log, bool sandboxed = RunsSandboxed());
  ~DesktopSession() override;
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // Inside a Flatpak or a Snap.
  static bool RunsSandboxed();

  // A run starts on `port` ("com1 (/dev/ttyUSB0)"): sleep and idle are held off until it ends.
  void RunStarted(const QString& port);
  // The window's progress bar moved: 0..1.
  void Progress(double fraction);
  // The run is over: the hold let go, the task bar's progress cleared and, when the window is not
  // active, a notification of `result`. `cause`: a failed run's cause in plain words.
  void RunEnded(RunResult result, const QString& cause, bool windowActive);

  bool RunUnderWay() const { return m_running; }

 private:
  // LogindAndLid also keeps logind from acting on the lid, which by default ignores sleep inhibitors.
  enum class Way { LogindAndLid, Logind, Portal, ScreenSaver };
  // One inhibitor as its service handed it out.
  struct Hold {
    Way way = Way::LogindAndLid;
    int fd = -1;             // logind: sleep is held off while it is open
    QString request;         // the portal: the object whose Close lets go
    uint cookie = 0;         // the screensaver
  };

  // Asks for an inhibitor `way`; the next way when that fails.
  void TakeInhibitor(Way way);
  // The way to try after `way` failed with `reply`; none: nothing holds sleep off.
  static std::optional<Way> WayAfter(Way way, const QDBusMessage& reply);
  std::optional<Hold> HoldOf(Way way, const QDBusMessage& reply) const;
  void LetGo(const Hold& hold);
  QDBusMessage InhibitCall(Way way) const;
  QDBusConnection& BusOf(Way way);
  // `done` gets the reply or an error, never before this returns control to the event loop unless
  // the bus is not connected at all.
  void Call(QDBusConnection& bus, const QDBusMessage& call, std::function<void(const QDBusMessage&)> done);
  void ShowOnLauncher(const QVariantMap& properties);
  void Notify(RunResult result, const QString& cause);
  void SendNotice(RunResult result, const QString& summary, const QString& body);

  DesktopBuses m_buses;
  LogLine m_log;
  bool m_sandboxed;
  bool m_running = false;
  unsigned m_run = 0;  // counts runs, so that a late answer is known for an earlier run's
  QString m_port;
  double m_shownProgress = -1;
  bool m_urgent = false;  // a failed run's mark on the task bar, until the window is used again
  std::optional<Hold> m_hold;
  uint m_notification = 0;  // the server's id of the last notice
};

}  // namespace qr
