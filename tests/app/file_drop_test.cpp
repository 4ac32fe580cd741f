// Firmware files dropped on the window: chosen as the firmware dialog chooses them, refused when
// the dialog would be, and nothing but local files taken.

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QTimer>
#include <QUrl>

#include "app/window_fixture.h"
#include "platform/profile.h"

namespace qr::test {
namespace {

std::string Section(size_t payload, char tag) { return SectionFile(Pattern(payload, 5), tag); }

class FileDropTest : public WindowTest {
 protected:
  // What the desktop does with a drag over the window and a drop: the drag is offered first, then
  // dropped. Returns whether the window took the drag.
  // `offered`: what the source lets the drop do with its files.
  bool Drop(const QList<QUrl>& urls, Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction) {
    QMimeData data;
    data.setUrls(urls);
    const QPoint at(5, 5);
    QDragEnterEvent enter(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(dlg.get(), &enter);
    QDropEvent drop(QPointF(at), offered, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(dlg.get(), &drop);
    EXPECT_EQ(drop.isAccepted(), enter.isAccepted());
    // Taken as a copy only: a move would have the file manager delete the firmware file.
    if (drop.isAccepted()) {
      EXPECT_EQ(drop.dropAction(), Qt::CopyAction);
    }
    return enter.isAccepted();
  }
  std::string FirmwareFolder() {
    return GetPrivateProfileString("UPDATE", "firmwarefolder", "", app.SettingsFile());
  }
  void Settle() { ServeUntil([] { return false; }, std::chrono::milliseconds(100)); }
};

TEST_F(FileDropTest, DroppedLocalFilesAreChosenAndLoadedAndTheDialogOpensWhereTheyWere) {
  OpenWindow();
  EXPECT_TRUE(dlg->acceptDrops());
  const std::string font = dir.Write("drop/font.bin", Section(100, 'F'));
  const std::string logo = dir.Write("drop/logo.bin", Section(60, 'E'));
  EXPECT_TRUE(Drop({QUrl::fromLocalFile(QString::fromStdString(font)), QUrl("https://example.org/code.bin"),
                    QUrl::fromLocalFile(QString::fromStdString(logo))}));
  ASSERT_TRUE(ServeUntil([&] { return dlg->FileChosen(); }));
  EXPECT_EQ(Log(), (std::vector<std::string>{"----Include Files:", font, logo}));
  EXPECT_TRUE(dialogs.boxes.empty());
  EXPECT_TRUE(dialogs.filters.empty()) << "a drop opens no dialog";
  EXPECT_EQ(FirmwareFolder(), dir.File("drop/"));
  // The next dialog opens where the dropped files were, and Update takes them.
  dialogs.openAnswers.push_back({});
  Click(IDC_CHOOSE);
  ASSERT_EQ(dialogs.folders.size(), 1u);
  EXPECT_EQ(dialogs.folders[0].toStdString(), dir.File("drop/"));
  Click(IDC_UPDATE);
  EXPECT_EQ(Button(IDC_UPDATE)->text(), "&Cancel");
}

TEST_F(FileDropTest, ADropWithoutALocalFileOrThatCouldOnlyMoveItIsNotTaken) {
  OpenWindow();
  const std::vector<QList<QUrl>> drops = {
      {QUrl("https://example.org/font.bin")},
      {QUrl("sftp://host/home/tech/font.bin"), QUrl("smb://share/logo.bin")},
      {},
  };
  for (const QList<QUrl>& urls : drops) EXPECT_FALSE(Drop(urls)) << urls.size();
  // A source that offers only to move its file (the file manager would delete it).
  const std::string font = dir.Write("font.bin", Section(100, 'F'));
  EXPECT_FALSE(Drop({QUrl::fromLocalFile(QString::fromStdString(font))}, Qt::MoveAction));
  Settle();
  EXPECT_TRUE(Log().empty());
  EXPECT_FALSE(dlg->FileChosen());
  EXPECT_EQ(FirmwareFolder(), "");
}

TEST_F(FileDropTest, ADropDuringARunIsRefusedAsTheDialogIs) {
  OpenWindow();
  const std::string font = dir.Write("font.bin", Section(100, 'F'));
  dlg->ChooseFirmwarePaths({font});
  Click(IDC_UPDATE);
  ASSERT_EQ(Button(IDC_UPDATE)->text(), "&Cancel");
  const std::vector<std::string> before = Log();
  const std::string other = dir.Write("other/logo.bin", Section(60, 'E'));
  EXPECT_FALSE(Drop({QUrl::fromLocalFile(QString::fromStdString(other))}));
  Settle();
  EXPECT_EQ(Log(), before);
  EXPECT_EQ(FirmwareFolder(), dir.File("")) << "the folder of the file chosen before the run";
  EXPECT_EQ(app.g_bUpdating, 1u);
}

TEST_F(FileDropTest, ADropUnderABoxOfTheWorkerIsRefused) {
  // The port will not open at start: the worker waits for its box meanwhile.
  auto port = std::make_unique<ScriptedPort>();
  port->FailOpen(1);
  const std::string font = dir.Write("font.bin", Section(100, 'F'));
  bool taken = true;
  dialogs.onBox = [&](const Box&) { taken = Drop({QUrl::fromLocalFile(QString::fromStdString(font))}); };
  OpenWindowOn(std::move(port));
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_FALSE(taken);
  Settle();
  EXPECT_TRUE(Log().empty());
  EXPECT_FALSE(dlg->FileChosen());
}

QList<QUrl> Urls(const std::vector<std::string>& files) {
  QList<QUrl> urls;
  for (const std::string& f : files) urls << QUrl::fromLocalFile(QString::fromStdString(f));
  return urls;
}

// Many files that are no firmware, dropped at once: one box names every one of them with its
// reason, not a box for each that names none.
TEST_F(FileDropTest, ManyUnsuitableFilesDroppedAreNamedTogetherInOneBox) {
  OpenWindow();
  std::vector<std::string> files{dir.Write("drop/font.bin", Section(100, 'F'))};
  for (int i = 0; i < 30; ++i) files.push_back(dir.Write("drop/notes" + std::to_string(i) + ".txt", "not firmware"));
  EXPECT_TRUE(Drop(Urls(files)));
  ASSERT_TRUE(ServeUntil([&] { return dlg->FileChosen() && !dialogs.boxes.empty(); }));
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  const std::string& text = dialogs.boxes[0].text;
  EXPECT_EQ(dialogs.boxes[0].caption, "Error");
  EXPECT_EQ(text.rfind("30 of the 31 files chosen were not taken:\n", 0), 0u) << text;
  for (size_t i = 1; i < files.size(); ++i)
    EXPECT_NE(text.find("\n" + files[i] + ": The open file is not the right type!"), std::string::npos) << files[i];
  EXPECT_EQ(text.find(files[0]), std::string::npos);
  // What was refused keeps Update from sending a partial image.
  Click(IDC_UPDATE);
  ASSERT_EQ(dialogs.boxes.size(), 2u);
  EXPECT_NE(dialogs.boxes[1].text.find("did not load cleanly"), std::string::npos) << dialogs.boxes[1].text;
}

// A close during a long load ends it after the file under way, and the window closes.
TEST_F(FileDropTest, ACloseDuringALongLoadEndsItEarly) {
  OpenWindow();
  std::vector<std::string> files;
  for (int i = 0; i < 200; ++i) files.push_back(dir.Write("drop/font" + std::to_string(i) + ".bin", Section(100, 'F')));
  EXPECT_TRUE(Drop(Urls(files)));
  // The close comes as the load's first files are being loaded.
  QTimer::singleShot(0, dlg.get(), [&] {
    QTimer::singleShot(0, dlg.get(), [&] { dlg->close(); });
  });
  ASSERT_TRUE(ServeUntil([&] { return !dlg->isVisible(); }));
  const std::vector<std::string> log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "Loading 200 files; close stops it.");
  EXPECT_EQ(log.back().rfind("Stopped after ", 0), 0u) << log.back();
  EXPECT_LT(log.size(), 100u);
  EXPECT_FALSE(dlg->FileChosen());
}

}  // namespace
}  // namespace qr::test
