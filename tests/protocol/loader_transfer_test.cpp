// The first- and second-stage loaders: which file, what goes on the wire, how it is paced.

#include "protocol/worker_fixture.h"

namespace qr::test {
namespace {

struct Loader1Case {
  // 'W' takes the loader from the Qr7430C folder, 'V' from Qr7430M.
  char reply;
  const char* crystal;
  // Bytes between the 4-byte header and the 1-byte tag of the file; at most 2048, the size of the
  // one block.
  size_t payload;
  unsigned pauseMs;
};
std::string CaseName(const Loader1Case& c) {
  return std::string(1, c.reply) + CrystalName(c.crystal) + "Payload" + std::to_string(c.payload);
}
void PrintTo(const Loader1Case& c, std::ostream* os) { *os << CaseName(c); }

class LoaderOne : public WorkerOnScriptedPort, public testing::WithParamInterface<Loader1Case> {};

TEST_P(LoaderOne, GoesAsALeadByteAndOneZeroFilledBlockThenThePortRunsAt115200) {
  const Loader1Case& c = GetParam();
  // Both folders hold a file for the crystal, with different bytes: the bytes show which was sent.
  std::string name = std::string("Pgm_") + c.crystal + ".bin";
  WriteSectionFile("Qr7430C/" + name, Pattern(c.payload, 1));
  WriteSectionFile("Qr7430M/" + name, Pattern(c.payload, 2));
  // The file name and the pause follow this text, while the index given to StartUpdate sets the
  // boot rate. That is why the index can stay 4 in each case.
  window.SetCrystalText(c.crystal);
  StartUpdate(4);
  // Drops the events of the run's start, so the list below begins with the reply.
  TakeEvents();

  Reply(std::string(1, c.reply));
  // The order matters: closing the port drops bytes still waiting to leave, so the pause and the
  // wait for the driver both come before the close.
  EXPECT_EQ(TakeEvents(), (Events{"text 1.Loading loader 1...", "write 1", "write 2048",
                                  "pause " + std::to_string(c.pauseMs), "wait-sent 3000", "close",
                                  "open 1 115200,N,8,1", "progress 1"}));
  bool variantM = c.reply == 'V';
  // A payload of 100 bytes is followed by 1948 zeros, one of 2048 by none, and an empty one goes
  // out as a block of zeros. Neither the file's header nor its tag is part of the block.
  std::string block = Pattern(c.payload, variantM ? 2 : 1) + std::string(2048 - c.payload, '\0');
  EXPECT_EQ(port->Writes(), (std::vector<std::string>{"\x18", block}));
  EXPECT_EQ(app.g_bVariantM.load(), variantM ? 1 : 0);
  // The reply has been cleared from the exchange buffer, so it cannot be acted on twice.
  EXPECT_EQ(app.g_comBuffer.First(), 0);
}

INSTANTIATE_TEST_SUITE_P(VariantsAndCrystals, LoaderOne,
                         testing::Values(Loader1Case{'W', "27M", 100, 300}, Loader1Case{'V', "4M", 2048, 2300},
                                         Loader1Case{'W', "13.5M", 0, 650}, Loader1Case{'V', "8M", 1000, 650},
                                         Loader1Case{'W', "16M", 100, 650}),
                         [](const testing::TestParamInfo<Loader1Case>& info) { return CaseName(info.param); });

struct Loader2Case {
  bool variantM;
  size_t payload;
  // A payload that is a whole number of blocks ends with a write of 0 bytes: 4096 gives 2048,
  // 2048, 0, while 5000 gives 2048, 2048, 904.
  std::vector<size_t> blocks;  // the writes after the 4-byte header
};
std::string CaseName(const Loader2Case& c) {
  return std::string(c.variantM ? "M" : "C") + "Payload" + std::to_string(c.payload);
}
void PrintTo(const Loader2Case& c, std::ostream* os) { *os << CaseName(c); }

class LoaderTwo : public WorkerOnScriptedPort, public testing::WithParamInterface<Loader2Case> {};

TEST_P(LoaderTwo, GoesAsTheHeaderThenBlocksOf2048WithoutTheTag) {
  const Loader2Case& c = GetParam();
  // Read back from disk because the helper puts a header and a tag around the payload, and the
  // header has to be compared with the first write.
  std::string file = ReadFile(WriteSectionFile(c.variantM ? "Qr7430M/Pgm_7430M.bin" : "Qr7430C/Pgm_7430C.bin",
                                               Pattern(c.payload, 3)));
  // The reply given here sets the variant, which later decides the folder and the name of loader
  // 2.
  ReachStep(RunStep::Loader1Sent, 4, c.variantM ? 'V' : 'W');

  Reply("Z");
  Events expected = {"text 2.Loading loader 2....", "write 4", "pause 30"};
  for (size_t n : c.blocks) {
    expected.push_back("write " + std::to_string(n));
    expected.push_back("pause 300");
  }
  expected.push_back("progress 3");
  expected.push_back("text 3.Loading update data....");
  EXPECT_EQ(TakeEvents(), expected);
  const std::vector<std::string> writes = WritesSinceStep();
  std::string sent;
  for (const std::string& w : writes) sent += w;
  // Everything but the file's last byte, the tag, goes out, header included.
  EXPECT_EQ(sent, file.substr(0, file.size() - 1));
  EXPECT_EQ(writes[0], file.substr(0, 4));
}

INSTANTIATE_TEST_SUITE_P(Sizes, LoaderTwo,
                         testing::Values(Loader2Case{false, 100, {100}},
                                         Loader2Case{true, 4096, {2048, 2048, 0}},
                                         Loader2Case{false, 5000, {2048, 2048, 904}}),
                         [](const testing::TestParamInfo<Loader2Case>& info) { return CaseName(info.param); });

// A pulled cable: the write that finds the line gone ends loader 2 there.
TEST_F(WorkerOnScriptedPort, ALineThatIsGoneTakesNoMoreBlocksOfLoader2) {
  WriteSectionFile("Qr7430C/Pgm_7430C.bin", Pattern(20 * 2048, 3));
  ReachStep(RunStep::Loader1Sent);
  // The line takes three writes, the header and two blocks; the third block finds it gone. That
  // block gets no pause and the rest of the 20 are not tried, yet the step still reports progress
  // 3 and shows the next text.
  port->HangUpAfter(3);
  Reply("Z");
  EXPECT_EQ(TakeEvents(), (Events{"text 2.Loading loader 2....", "write 4", "pause 30", "write 2048", "pause 300",
                                  "write 2048", "pause 300", "write 2048", "line gone", "progress 3",
                                  "text 3.Loading update data...."}));
}

struct RefusalCase {
  const char* name;
  char reply;
  const char* file;             // written in the Lib folder, unless absent
  // The raw bytes of the whole file, since this test writes it without the helper that adds header
  // and tag.
  std::string content;
  const char* path;             // the file the box must name
  const char* firstLine;
  // Box events hold only the start of the box's text, so the path is looked for in Boxes()
  // instead.
  Events events;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class LoaderRefused : public WorkerOnScriptedPort, public testing::WithParamInterface<RefusalCase> {};

// The user is told which file and why in one box; nothing goes out, and the run ends there: a meter
// that asks again is not answered with another box.
TEST_P(LoaderRefused, SendsNothingNamesTheFileAndEndsTheRun) {
  const RefusalCase& c = GetParam();
  // An empty name writes no file, which is the missing-loader case.
  if (*c.file) dir.Write(std::string("Lib/") + c.file, c.content);
  // 'Z' is answered only once loader 1 has been sent; 'W' and 'V' are answered from the start of
  // the run.
  ReachStep(c.reply == 'Z' ? RunStep::Loader1Sent : RunStep::AwaitingBoot);
  Reply(std::string(1, c.reply));
  EXPECT_EQ(TakeEvents(), c.events);
  EXPECT_TRUE(WritesSinceStep().empty());
  EXPECT_EQ(app.g_bUpdating.load(), 0u);
  // With the run over, the same byte counts as received text, hence the rx event and still a
  // single box.
  Reply(std::string(1, c.reply));
  EXPECT_EQ(TakeEvents(), (Events{"rx 1", "pause 20"}));
  ASSERT_EQ(window.Boxes().size(), 1u);
  EXPECT_EQ(window.Boxes()[0].caption, "Error");
  // rfind from position 0 returns 0 only when the text starts with firstLine.
  EXPECT_EQ(window.Boxes()[0].text.rfind(c.firstLine, 0), 0u) << window.Boxes()[0].text;
  EXPECT_NE(window.Boxes()[0].text.find(dir.File(std::string("Lib/") + c.path)), std::string::npos);
}

// A refusal still closes the port and reopens it at 115200, the rate a finished run leaves behind,
// before the failure is reported.
Events Loader1Refused(const std::string& box) {
  return {"text 1.Loading loader 1...", "box Error: " + box, "close", "open 1 115200,N,8,1", "failed 1"};
}
Events Loader2Refused(const std::string& box) {
  return {"text 2.Loading loader 2....", "box Error: " + box, "close", "open 1 115200,N,8,1", "failed 1"};
}

// Header and tag take 5 bytes, so 5 + 2049 is a payload one byte too long for the block, and files
// of 3 or 4 bytes cannot hold even an empty payload. In the last row the header claims 0xFFFFFFFF
// bytes where 100 follow. In the first row the file exists for the other variant only, and the box
// must name the path in Qr7430M.
INSTANTIATE_TEST_SUITE_P(
    Files, LoaderRefused,
    testing::Values(
        // Variant M looks only in its own folder.
        RefusalCase{"MissingInTheVariantsFolder", 'V', "Qr7430C/Pgm_27M.bin", std::string(105, 'c'),
                    "Qr7430M/Pgm_27M.bin", "Open pgm1 failed!", Loader1Refused("Open pgm1 failed!")},
        RefusalCase{"FirstStageTooLarge", 'W', "Qr7430C/Pgm_27M.bin", std::string(5 + 2049, 'c'),
                    "Qr7430C/Pgm_27M.bin", "The first-stage loader", Loader1Refused("The first-stage loader")},
        RefusalCase{"FirstStageTooShort", 'W', "Qr7430C/Pgm_27M.bin", std::string(3, '\0'), "Qr7430C/Pgm_27M.bin",
                    "The loader file", Loader1Refused("The loader file")},
        RefusalCase{"SecondStageMissing", 'Z', "", "", "Qr7430C/Pgm_7430C.bin", "Open pgm2 failed!",
                    Loader2Refused("Open pgm2 failed!")},
        RefusalCase{"SecondStageTooShort", 'Z', "Qr7430C/Pgm_7430C.bin", std::string(4, '\0'),
                    "Qr7430C/Pgm_7430C.bin", "The loader file", Loader2Refused("The loader file")},
        // The header tells the first-stage loader how much follows: 0xFFFFFFFF would have it wait for ever.
        RefusalCase{"SecondStageHeaderNotItsLength", 'Z', "Qr7430C/Pgm_7430C.bin",
                    std::string(4, '\xFF') + std::string(100, 'c') + "P", "Qr7430C/Pgm_7430C.bin",
                    "The second-stage loader", Loader2Refused("The second-stage loader")}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qr::test
