#pragma once
// The main window under test: offscreen, its dialogs and boxes answered by the test, its worker on
// a scripted serial port (or a real one, for runs against the simulated meter), in a folder of its
// own with a small flash layout.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/desktop_session.h"
#include "app/dialogs.h"
#include "app/main_dlg.h"
#include "support/recording_window.h"
#include "support/scripted_port.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

namespace qr::test {

// Answers the window's dialogs from a script and records every box.
class ScriptedDialogs : public IDialogs {
 public:
  void ShowBox(QWidget*, const QString& text, const QString& caption, BoxIcon icon) override {
    boxes.push_back({text.toStdString(), caption.toStdString(), icon});
    if (onBox) onBox(boxes.back());
  }
  QStringList OpenFiles(QWidget*, const QString& filter, const QString& folder) override {
    filters.push_back(filter);
    folders.push_back(folder);
    if (onOpen) onOpen();
    return Next(openAnswers);
  }
  QString SaveFile(QWidget*, const QString& defaultName, const QString& filter) override {
    defaultNames.push_back(defaultName);
    filters.push_back(filter);
    QStringList answer = Next(saveAnswers);
    return answer.isEmpty() ? QString() : answer.front();
  }

  bool Ask(QWidget*, const QString& text, const QString& caption) override {
    questions.push_back({text.toStdString(), caption.toStdString(), BoxIcon::Warning});
    if (answers.empty()) return false;
    bool a = answers.front();
    answers.pop_front();
    return a;
  }

  std::deque<QStringList> openAnswers;  // an empty list is a cancel
  std::deque<bool> answers;             // to questions; none left: No
  std::vector<Box> questions;
  std::deque<QStringList> saveAnswers;
  std::vector<Box> boxes;
  std::vector<QString> filters;
  std::vector<QString> folders;  // where the firmware dialog opened
  std::vector<QString> defaultNames;
  std::function<void(const Box&)> onBox;
  std::function<void()> onOpen;  // as the firmware dialog opens

 private:
  static QStringList Next(std::deque<QStringList>& answers) {
    if (answers.empty()) return {};
    QStringList a = answers.front();
    answers.pop_front();
    return a;
  }
};

// Serves the window's events until `reached` holds or `limit` passes.
inline bool ServeUntil(const std::function<bool()>& reached, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  QElapsedTimer timer;
  timer.start();
  while (!reached()) {
    if (timer.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QTest::qWait(1);
  }
  return true;
}

class WindowTest : public testing::Test {
 protected:
  WindowTest() {
    app.g_strAppDir = dir.Path();
    app.m_folders = ProgramFolders::InOneFolder(dir.File("Lib"));
    dir.Write("Lib/FlashAddrAssign.h", kSmallLayout);
  }
  ~WindowTest() override { dlg.reset(); }

  // The window with its worker on a scripted port that records what it is asked.
  void OpenWindow() {
    auto port = std::make_unique<ScriptedPort>(ScriptedPort::Line::Instant, [this](const std::string& event) {
      std::lock_guard lock(portMutex);
      portEvents.push_back(event);
    });
    scripted = port.get();
    OpenWindowOn(std::move(port));
  }
  void OpenWindowOn(std::unique_ptr<ISerialPort> port) {
    dlg = std::make_unique<CMainDlg>(app, *useDialogs, std::move(port));
    KeepOffTheDesktop();
    dlg->show();
    // The first port request has been answered once the lamp report is in.
    ASSERT_TRUE(ServeUntil([&] { return dlg->PortReports() >= 1; }));
  }

  // The window's runs ask no desktop service, so that its log is the same on every machine; the
  // desktop's tests give it theirs.
  void KeepOffTheDesktop() { dlg->UseDesktopSession(nullptr); }

  template <typename T>
  T* Control(int id) const {
    return dlg->findChild<T*>(QString::number(id));
  }
  QPushButton* Button(int id) const { return Control<QPushButton>(id); }
  QComboBox* Combo(int id) const { return Control<QComboBox>(id); }
  std::vector<std::string> ListLines(int id) const {
    std::vector<std::string> lines;
    auto* list = Control<QListWidget>(id);
    for (int i = 0; i < list->count(); ++i) lines.push_back(list->item(i)->text().toStdString());
    return lines;
  }
  std::vector<std::string> Log() const { return ListLines(IDC_LOG); }
  void Click(int id) { QTest::mouseClick(Button(id), Qt::LeftButton); }

  // Update (or the command box's run) was refused with one "Warning" box saying `text`, and no run
  // is under way.
  void ExpectRefusedWith(const std::string& text) {
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].caption, "Warning");
    EXPECT_EQ(dialogs.boxes[0].text, text);
    EXPECT_EQ(Button(IDC_UPDATE)->text(), "&Update");
    EXPECT_EQ(app.g_bUpdating, 0u);
  }

  std::vector<std::string> PortEvents() {
    std::lock_guard lock(portMutex);
    return portEvents;
  }
  size_t PortOpens() {
    size_t n = 0;
    for (const std::string& e : PortEvents()) n += e.rfind("open ", 0) == 0;
    return n;
  }
  std::string LastOpen() {
    std::string last;
    for (const std::string& e : PortEvents())
      if (e.rfind("open ", 0) == 0) last = e;
    return last;
  }

  TempDir dir;
  SharedState app;
  ScriptedDialogs dialogs;
  IDialogs* useDialogs = &dialogs;
  ScriptedPort* scripted = nullptr;
  std::mutex portMutex;
  std::vector<std::string> portEvents;
  std::unique_ptr<CMainDlg> dlg;
};

}  // namespace qr::test
