// The received text in the window: bytes from the worker's buffer into lines, Clear, Save&Info and
// the command box.

#include <QLineEdit>

#include "app/window_fixture.h"
#include "platform/messages.h"

namespace qr::test {
namespace {

class ReceivedTextWindow : public WindowTest {
 protected:
  // As the worker hands bytes over: into the buffer, then the message.
  void Receive(const std::string& bytes) {
    app.g_comBuffer.Store(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    dlg->PostMessage(WM_RX_TEXT, bytes.size(), 0);
    ASSERT_TRUE(ServeUntil([&] { return app.g_comBuffer.First() == 0; }));
  }
};

TEST_F(ReceivedTextWindow, BytesBecomeLinesAndTheBufferIsHandedBack) {
  OpenWindow();
  Receive("OK\r\n");
  EXPECT_EQ(dlg->ReceivedLines(), (std::vector<std::string>{"OK\r", ""}));
  // Shown with the carriage return visible; the last line, being built, is selected.
  EXPECT_EQ(ListLines(IDC_RXLIST), (std::vector<std::string>{"OK\u240D", ""}));
  EXPECT_EQ(Control<QListWidget>(IDC_RXLIST)->currentRow(), 1);
  Receive("AB");
  Receive("C");
  EXPECT_EQ(dlg->ReceivedLines().back(), "ABC");
  EXPECT_EQ(ListLines(IDC_RXLIST).size(), 2u);
  for (size_t i = 0; i < ExchangeBuffer::kSize; ++i) ASSERT_EQ(app.g_comBuffer.At(i), 0) << i;
}

TEST_F(ReceivedTextWindow, ClearKeepsTheLineBeingBuilt) {
  OpenWindow();
  Receive("first\nsecond");
  dlg->OnClearRx();
  EXPECT_TRUE(ListLines(IDC_RXLIST).empty());
  Receive("!");
  EXPECT_EQ(dlg->ReceivedLines(), (std::vector<std::string>{"second!"}));
  EXPECT_EQ(ListLines(IDC_RXLIST), (std::vector<std::string>{"second!"}));
}

TEST_F(ReceivedTextWindow, SaveInfoWritesTheBytesAsReceivedEachLineWithCrLf) {
  OpenWindow();
  const std::string empty = dir.File("empty.txt"), bytes = dir.File("stbinfo.txt");
  dialogs.saveAnswers.push_back({QString::fromStdString(empty)});
  dlg->OnSaveInfo();
  EXPECT_EQ(dialogs.defaultNames.at(0), "stbinfo.txt");
  EXPECT_EQ(dialogs.filters.at(0), "文本文件(*.txt)|*.txt|所有文件(*.*)|*.*||");
  EXPECT_EQ(ReadFile(empty), "");

  Receive("A\n");
  Receive(std::string("\xFF\x00 z\r\n", 6));
  dialogs.saveAnswers.push_back({QString::fromStdString(bytes)});
  dlg->OnSaveInfo();
  EXPECT_EQ(ReadFile(bytes), std::string("A\r\n\xFF\x00 z\r\r\n\r\n", 12));
  EXPECT_TRUE(dialogs.boxes.empty());
}

TEST_F(ReceivedTextWindow, SaveInfoToAFileThatCannotBeCreatedSaysSoAndWritesNothing) {
  OpenWindow();
  Receive("A\n");
  const std::string path = dir.File("no-such-folder/stbinfo.txt");
  dialogs.saveAnswers.push_back({QString::fromStdString(path)});
  dlg->OnSaveInfo();
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].caption, "Error");
  EXPECT_NE(dialogs.boxes[0].text.find(path), std::string::npos) << dialogs.boxes[0].text;
  EXPECT_NE(dialogs.boxes[0].text.find("No such file or directory"), std::string::npos) << dialogs.boxes[0].text;
  dialogs.saveAnswers.push_back({});  // cancelled: nothing at all
  dlg->OnSaveInfo();
  EXPECT_EQ(dialogs.boxes.size(), 1u);
}

TEST_F(ReceivedTextWindow, CommandSendsTheWordWithTheCrystalAndGivesTheButtonBack) {
  OpenWindow();
  Control<QLineEdit>(IDC_COMMANDTEXT)->setText("pcdemo");
  dlg->OnCommandButton();
  EXPECT_TRUE(Button(IDC_COMMAND)->isEnabled());
  EXPECT_EQ(app.g_strFilePath, "pcdemo");
  ASSERT_TRUE(ServeUntil([&] { return !scripted->Writes().empty(); }));
  EXPECT_EQ(scripted->Writes().back(), std::string(16, '\xEE'));
}

// A meter that talks for hours outside a run: the window keeps only the newest lines, in its list
// too, and Save&Info says that older ones were dropped.
TEST_F(ReceivedTextWindow, KeepsABoundedTailAndSaveInfoSaysWhenOlderTextWasDropped) {
  OpenWindow();
  size_t sent = 0;
  while (sent < ReceivedText::kKeptLines + 2 * ReceivedText::kDropBatch) {
    std::string batch;
    while (batch.size() < 900) batch += "line " + std::to_string(sent++) + "\n";
    Receive(batch);
  }
  const std::vector<std::string> lines = dlg->ReceivedLines();
  EXPECT_LE(lines.size(), ReceivedText::kKeptLines + ReceivedText::kDropBatch);
  EXPECT_EQ(lines[lines.size() - 2], "line " + std::to_string(sent - 1));
  EXPECT_EQ(ListLines(IDC_RXLIST), lines);
  const std::string file = dir.File("stbinfo.txt");
  dialogs.saveAnswers.push_back({QString::fromStdString(file)});
  dlg->OnSaveInfo();
  EXPECT_EQ(ReadFile(file).substr(0, lines[0].size() + 2), lines[0] + "\r\n");
  // One row of the log says so; its note, the row's tooltip, says it whole.
  const std::string kept = std::to_string(lines.size());
  const std::string dropped = std::to_string(sent + 1 - lines.size());
  EXPECT_EQ(Log().back(), "Saved " + kept + " lines; " + dropped + " dropped.");
  ASSERT_FALSE(dlg->Notes().empty());
  EXPECT_EQ(dlg->Notes().back(), "Received text: only the newest " + kept + " lines were saved; " + dropped +
                                     " older lines had been dropped.");
}

}  // namespace
}  // namespace qr::test
