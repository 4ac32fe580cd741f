// qr7430-flash station, run as a technician runs it: three simulated meters on three
// pseudo-terminals, several meters one after another on each, real pauses and small images.

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <sstream>

#include "cli/sha256.h"
#include "frontend/run_trace.h"
#include "image/flash_image.h"
#include "meter_sim.h"
#include "support/firmware_choice.h"
#include "support/recording_window.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

namespace qr::test {
namespace {

using namespace std::chrono_literals;

// Generous: a loaded machine with two cores runs both builds of the tests at once.
constexpr auto kStationLimit = 120s;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A record line's text field, as the station writes it (no escapes in these tests).
std::string Field(const std::string& record, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  size_t at = record.find(key);
  if (at == std::string::npos) return "<none>";
  at += key.size();
  return record.substr(at, record.find('"', at) - at);
}

// What a meter on one port is to do: its runs, and the faults of its first run.
struct MeterPlan {
  unsigned runs = 2;
  const char* silentAt = "";
  char hangupIn = 0;
};

class Station : public testing::Test {
 protected:
  Station() {
    dir.Write("Lib/FlashAddrAssign.h", kSmallLayout);
    dir.Write("font.bin", SectionFile(Pattern(5000, 3), 'F'));
    dir.Write("code.bin", SectionFile(Pattern(6 * 2048, 6), 'C'));
    loader1 = dir.Write("Lib/Qr7430C/Pgm_16M.bin", SectionFile(Pattern(300, 1)));
    loader2 = dir.Write("Lib/Qr7430C/Pgm_7430C.bin", SectionFile(Pattern(1000, 2)));
    image = ImageOf({"code.bin", "font.bin"});
  }
  ~Station() override {
    for (auto& sim : sims) sim->Stop();
    for (auto& runs : meterRuns)
      if (runs.valid()) runs.wait();
  }

  std::string ImageOf(const std::vector<std::string>& files) {
    RecordingWindow window;
    CFlashImage flash(window);
    ChooseFirmware(flash, dir, files);
    return dir.Write("image.bin", std::string(reinterpret_cast<const char*>(flash.m_pFlashImage.get()),
                                              CFlashImage::kImageSize));
  }

  // A meter on a line of its own, named by a link that follows it to a new pseudo-terminal after
  // a cut; it plays its runs on a thread of its own and checks every byte it receives.
  void AddMeter(const MeterPlan& plan) {
    sim::MeterSimOptions opt;
    opt.crystal = "16M";
    opt.sections = "CF";
    opt.timeoutMs = 4000;  // a silent run ends after this; the next meter follows
    opt.betweenMs = 300;
    opt.faultRun = 1;
    opt.silentAt = plan.silentAt;
    opt.hangupIn = plan.hangupIn;
    opt.linkPath = dir.File("meter" + std::to_string(sims.size() + 1));
    opt.expectLoader1 = loader1;
    opt.expectLoader2 = loader2;
    opt.expectImage = image;
    sims.push_back(std::make_unique<sim::MeterSim>(opt));
    sim::MeterSim* sim = sims.back().get();
    meterRuns.push_back(std::async(std::launch::async, [sim, runs = plan.runs] {
      bool allAsPlanned = true;
      for (unsigned i = 0; i < runs; ++i) allAsPlanned = sim->Run() && allAsPlanned;
      return allAsPlanned;
    }));
  }

  std::vector<std::string> StationCommand(std::vector<std::string> more) {
    std::vector<std::string> argv = {QR7430_FLASH, "station"};
    for (auto& sim : sims) argv.insert(argv.end(), {"--port", sim->DevicePath()});
    argv.insert(argv.end(), {"--crystal", "16M", "--lib", dir.File("Lib"), "--record", dir.File("record.jsonl")});
    argv.insert(argv.end(), more.begin(), more.end());
    argv.insert(argv.end(), {"code.bin", "font.bin"});
    return argv;
  }

  void ExpectMetersWentAsPlanned() {
    for (size_t i = 0; i < sims.size(); ++i) {
      EXPECT_TRUE(meterRuns[i].wait_for(kStationLimit) == std::future_status::ready && meterRuns[i].get())
          << "meter " << i + 1;
      for (const std::string& p : sims[i]->Problems()) ADD_FAILURE() << "meter " << i + 1 << ": " << p;
    }
  }

  // The record's lines of one port, in order.
  std::vector<std::string> RecordsOf(size_t meter) {
    std::vector<std::string> mine;
    for (const std::string& line : Lines(ReadFile(dir.File("record.jsonl"))))
      if (Field(line, "port") == sims[meter]->DevicePath()) mine.push_back(line);
    return mine;
  }

  TempDir dir;
  std::string loader1, loader2, image;
  std::vector<std::unique_ptr<sim::MeterSim>> sims;
  std::vector<std::future<bool>> meterRuns;
};

TEST(Sha256, KnownDigests) {
  cli::Sha256 empty;
  EXPECT_EQ(empty.HexDigest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  cli::Sha256 abc;
  abc.Add("abc");
  EXPECT_EQ(abc.HexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Across a block boundary, added in pieces.
  cli::Sha256 two;
  for (char c : std::string("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")) two.Add(std::string(1, c));
  EXPECT_EQ(two.HexDigest(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST_F(Station, ThreeMetersOnThreePortsTwoEachAreAllRecorded) {
  for (int i = 0; i < 3; ++i) AddMeter({});
  CommandResult r = StartedCommand(StationCommand({"--count", "6"}), dir.Path()).Wait(kStationLimit);

  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Lines(r.out).back(), "Meters: 6 done, 0 failed.");
  ExpectMetersWentAsPlanned();
  // The image as "qr7430-flash image" saves it: the file a technician keeps beside the record.
  CommandResult saved = RunCommand({QR7430_FLASH, "image", "--lib", dir.File("Lib"), "-o", "saved.bin", "code.bin",
                                    "font.bin"}, dir.Path());
  ASSERT_EQ(saved.status, 0) << saved.err;
  const std::string imageSha = cli::FileSha256(dir.File("saved.bin"));
  for (size_t m = 0; m < 3; ++m) {
    std::vector<std::string> records = RecordsOf(m);
    ASSERT_EQ(records.size(), 2u) << "meter " << m + 1;
    for (const std::string& record : records) {
      EXPECT_EQ(Field(record, "result"), "done") << record;
      EXPECT_EQ(Field(record, "device"), sims[m]->DevicePath());
      EXPECT_EQ(Field(record, "variant"), "C");
      EXPECT_EQ(Field(record, "crystal"), "16M");
      EXPECT_EQ(Field(record, "image_sha256"), imageSha) << "the image as it was saved";
      EXPECT_NE(record.find("{\"path\":\"font.bin\",\"sha256\":\"" + cli::FileSha256(dir.File("font.bin")) + "\"}"),
                std::string::npos)
          << record;
      EXPECT_LE(Field(record, "started"), Field(record, "ended"));
    }
    EXPECT_LT(Field(records[0], "ended"), Field(records[1], "started")) << "one meter after the other";
  }
}

TEST_F(Station, ASilentMeterAndACutLineFailOnlyTheirOwnPorts) {
  AddMeter({.silentAt = "F"});   // silent once its code section has arrived
  AddMeter({.hangupIn = 'C'});   // the line cut halfway through the code section
  AddMeter({});
  CommandResult r = StartedCommand(StationCommand({"--count", "6", "--silence", "2"}), dir.Path()).Wait(kStationLimit);

  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(Lines(r.out).back(), "Meters: 4 done, 2 failed.");
  ExpectMetersWentAsPlanned();
  std::vector<std::string> silent = RecordsOf(0), cut = RecordsOf(1), untouched = RecordsOf(2);
  ASSERT_EQ(silent.size(), 2u);
  ASSERT_EQ(cut.size(), 2u);
  ASSERT_EQ(untouched.size(), 2u);
  EXPECT_EQ(Field(silent[0], "result"), "failed");
  EXPECT_EQ(Field(silent[0], "reason"), "The meter sent nothing and took nothing for 2 s: it stopped answering.");
  EXPECT_EQ(Field(cut[0], "result"), "failed");
  EXPECT_NE(Field(cut[0], "reason").find("hung up"), std::string::npos) << cut[0];
  for (const auto& next : {silent[1], cut[1], untouched[0], untouched[1]})
    EXPECT_EQ(Field(next, "result"), "done") << next;
}

// One trace for the whole station: each line names its port, and each port's run is all there.
TEST_F(Station, OneTraceHoldsEveryPortsEventsWithItsPort) {
  AddMeter({.runs = 1});
  AddMeter({.runs = 1});
  CommandResult r =
      StartedCommand(StationCommand({"--count", "2", "--trace", dir.File("station.trace")}), dir.Path())
          .Wait(kStationLimit);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ExpectMetersWentAsPlanned();

  std::string error;
  std::optional<std::vector<TraceEvent>> trace = ReadTrace(dir.File("station.trace"), error);
  ASSERT_TRUE(trace) << error;
  for (const auto& sim : sims) {
    std::vector<std::string> mine;
    for (const TraceEvent& e : *trace)
      if (e.port == sim->DevicePath()) mine.push_back(e.kind + " " + e.fields);
    EXPECT_NE(std::find(mine.begin(), mine.end(), "open 1 38400,N,8,1 ok"), mine.end()) << sim->DevicePath();
    EXPECT_NE(std::find(mine.begin(), mine.end(), "rx 57"), mine.end()) << sim->DevicePath();
    EXPECT_NE(std::find(mine.begin(), mine.end(), "status text 5.Update finished!!!"), mine.end());
    EXPECT_NE(std::find(mine.begin(), mine.end(), "status done"), mine.end());
  }
}

TEST_F(Station, CtrlCTakesNoNewMeterButLetsTheRunUnderWayFinish) {
  AddMeter({.runs = 1});
  AddMeter({.runs = 0});  // a port where no meter ever comes
  StartedCommand station(StationCommand({}), dir.Path());
  ASSERT_TRUE(station.WaitForOutput("loader 2", kStationLimit)) << station.Out();
  station.Signal(SIGINT);
  CommandResult r = station.Wait(kStationLimit);

  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Lines(r.out).back(), "Meters: 1 done, 0 failed.");
  ExpectMetersWentAsPlanned();
  ASSERT_EQ(RecordsOf(0).size(), 1u);
  EXPECT_EQ(Field(RecordsOf(0)[0], "result"), "done");
}

TEST_F(Station, ASecondCtrlCCancelsTheRunUnderWay) {
  AddMeter({.runs = 1});
  StartedCommand station(StationCommand({}), dir.Path());
  ASSERT_TRUE(station.WaitForOutput("loader 2", kStationLimit)) << station.Out();
  station.Signal(SIGINT);
  ASSERT_TRUE(station.WaitForOutput("Stopping on SIGINT", kStationLimit)) << station.Out();
  station.Signal(SIGINT);
  CommandResult r = station.Wait(kStationLimit);

  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(Lines(r.out).back(), "Meters: 0 done, 1 failed.");
  ASSERT_EQ(RecordsOf(0).size(), 1u);
  EXPECT_EQ(Field(RecordsOf(0)[0], "reason"), "Stopped by SIGINT.");
}

TEST_F(Station, ARecordAfterSigkillHoldsEveryFinishedMeterWhole) {
  for (int i = 0; i < 3; ++i) AddMeter({.runs = 3});
  StartedCommand station(StationCommand({}), dir.Path());
  ASSERT_TRUE(station.WaitForOutput(": meter done", kStationLimit)) << station.Out();
  // Mid-run on the other ports, or right as one of them finishes.
  std::this_thread::sleep_for(1500ms);
  station.Signal(SIGKILL);
  const std::string announced = station.Out();
  station.Wait(kStationLimit);

  const std::string record = ReadFile(dir.File("record.jsonl"));
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(record.back(), '\n') << "the last line is whole";
  std::vector<std::string> lines = Lines(record);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.front(), '{') << line;
    EXPECT_EQ(line.back(), '}') << line;
    EXPECT_EQ(Field(line, "result"), "done") << line;
  }
  size_t announcedMeters = 0;
  for (size_t at = 0; (at = announced.find(": meter done", at)) != std::string::npos; ++at) ++announcedMeters;
  EXPECT_GE(lines.size(), announcedMeters) << "every meter announced as finished is in the record";
}

}  // namespace
}  // namespace qr::test
