// The desktop's part in the window's runs, against services of the test's own on a private bus
// (a dbus-daemon it starts): logind's inhibitor held from Update until the run ends by any path,
// the portal inside a sandbox, the screensaver when logind is absent, a log line when nothing holds
// sleep off, the notification of a run's end while the window is not active, and the progress on
// the task bar.

#include <sys/socket.h>
#include <unistd.h>

#include <QDialog>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QVariantMap>
#include <QWidget>
#include <cerrno>

#include "app/desktop_session.h"
#include "app/meter_window.h"
#include "platform/messages.h"
#include "support/private_bus.h"
#include "support/run_command.h"
#include "worker/protocol.h"

namespace qr::test {
namespace {

using namespace std::chrono_literals;

// A bus of the test's own (the session bus's rules, without its services): nothing on it but what
// the test registers, nothing activated.
class PrivateBus {
 public:
  PrivateBus() : m_address(QString::fromStdString(m_daemon.Address())) {}
  ~PrivateBus() {
    for (const QString& name : m_names) QDBusConnection::disconnectFromBus(name);
  }

  bool Running() const { return !m_address.isEmpty(); }
  // A connection of its own to the bus, as another program has.
  QDBusConnection Connect() {
    static int connections = 0;
    m_names << QStringLiteral("qr-test-%1").arg(++connections);
    return QDBusConnection::connectToBus(m_address, m_names.back());
  }

 private:
  PrivateBusDaemon m_daemon;
  QString m_address;
  QStringList m_names;
};

// logind's manager: each inhibitor is one end of a socket pair, whose other end the test keeps,
// so it sees when every copy of the handed-out end is closed. `answerLater`: the reply waits for
// AnswerNow.
class FakeLogin : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
 public:
  ~FakeLogin() override {
    for (int fd : m_kept) close(fd);
  }
  size_t Inhibitors() const { return m_kept.size(); }
  // Some copy of the `index`th inhibitor is still open.
  bool Held(size_t index = 0) const {
    char byte;
    return recv(m_kept.at(index), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }
  void AnswerNow() {
    for (const QDBusMessage& call : std::exchange(m_waiting, {}))
      m_answering.send(call.createReply(QVariant::fromValue(Hand())));
  }

  std::vector<QStringList> calls;
  bool answerLater = false;
  bool refuseLid = false;  // as rules that do not let the user's programs keep the lid from acting

 public slots:
  QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode) {
    calls.push_back({what, who, why, mode});
    if (refuseLid && what.contains("handle-lid-switch")) {
      sendErrorReply(QDBusError::AccessDenied, "Permission denied");
      return {};
    }
    if (!answerLater) return Hand();
    setDelayedReply(true);
    m_waiting.push_back(message());
    m_answering = connection();
    return {};
  }

 private:
  QDBusUnixFileDescriptor Hand() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
    m_kept.push_back(pair[0]);
    QDBusUnixFileDescriptor handed(pair[1]);  // a copy
    close(pair[1]);
    return handed;
  }

  std::vector<int> m_kept;
  std::vector<QDBusMessage> m_waiting;
  QDBusConnection m_answering{QString()};
};

class FakeScreenSaver : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
 public:
  std::vector<uint> given;
  std::vector<uint> released;

 public slots:
  uint Inhibit(const QString&, const QString&) {
    given.push_back(static_cast<uint>(given.size()) + 41);
    return given.back();
  }
  void UnInhibit(uint cookie) { released.push_back(cookie); }
};

// The portal's Inhibit: a request object whose Close lets go.
class FakePortalRequest : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Request")
 public:
  bool closed = false;
 public slots:
  void Close() { closed = true; }
};

class FakePortal : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Inhibit")
 public:
  static constexpr char kRequestPath[] = "/org/freedesktop/portal/desktop/request/1_1/qr1";
  std::vector<uint> flags;
  FakePortalRequest request;

 public slots:
  QDBusObjectPath Inhibit(const QString&, uint what, const QVariantMap&) {
    flags.push_back(what);
    connection().registerObject(QString::fromLatin1(kRequestPath), &request, QDBusConnection::ExportAllSlots);
    return QDBusObjectPath(QString::fromLatin1(kRequestPath));
  }
};

struct Notification {
  uint replaces;
  QString app;
  QString summary;
  QString body;
  QVariantMap hints;
};

class FakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  std::vector<Notification> shown;
  QStringList capabilities;

 public slots:
  QStringList GetCapabilities() { return capabilities; }
  uint Notify(const QString& app, uint replaces, const QString&, const QString& summary, const QString& body,
              const QStringList&, const QVariantMap& hints, int) {
    shown.push_back({replaces, app, summary, body, hints});
    return static_cast<uint>(shown.size()) + 100;
  }
};

// What the task bar hears of the launcher entry.
class LauncherListener : public QObject {
  Q_OBJECT
 public:
  std::vector<std::pair<QString, QVariantMap>> updates;
  // The last value of `key` sent so far.
  QVariant Last(const QString& key) const {
    for (auto u = updates.rbegin(); u != updates.rend(); ++u)
      if (u->second.contains(key)) return u->second.value(key);
    return {};
  }
  bool Ended() const { return !updates.empty() && updates.back().second.value("progress-visible") == false; }

 public slots:
  void Update(const QString& uri, const QVariantMap& properties) { updates.emplace_back(uri, properties); }
};

// The services of a desktop, on a private bus: only those a test offers answer.
class FakeDesktop {
 public:
  FakeDesktop() {
    if (!bus.Running()) return;
    m_services = bus.Connect();
    m_services.connect(QString(), QString(), "com.canonical.Unity.LauncherEntry", "Update", &launcher,
                       SLOT(Update(QString, QVariantMap)));
  }
  bool Up() const { return m_services.isConnected(); }

  void Offer(QObject& service, const char* name, const char* path) {
    ASSERT_TRUE(m_services.registerObject(path, &service, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(m_services.registerService(name));
  }
  void OfferLogin() { Offer(login, "org.freedesktop.login1", "/org/freedesktop/login1"); }
  void OfferScreenSaver() { Offer(screenSaver, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"); }
  void OfferPortal() { Offer(portal, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop"); }
  void OfferNotifications() {
    Offer(notifications, "org.freedesktop.Notifications", "/org/freedesktop/Notifications");
  }
  void OfferAll() {
    OfferLogin();
    OfferScreenSaver();
    OfferNotifications();
  }

  // The program's own connection, for the system bus and the user's alike.
  DesktopBuses Buses() {
    const QDBusConnection client = bus.Connect();
    return {client, client};
  }

  PrivateBus bus;
  FakeLogin login;
  FakeScreenSaver screenSaver;
  FakePortal portal;
  FakeNotifications notifications;
  LauncherListener launcher;

 private:
  QDBusConnection m_services{QString()};
};

// A window under test, its desktop on the private bus.
template <class Window>
class WithDesktop : public Window {
 public:
  void SetUp() override {
    Window::SetUp();
    ASSERT_TRUE(desktop.Up()) << "dbus-daemon did not start (scripts/deps.sh installs it)";
  }
  // The window's session goes before the services and the bus it uses.
  ~WithDesktop() override {
    if (this->dlg) this->dlg->UseDesktopSession(nullptr);
    other.reset();
  }

  void GiveTheWindowItsDesktop(DesktopBuses buses) {
    this->dlg->UseDesktopSession(std::make_unique<DesktopSession>(
        std::move(buses), [d = this->dlg.get()](const std::string& line) { d->AddLogLine(line); }, false));
  }
  void ChooseFont() {
    this->dialogs.openAnswers.push_back(
        {QString::fromStdString(this->dir.Write("font.bin", SectionFile(Pattern(100, 5), 'F')))});
    this->Click(IDC_CHOOSE);
  }
  // Another window comes to the front.
  void LookAway() {
    other = std::make_unique<QWidget>();
    other->show();
    other->activateWindow();
    ASSERT_TRUE(ServeUntil([&] { return !this->dlg->isActiveWindow(); }, 2s));
  }
  void LookBack() {
    this->dlg->activateWindow();
    ASSERT_TRUE(ServeUntil([&] { return this->dlg->isActiveWindow(); }, 2s));
  }

  FakeDesktop desktop;
  FakeLogin& login = desktop.login;
  FakeNotifications& notifications = desktop.notifications;
  LauncherListener& launcher = desktop.launcher;
  std::unique_ptr<QWidget> other;
};

// The window with its worker on the scripted port.
class DesktopTest : public WithDesktop<WindowTest> {
 public:
  // A run under way.
  void StartRun(const std::string& settings = {}) {
    if (!settings.empty()) dir.Write("Lib/QR7430.ini", settings);
    OpenWindow();
    GiveTheWindowItsDesktop(desktop.Buses());
    ChooseFont();
    Click(IDC_UPDATE);
    ASSERT_EQ(Button(IDC_UPDATE)->text(), "&Cancel");
  }

  // The ways a run ends: a worker's status, posted as the worker posts it.
  void Post(uintptr_t code, uintptr_t value, const std::string& text = {}) {
    dlg->WorkerWindow().PostMessage(WM_WORKER_STATUS, code, value, text);
  }
  void ClickUpdate() { Click(IDC_UPDATE); }
  void ClickExit() { Click(IDC_EXIT); }
  void CloseConfirmed() {
    dialogs.answers = {true};
    dlg->close();
  }
  void DestroyWindow() { dlg.reset(); }

  // The run's cause as the log shows it, its pieces joined.
  std::string LoggedCause() {
    const std::vector<std::string> log = Log();
    auto piece = std::find_if(log.rbegin(), log.rend(), [](const std::string& l) { return l.starts_with("Cause: "); });
    std::string cause;
    if (piece == log.rend()) return cause;
    for (auto p = piece.base() - 1; p != log.end(); ++p) cause += *p;
    return cause;
  }
  // The log list cuts long lines into pieces: the whole log, read together.
  std::string LogText() {
    std::string text;
    for (const std::string& piece : Log()) text += piece;
    return text;
  }
  size_t LogCount(const std::string& line) {
    const std::string text = LogText();
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    return count;
  }

};

// Each way a run ends in the window.
struct RunEnding {
  const char* name;
  std::function<void(DesktopTest&)> end;
  const char* settings = "";
};

void PrintTo(const RunEnding& ending, std::ostream* out) { *out << ending.name; }

class InhibitorInWindow : public DesktopTest, public testing::WithParamInterface<RunEnding> {};

TEST_P(InhibitorInWindow, IsHeldFromUpdateUntilTheRunEnds) {
  desktop.OfferAll();
  StartRun(GetParam().settings);
  ASSERT_TRUE(ServeUntil([&] { return login.Inhibitors() == 1; }, 5s));
  EXPECT_EQ(login.calls[0],
            (QStringList{"sleep:idle:handle-lid-switch", "QR7430 Meter Updater", login.calls[0][2], "block"}));
  ServeUntil([] { return false; }, 100ms);
  EXPECT_TRUE(login.Held()) << "let go while the run was under way";

  GetParam().end(*this);
  EXPECT_TRUE(ServeUntil([&] { return !login.Held(); }, 5s)) << "still held after the run";
  EXPECT_EQ(login.Inhibitors(), 1u);
  EXPECT_TRUE(desktop.screenSaver.given.empty());
  if (dlg) {
    EXPECT_EQ(LogCount(DesktopSession::kNoInhibitorLine), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, InhibitorInWindow,
    testing::Values(
        RunEnding{"Done", [](DesktopTest& t) { t.Post(STATUS_DONE, 0); }},
        RunEnding{"Cancel", [](DesktopTest& t) { t.ClickUpdate(); }},
        RunEnding{"LostLine", [](DesktopTest& t) { t.Post(STATUS_PORT, 0); }},
        // The meter asked for loader 1 and fell silent: the silence rule ends the run after 4 s.
        RunEnding{"SilenceRule", [](DesktopTest& t) { t.Post(STATUS_TEXT, 0, "1.Loading loader 1..."); },
                  "[UPDATE]\nsilence=4\n"},
        RunEnding{"Exit", [](DesktopTest& t) { t.ClickExit(); }},
        RunEnding{"CloseConfirmed", [](DesktopTest& t) { t.CloseConfirmed(); }},
        RunEnding{"WindowDestroyed", [](DesktopTest& t) { t.DestroyWindow(); }}),
    [](const testing::TestParamInfo<RunEnding>& info) { return std::string(info.param.name); });

// The run's end, told while the window is not active: the result, the cause of a failure as the
// log gives it, the port; the task bar's progress cleared, urgent only after a failure.
struct EndNotice {
  const char* name;
  std::function<void(DesktopTest&)> end;
  const char* summary;
  bool failed;
  const char* settings = "";
};

void PrintTo(const EndNotice& notice, std::ostream* out) { *out << notice.name; }

class NoticedEnd : public DesktopTest, public testing::WithParamInterface<EndNotice> {};

TEST_P(NoticedEnd, IsNotifiedWithTheResultAndThePortWhenTheWindowIsNotActive) {
  desktop.OfferAll();
  StartRun(GetParam().settings);
  LookAway();
  GetParam().end(*this);
  ASSERT_TRUE(ServeUntil([&] { return notifications.shown.size() == 1 && launcher.Ended(); }, 5s));
  const Notification& n = notifications.shown[0];
  EXPECT_EQ(n.app, "QR7430 Meter Updater");
  EXPECT_EQ(n.summary, GetParam().summary);
  const QString port = "Port: com1 (scripted1)";
  if (GetParam().failed) {
    // The cause whole, as the log row's note holds it.
    ASSERT_FALSE(dlg->Notes().empty());
    EXPECT_TRUE(LoggedCause().starts_with("Cause: ")) << LoggedCause();
    EXPECT_EQ(n.body, QString::fromStdString(dlg->Notes().back()) + "\n" + port);
    EXPECT_TRUE(n.body.startsWith("Cause: ")) << n.body.toStdString();
  } else {
    EXPECT_EQ(n.body, port);
  }
  EXPECT_EQ(n.hints.value("desktop-entry").toString(), "qr7430-updater");
  EXPECT_EQ(n.hints.value("urgency").value<uchar>(), GetParam().failed ? 2 : 1);
  EXPECT_EQ(launcher.updates.back().first, "application://qr7430-updater.desktop");
  EXPECT_EQ(launcher.Last("urgent").toBool(), GetParam().failed);
  EXPECT_EQ(launcher.Last("progress-visible").toBool(), false);
}

INSTANTIATE_TEST_SUITE_P(
    Results, NoticedEnd,
    testing::Values(
        EndNotice{"Finished", [](DesktopTest& t) { t.Post(STATUS_DONE, 0); }, "Update finished", false},
        EndNotice{"Stopped", [](DesktopTest& t) { t.ClickUpdate(); }, "Stopped", false},
        EndNotice{"LineLost", [](DesktopTest& t) { t.Post(STATUS_PORT, 0); }, "Update failed", true},
        EndNotice{"SilentMeter",
                  [](DesktopTest& t) { t.Post(STATUS_TEXT, 0, "1.Loading loader 1..."); }, "Update failed",
                  true, "[UPDATE]\nsilence=4\n"}),
    [](const testing::TestParamInfo<EndNotice>& info) { return std::string(info.param.name); });

TEST_F(DesktopTest, AnEndSeenInTheWindowIsNotNotifiedAndLeavesNoUrgentMark) {
  desktop.OfferAll();
  StartRun();
  ASSERT_TRUE(ServeUntil([&] { return login.Inhibitors() == 1; }, 5s));
  LookBack();
  Post(STATUS_PORT, 0);
  ASSERT_TRUE(ServeUntil([&] { return launcher.Ended(); }, 5s));
  // The notification would have come before the task bar's last word.
  EXPECT_TRUE(notifications.shown.empty());
  EXPECT_EQ(launcher.Last("urgent").toBool(), false);
  EXPECT_TRUE(ServeUntil([&] { return !login.Held(); }, 5s));
}

TEST_F(DesktopTest, TheNextRunsNoticeTakesThePlaceOfTheLastOne) {
  desktop.OfferAll();
  StartRun();
  LookAway();
  ClickUpdate();
  ASSERT_TRUE(ServeUntil([&] { return notifications.shown.size() == 1; }, 5s));
  ServeUntil([] { return false; }, 300ms);  // its id comes back
  ClickUpdate();
  ASSERT_EQ(Button(IDC_UPDATE)->text(), "&Cancel");
  Post(STATUS_DONE, 0);
  ASSERT_TRUE(ServeUntil([&] { return notifications.shown.size() == 2; }, 5s));
  EXPECT_EQ(notifications.shown[0].replaces, 0u);
  EXPECT_EQ(notifications.shown[1].replaces, 101u);
  EXPECT_EQ(notifications.shown[1].summary, "Update finished");
}

TEST_F(DesktopTest, TheTaskBarFollowsTheProgressBarAndAFailureIsUrgentUntilTheWindowIsUsedAgain) {
  desktop.OfferAll();
  StartRun();
  ASSERT_TRUE(ServeUntil([&] { return launcher.Last("progress-visible").toBool(); }, 5s));
  EXPECT_EQ(launcher.Last("progress").toDouble(), 0.0);
  for (uintptr_t percent : {12, 40}) {
    Post(STATUS_PROGRESS, percent);
    ASSERT_TRUE(ServeUntil([&] { return launcher.Last("progress").toDouble() == percent / 100.0; }, 5s)) << percent;
  }
  for (const auto& [uri, properties] : launcher.updates) EXPECT_EQ(uri, "application://qr7430-updater.desktop");
  LookAway();
  Post(STATUS_PORT, 0);
  ASSERT_TRUE(ServeUntil([&] { return launcher.Ended(); }, 5s));
  EXPECT_EQ(launcher.Last("progress").toDouble(), 0.0);
  EXPECT_EQ(launcher.Last("urgent").toBool(), true);
  // Progress outside a run (a save, a load) is not the task bar's.
  const size_t updates = launcher.updates.size();
  Post(STATUS_PROGRESS, 70);
  LookBack();
  ASSERT_TRUE(ServeUntil([&] { return launcher.Last("urgent").toBool() == false; }, 5s));
  EXPECT_EQ(launcher.updates.size(), updates + 1);
}

TEST_F(DesktopTest, WithoutLogindTheScreensaverIsAskedAndLetGoAtTheEnd) {
  desktop.OfferScreenSaver();
  StartRun();
  ASSERT_TRUE(ServeUntil([&] { return desktop.screenSaver.given.size() == 1; }, 5s));
  ClickUpdate();
  ASSERT_TRUE(ServeUntil([&] { return desktop.screenSaver.released.size() == 1; }, 5s));
  EXPECT_EQ(desktop.screenSaver.released, desktop.screenSaver.given);
  EXPECT_EQ(LogCount(DesktopSession::kNoInhibitorLine), 0u);
}

// Nothing answers, on a bus or without one: the run goes on, and the log says so once a run.
TEST_F(DesktopTest, WhenNoServiceHoldsSleepOffTheLogSaysSoOnceARun) {
  StartRun();
  ASSERT_TRUE(ServeUntil([&] { return LogCount(DesktopSession::kNoInhibitorLine) == 1; }, 5s));
  ServeUntil([] { return false; }, 200ms);
  EXPECT_EQ(LogCount(DesktopSession::kNoInhibitorLine), 1u);
  EXPECT_EQ(Button(IDC_UPDATE)->text(), "&Cancel");
  ClickUpdate();
  ClickUpdate();
  ASSERT_EQ(Button(IDC_UPDATE)->text(), "&Cancel");
  ASSERT_TRUE(ServeUntil([&] { return LogCount(DesktopSession::kNoInhibitorLine) == 2; }, 5s));
}

// The failure's own box takes the focus as the run ends: the technician has not seen the window
// yet, so the urgent mark stays until the box is closed.
TEST_F(DesktopTest, AFailuresUrgentMarkStaysWhileABoxHasTheFocusAndGoesOnceItIsClosed) {
  desktop.OfferAll();
  StartRun();
  ASSERT_TRUE(ServeUntil([&] { return launcher.Last("progress-visible").toBool(); }, 5s));
  LookAway();
  Post(STATUS_PORT, 0);
  ASSERT_TRUE(ServeUntil([&] { return launcher.Ended(); }, 5s));
  ASSERT_EQ(launcher.Last("urgent").toBool(), true);
  QDialog box(dlg.get());
  box.setModal(true);
  box.show();
  box.activateWindow();
  ASSERT_TRUE(ServeUntil([&] { return box.isActiveWindow(); }, 2s));
  ServeUntil([] { return false; }, 200ms);
  EXPECT_EQ(launcher.Last("urgent").toBool(), true) << "cleared by the box's own focus";
  box.close();
  LookBack();
  ASSERT_TRUE(ServeUntil([&] { return launcher.Last("urgent").toBool() == false; }, 5s));
}

TEST_F(DesktopTest, WithoutAnyBusTheRunStartsAtOnceAndTheLogSaysSo) {
  OpenWindow();
  GiveTheWindowItsDesktop({QDBusConnection(QStringLiteral("qr-no-bus")), QDBusConnection(QStringLiteral("qr-no-bus"))});
  ChooseFont();
  Click(IDC_UPDATE);
  EXPECT_EQ(Button(IDC_UPDATE)->text(), "&Cancel");
  EXPECT_TRUE(LogText().ends_with(std::string("Ready to update program......") + DesktopSession::kNoInhibitorLine))
      << LogText();
  LookAway();
  ClickUpdate();
  EXPECT_EQ(Log().back(), "Stop updating!!!");
}

// The session alone.
class SessionTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop.Up()) << "dbus-daemon did not start (scripts/deps.sh installs it)";
  }
  std::unique_ptr<DesktopSession> Session(bool sandboxed) {
    return std::make_unique<DesktopSession>(
        desktop.Buses(), [this](const std::string& line) { logged.push_back(line); }, sandboxed);
  }

  FakeDesktop desktop;
  std::vector<std::string> logged;
};

// A server that reads markup in the body shows a path's '<' and '&' as they are.
TEST_F(SessionTest, ANoticeBodyIsEscapedOnlyForAServerThatReadsMarkup) {
  desktop.OfferNotifications();
  auto session = Session(false);
  for (const bool markup : {false, true}) {
    desktop.notifications.capabilities = markup ? QStringList{"body", "body-markup"} : QStringList{"body"};
    session->RunStarted("com1 (/dev/serial/by-id/usb-A&B_<1>)");
    session->RunEnded(DesktopSession::RunResult::Failed, "Cause: the loader <Pgm_4M.bin> is missing.", false);
    ASSERT_TRUE(ServeUntil([&] { return desktop.notifications.shown.size() == (markup ? 2u : 1u); }, 5s));
    EXPECT_EQ(desktop.notifications.shown.back().body,
              markup ? "Cause: the loader &lt;Pgm_4M.bin&gt; is missing.\nPort: com1 (/dev/serial/by-id/usb-A&amp;B_&lt;1&gt;)"
                     : "Cause: the loader <Pgm_4M.bin> is missing.\nPort: com1 (/dev/serial/by-id/usb-A&B_<1>)");
  }
}

TEST_F(SessionTest, InASandboxThePortalIsAskedAndItsRequestClosedAtTheEnd) {
  desktop.OfferLogin();
  desktop.OfferPortal();
  auto session = Session(true);
  session->RunStarted("com2 (/dev/ttyUSB1)");
  ASSERT_TRUE(ServeUntil([&] { return desktop.portal.flags.size() == 1; }, 5s));
  EXPECT_EQ(desktop.portal.flags[0], 4u | 8u);  // suspend and idle
  ServeUntil([] { return false; }, 50ms);
  session->RunEnded(DesktopSession::RunResult::Finished, {}, true);
  ASSERT_TRUE(ServeUntil([&] { return desktop.portal.request.closed; }, 5s));
  EXPECT_TRUE(desktop.login.calls.empty());
  EXPECT_TRUE(logged.empty());
}

TEST_F(SessionTest, ALogindThatRefusesTheLidIsAskedForSleepAndIdleAlone) {
  desktop.OfferLogin();
  desktop.OfferScreenSaver();
  desktop.login.refuseLid = true;
  auto session = Session(false);
  session->RunStarted("com1 (/dev/ttyUSB0)");
  ASSERT_TRUE(ServeUntil([&] { return desktop.login.Inhibitors() == 1; }, 5s));
  ASSERT_EQ(desktop.login.calls.size(), 2u);
  EXPECT_EQ(desktop.login.calls[0][0], "sleep:idle:handle-lid-switch");
  EXPECT_EQ(desktop.login.calls[1][0], "sleep:idle");
  EXPECT_TRUE(desktop.login.Held());
  session->RunEnded(DesktopSession::RunResult::Finished, {}, true);
  EXPECT_TRUE(ServeUntil([&] { return !desktop.login.Held(); }, 5s));
  EXPECT_TRUE(desktop.screenSaver.given.empty());
  EXPECT_TRUE(logged.empty());
}

TEST_F(SessionTest, AnInhibitorThatComesAfterTheRunEndedIsLetGoAtOnce) {
  desktop.OfferLogin();
  desktop.login.answerLater = true;
  auto session = Session(false);
  session->RunStarted("com1 (/dev/ttyUSB0)");
  ASSERT_TRUE(ServeUntil([&] { return desktop.login.calls.size() == 1; }, 5s));
  session->RunEnded(DesktopSession::RunResult::Stopped, {}, true);
  desktop.login.AnswerNow();
  ASSERT_EQ(desktop.login.Inhibitors(), 1u);
  EXPECT_TRUE(ServeUntil([&] { return !desktop.login.Held(); }, 5s));
  EXPECT_TRUE(logged.empty());
}

TEST_F(SessionTest, AServiceThatNeverAnswersDoesNotHoldTheWindowUp) {
  desktop.OfferLogin();
  desktop.login.answerLater = true;
  auto session = Session(false);
  QElapsedTimer timer;
  timer.start();
  session->RunStarted("com1 (/dev/ttyUSB0)");
  EXPECT_LT(timer.elapsed(), 2000) << "the call waited for logind's 3 s";
  // logind is taken as absent after its time; the screensaver is not there either.
  ASSERT_TRUE(ServeUntil([&] { return !logged.empty(); }, 10s));
  EXPECT_EQ(logged, std::vector<std::string>{DesktopSession::kNoInhibitorLine});
}

using DesktopWithMeter = WithDesktop<MeterWindowTest>;

TEST_F(DesktopWithMeter, AWholeRunHoldsSleepOffToItsEndShowsItsProgressAndIsNotified) {
  desktop.OfferAll();
  StartMeter();
  OpenWindowOn(nullptr);
  GiveTheWindowItsDesktop(desktop.Buses());
  dialogs.openAnswers.push_back({QString::fromStdString(files[0]), QString::fromStdString(files[1])});
  Click(IDC_CHOOSE);
  Click(IDC_UPDATE);
  LookAway();
  ASSERT_TRUE(ServeUntil([&] { return Logged("3.Loading update data...."); }, 30s));
  EXPECT_TRUE(login.Held());
  ASSERT_TRUE(ServeUntil([&] { return Button(IDC_UPDATE)->text() == "&Update"; }, 60s));
  ExpectTheMeterGotTheImage();
  EXPECT_EQ(Log().back(), "5.Update finished!!!");
  EXPECT_TRUE(ServeUntil([&] { return !login.Held() && launcher.Ended() && notifications.shown.size() == 1; }, 5s));
  ASSERT_EQ(notifications.shown.size(), 1u);
  EXPECT_EQ(notifications.shown[0].summary, "Update finished");
  EXPECT_EQ(notifications.shown[0].body, QString::fromStdString("Port: com1 (" + sim->DevicePath() + ")"));
  // The task bar rose with the bar to the whole, and its progress was put away at the end.
  std::vector<double> progress;
  for (const auto& [uri, properties] : launcher.updates)
    if (properties.value("progress-visible").toBool()) progress.push_back(properties.value("progress").toDouble());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << testing::PrintToString(progress);
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.back(), 1.0);
  EXPECT_EQ(launcher.Last("urgent").toBool(), false);
}

}  // namespace
}  // namespace qr::test

#include "desktop_session_test.moc"
