// The maintenance commands of the command box.

#include <cctype>

#include "protocol/worker_fixture.h"

namespace qr::test {
namespace {

struct CommandCase {
  const char* word;
  bool portOpen;
  // Exactly what the port delivered; empty where the word is no command or the port is closed.
  std::string onTheLine;
};
// "reset ", "" and "Reset" differ from the words only in what a test name cannot show.
std::string CaseName(const CommandCase& c) {
  // Test names must be unique and free of blanks: "reset " becomes reset_, the empty word becomes
  // Empty, and pcdemo on a closed port gets a suffix to keep it apart from the open one.
  std::string name = *c.word ? "" : "Empty";
  // The cast matters because isalnum is undefined for a negative char.
  for (char ch : std::string(c.word)) name += std::isalnum(static_cast<unsigned char>(ch)) ? std::string(1, ch) : "_";
  return name + (c.portOpen ? "" : "OnAClosedPort");
}
void PrintTo(const CommandCase& c, std::ostream* os) { *os << '"' << c.word << '"' << (c.portOpen ? "" : " on a closed port"); }

class Command : public WorkerOnScriptedPort, public testing::WithParamInterface<CommandCase> {};

TEST_P(Command, SendsItsPatternAtTheLinesSettingsAndReportsNothing) {
  if (GetParam().portOpen) Post(WM_OPEN_PORT, 0, 1, "9600,N,8,1");
  // Counted after the open, which posts to the window itself; only posts made by the command may
  // show up as a difference.
  size_t postsBefore = window.Posts().size();
  Post(WM_SEND_COMMAND, 0, 4, GetParam().word);
  EXPECT_EQ(port->Delivered(), GetParam().onTheLine);
  EXPECT_EQ(window.Posts().size(), postsBefore);
  EXPECT_EQ(app.g_bUpdating.load(), 0u);
}

// Words match whole and by case: a capital or a trailing blank sends nothing, and "initflash "
// starts no erase.
INSTANTIATE_TEST_SUITE_P(Words, Command,
                         testing::Values(CommandCase{"reset", true, std::string(16, '\xFF')},
                                         CommandCase{"pcdemo", true, std::string(16, '\xEE')},
                                         CommandCase{"pcdemo", false, ""}, CommandCase{"Reset", true, ""},
                                         CommandCase{"reset ", true, ""}, CommandCase{"initflash ", true, ""},
                                         CommandCase{"", true, ""}),
                         [](const testing::TestParamInfo<CommandCase>& info) { return CaseName(info.param); });

TEST_F(WorkerOnScriptedPort, InitflashStartsAnEraseRunWhoseParameterBlockCarriesTheMarker) {
  CFlashImage& im = worker->Image();
  // Lengths that are not zero, so that the zeros expected in the block below can only come from
  // the erase.
  im.m_dwCodeLen = 5000;
  im.m_dwLogoLen = 100;
  Post(WM_SEND_COMMAND, 0, 4, "initflash");
  EXPECT_EQ(TakeEvents(), (Events{"text ----Erase Flash:", "open 1 115200,N,8,1"}));
  EXPECT_EQ(app.g_bUpdating.load(), 1u);

  // Bytes 16 to 31 of the parameter block are the code, font, bitmap and logo lengths, here all
  // zero; bytes 32 to 35 are the flash map length, here 0xFFFFFFFF.
  const std::string marker = std::string(16, '\0') + std::string(4, '\xFF');
  PlayUpTo(RunStep::ParamsSent);
  EXPECT_EQ(port->Writes().back().substr(16, 20), marker);

  // The marker stays until an image is loaded again: the next Update erases once more.
  Reply("\x10");
  // Step 16 and this D finish the erase run, so the block checked next belongs to a new run.
  Reply("D");
  ReachStep(RunStep::ParamsSent, 1);
  EXPECT_EQ(port->Writes().back().substr(16, 20), marker);
}

TEST_F(WorkerOnScriptedPort, InitflashWithoutACrystalAsksForOne) {
  // Crystal indexes run from 0 to 4, so 7 stands for no choice: the text line appears, but the
  // port is not opened.
  Post(WM_SEND_COMMAND, 0, 7, "initflash");
  EXPECT_EQ(TakeEvents(), (Events{"text ----Erase Flash:", "box Warning: No crystal is chosen."}));
}

}  // namespace
}  // namespace qr::test
