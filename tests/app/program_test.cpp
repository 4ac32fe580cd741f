// qr7430-updater as a program: what it answers before it opens a window, and the About box.

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QLabel>

#include "app/about_dlg.h"
#include "platform/version_info.h"
#include "support/run_command.h"

namespace qr::test {
namespace {

TEST(UpdaterProgram, AnswersVersionAndHelpWithoutADisplay) {
  const CommandResult version =
      RunCommand({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM", QR7430_UPDATER, "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "qr7430-updater V2.010 Build 01000001\n");
  const CommandResult help = RunCommand({"env", "-u", "DISPLAY", QR7430_UPDATER, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: qr7430-updater [--lib DIR] [--folders] [--trace FILE] [FILE...]"), std::string::npos) << help.out;
}

TEST(UpdaterProgram, SaysSoWhenThereIsNoDisplayAndRefusesUnknownOptions) {
  const CommandResult noDisplay =
      RunCommand({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM", QR7430_UPDATER});
  EXPECT_EQ(noDisplay.status, 1);
  EXPECT_NE(noDisplay.err.find("no display"), std::string::npos) << noDisplay.err;
  const CommandResult unknown = RunCommand({"env", "QT_QPA_PLATFORM=offscreen", QR7430_UPDATER, "--port", "1"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("unknown option \"--port\""), std::string::npos) << unknown.err;
}

// This test program carries no version record: the label keeps its text and one blank.
TEST(AboutBox, AppendsTheVersionToItsLabel) {
  CAboutDlg about;
  EXPECT_EQ(about.windowTitle(), "关于 Morvane");
  EXPECT_EQ(about.VersionLabelText().toStdString(), "Velkor7430D刷机工具 " + GetVersionString());
  EXPECT_EQ(GetVersionString(), "");
  EXPECT_EQ(about.findChild<QLabel*>("1030")->text(), about.VersionLabelText());
}

// Chinese text breaks between any two characters: the product name must fit its label on one line,
// so that only the version wraps below it; the label keeps the dialog's font, and overlaps neither
// the icon nor the OK button.
TEST(AboutBox, TheProductNameFitsItsLabelOnOneLineInTheDialogsFont) {
  CAboutDlg about;
  QLabel* label = about.findChild<QLabel*>("1030");
  ASSERT_TRUE(label);
  EXPECT_EQ(label->font().pointSizeF(), about.font().pointSizeF());
  EXPECT_EQ(about.font().pointSizeF(), 9);
  EXPECT_LE(QFontMetrics(label->font()).horizontalAdvance(QStringLiteral("Velkor7430D刷机工具")), label->width());
  const QWidget* ok = about.findChild<QWidget*>("1");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(label->geometry().intersects(ok->geometry()));
  for (const QLabel* other : about.findChildren<QLabel*>()) {
    if (other != label && !other->pixmap().isNull()) {
      EXPECT_FALSE(label->geometry().intersects(other->geometry()));
    }
  }
  // The whole text with a version as a build gives it fits the label's height.
  label->setText(QStringLiteral("Velkor7430D刷机工具 V2.010 Build 01000001"));
  EXPECT_LE(label->heightForWidth(label->width()), label->height());
  EXPECT_LE(label->geometry().right(), about.width());
}

}  // namespace
}  // namespace qr::test
