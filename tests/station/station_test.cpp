// qr7430-flash station, run as a technician runs it: three simulated meters on three
// pseudo-terminals, several meters one after another on each, real pauses and small images.

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <future>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <thread>

#include "frontend/run_trace.h"
#include "image/flash_image.h"
#include "meter_sim.h"
#include "station/record_json.h"
#include "station/sha256.h"
#include "station/station_port.h"
#include "station/station_record.h"
#include "support/firmware_choice.h"
#include "support/json_events.h"
#include "support/pty_pair.h"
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
  char variant = 'C';
  unsigned timeoutMs = 4000;  // a silent run ends after this; the next meter follows
  std::string link{};         // the port's name; empty: meter<N>, N counting the meters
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
    for (auto& sim : sims)
      if (sim) sim->Stop();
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
    opt.variant = plan.variant;
    opt.crystal = "16M";
    opt.sections = "CF";
    opt.timeoutMs = plan.timeoutMs;
    opt.betweenMs = 300;
    opt.faultRun = 1;
    opt.silentAt = plan.silentAt;
    opt.hangupIn = plan.hangupIn;
    opt.linkPath = dir.File(plan.link.empty() ? "meter" + std::to_string(sims.size() + 1) : plan.link);
    opt.expectLoader1 = loader1;
    opt.expectLoader2 = loader2;
    opt.expectImage = image;
    sims.push_back(std::make_unique<sim::MeterSim>(opt));
    sim::MeterSim* sim = sims.back().get();
    sim->Echo([this](const std::string& line) {
      if (line.size() < 5 || line.compare(line.size() - 5, 5, " ends") != 0) return;
      std::lock_guard lock(endsMutex);
      ++runEnds;
      endsChanged.notify_all();
    });
    meterRuns.push_back(std::async(std::launch::async, [sim, runs = plan.runs] {
      bool allAsPlanned = true;
      for (unsigned i = 0; i < runs; ++i) allAsPlanned = sim->Run() && allAsPlanned;
      return allAsPlanned;
    }));
  }

  std::vector<std::string> StationCommand(std::vector<std::string> more) {
    std::vector<std::string> argv = {QR7430_FLASH, "station"};
    for (auto& sim : sims) argv.insert(argv.end(), {"--port", sim->DevicePath()});
    return StationOn(argv, more);
  }
  // The station with the ports already in `argv`.
  std::vector<std::string> StationOn(std::vector<std::string> argv, std::vector<std::string> more) {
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

  // The station ended well, after one meter, done and recorded, on the first meter's port.
  void ExpectOneMeterDoneOnTheFirstPort(const CommandResult& r) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Lines(r.out).back(), "Meters: 1 done, 0 failed.");
    ExpectMetersWentAsPlanned();
    ASSERT_EQ(RecordsOf(0).size(), 1u);
    EXPECT_EQ(Field(RecordsOf(0)[0], "result"), "done");
  }

  // The record's lines of one port, in order.
  std::vector<std::string> RecordsOf(size_t meter) {
    std::vector<std::string> mine;
    for (const std::string& line : Lines(ReadFile(dir.File("record.jsonl"))))
      if (Field(line, "port") == sims[meter]->DevicePath()) mine.push_back(line);
    return mine;
  }

  // Waits until the meters together have ended more runs than `seen`; their count then.
  unsigned WaitForRunEndsBeyond(unsigned seen) {
    std::unique_lock lock(endsMutex);
    endsChanged.wait_for(lock, kStationLimit, [&] { return runEnds > seen; });
    return runEnds;
  }
  unsigned RunEnds() {
    std::lock_guard lock(endsMutex);
    return runEnds;
  }

  TempDir dir;
  std::string loader1, loader2, image;
  std::vector<std::unique_ptr<sim::MeterSim>> sims;
  std::vector<std::future<bool>> meterRuns;
  std::mutex endsMutex;
  std::condition_variable endsChanged;
  unsigned runEnds = 0;  // runs the meters ended, as planned or not
};

TEST(Sha256, KnownDigests) {
  station::Sha256 empty;
  EXPECT_EQ(empty.HexDigest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  station::Sha256 abc;
  abc.Add("abc");
  EXPECT_EQ(abc.HexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Across a block boundary, added in pieces.
  station::Sha256 two;
  for (char c : std::string("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")) two.Add(std::string(1, c));
  EXPECT_EQ(two.HexDigest(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST_F(Station, ThreeMetersOnThreePortsTwoEachAreAllRecorded) {
  for (int i = 0; i < 3; ++i) AddMeter({});
  CommandResult r = StartedCommand(StationCommand({"--count", "6"}), dir.Path()).Wait(kStationLimit);

  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Lines(r.out).back(), "Meters: 6 done, 0 failed.");
  ExpectMetersWentAsPlanned();
  for (const char* noise : {"Can't open port", "was lost"})
    EXPECT_EQ(r.out.find(noise), std::string::npos) << "meters unplugged after a clean run are no news:\n" << r.out;
  // The image as "qr7430-flash image" saves it: the file a technician keeps beside the record.
  CommandResult saved = RunCommand({QR7430_FLASH, "image", "--lib", dir.File("Lib"), "-o", "saved.bin", "code.bin",
                                    "font.bin"}, dir.Path());
  ASSERT_EQ(saved.status, 0) << saved.err;
  const std::string imageSha = station::FileSha256(dir.File("saved.bin"));
  for (size_t m = 0; m < 3; ++m) {
    std::vector<std::string> records = RecordsOf(m);
    ASSERT_EQ(records.size(), 2u) << "meter " << m + 1;
    for (const std::string& record : records) {
      EXPECT_EQ(Field(record, "result"), "done") << record;
      EXPECT_EQ(Field(record, "device"), sims[m]->DevicePath());
      EXPECT_EQ(Field(record, "variant"), "C");
      EXPECT_EQ(Field(record, "crystal"), "16M");
      EXPECT_EQ(Field(record, "sections"), "CF") << "the sections the meter asked for";
      EXPECT_EQ(Field(record, "image_sha256"), imageSha) << "the image as it was saved";
      EXPECT_NE(record.find("{\"path\":\"font.bin\",\"sha256\":\"" + station::FileSha256(dir.File("font.bin")) + "\"}"),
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
  CommandResult r = StartedCommand(StationCommand({"--count", "6", "--silence", "4"}), dir.Path()).Wait(kStationLimit);

  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(Lines(r.out).back(), "Meters: 4 done, 2 failed.");
  ExpectMetersWentAsPlanned();
  std::vector<std::string> silent = RecordsOf(0), cut = RecordsOf(1), untouched = RecordsOf(2);
  ASSERT_EQ(silent.size(), 2u);
  ASSERT_EQ(cut.size(), 2u);
  ASSERT_EQ(untouched.size(), 2u);
  EXPECT_EQ(Field(silent[0], "result"), "failed");
  EXPECT_EQ(Field(silent[0], "reason"), "The meter sent nothing and took nothing for 4 s: it stopped answering.");
  EXPECT_EQ(Field(cut[0], "result"), "failed");
  EXPECT_NE(Field(cut[0], "reason").find("hung up"), std::string::npos) << cut[0];
  for (const auto& next : {silent[1], cut[1], untouched[0], untouched[1]})
    EXPECT_EQ(Field(next, "result"), "done") << next;
  EXPECT_EQ(Field(silent[0], "cause"), "silent_meter");
  EXPECT_EQ(Field(cut[0], "cause"), "line_lost");

  // The report reads back what the station wrote.
  CommandResult report = RunCommand({QR7430_FLASH, "report", "--html", "page.html", "record.jsonl"}, dir.Path());
  EXPECT_EQ(report.status, 0) << report.out << report.err;
  for (const char* part : {"record.jsonl: 6 lines, chain intact", "Meters: 4 done, 2 failed.", "  1  silent_meter\n",
                           "  1  line_lost\n"})
    EXPECT_NE(report.out.find(part), std::string::npos) << part << "\n" << report.out;
  const std::string page = ReadFile(dir.File("page.html"));
  size_t lanes = 0;
  for (size_t at = 0; (at = page.find("<div class=lane>", at)) != std::string::npos; ++at) ++lanes;
  EXPECT_EQ(lanes, 3u);
  CommandResult csv = RunCommand({QR7430_FLASH, "report", "--csv", "record.jsonl"}, dir.Path());
  EXPECT_EQ(csv.status, 0);
  EXPECT_EQ(Lines(csv.out).size(), 7u) << csv.out;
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

// --json: one stream for the whole station; each port's lines name it, each meter ends with its
// result, and the last line has the counts. The board and the totals go to standard error.
TEST_F(Station, JsonLinesFollowEveryPortAndEndWithTheCounts) {
  AddMeter({.runs = 1});
  AddMeter({.runs = 1});
  CommandResult r = StartedCommand(StationCommand({"--count", "2", "--json"}), dir.Path()).Wait(kStationLimit);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ExpectMetersWentAsPlanned();
  EXPECT_EQ(Lines(r.err).back(), "Meters: 2 done, 0 failed.");

  std::vector<station::JsonValue> events = JsonEventLines(r.out);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(EventWords(events.front()), "start station");
  const station::JsonValue* ports = events.front().Find("ports");
  ASSERT_TRUE(ports && ports->items.size() == 2u) << r.out;
  EXPECT_EQ(ports->items[1].text, sims[1]->DevicePath());
  const station::JsonValue& end = events.back();
  EXPECT_EQ(end.Text("event"), "end");
  EXPECT_EQ(end.Find("done")->text, "2");
  EXPECT_EQ(end.Find("exit")->text, "0");
  for (const auto& sim : sims) {
    std::vector<std::string> mine;  // up to the meter's result: the port may begin waiting again
    for (const station::JsonValue& e : events) {
      const std::string kind = e.Text("event");
      if (e.Text("port") != sim->DevicePath() || kind == "log" || kind == "percent" || kind == "open") continue;
      if (mine.empty() || mine.back() != "result done") mine.push_back(EventWords(e));
    }
    EXPECT_EQ(mine, (std::vector<std::string>{"begin 16M", "stage loader1", "stage loader2", "stage sections",
                                              "section C", "section F", "stage programming", "result done"}))
        << sim->DevicePath() << "\n" << r.out;
  }
}

TEST_F(Station, CtrlCTakesNoNewMeterButLetsTheRunUnderWayFinish) {
  AddMeter({.runs = 1});
  AddMeter({.runs = 0});  // a port where no meter ever comes
  StartedCommand station(StationCommand({}), dir.Path());
  ASSERT_TRUE(station.WaitForOutput("loader 2", kStationLimit)) << station.Out();
  station.Signal(SIGINT);
  CommandResult r = station.Wait(kStationLimit);

  ExpectOneMeterDoneOnTheFirstPort(r);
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
  // Right as the next meter finishes, while its record is being written and the other ports are
  // mid-run.
  const unsigned before = RunEnds();
  ASSERT_GT(WaitForRunEndsBeyond(before), before) << station.Out();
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

namespace qr::test {
namespace {

// Every line of a record file, each a record (valid JSON and UTF-8).
std::vector<station::JsonValue> ParsedRecords(const std::string& path) {
  std::vector<station::JsonValue> records;
  for (const std::string& line : Lines(ReadFile(path))) {
    std::optional<station::JsonValue> record = station::ParseJson(line);
    EXPECT_TRUE(record) << line;
    if (record) records.push_back(*record);
  }
  return records;
}

TEST_F(Station, ARecordThatCannotBeWrittenStopsTheStationAndFailsIt) {
  AddMeter({.runs = 3, .timeoutMs = 3000});
  // A file size limit of 1024 bytes holds the first record line and not the second. It is the
  // station's alone; its output goes through a pipe, which no such limit cuts.
  std::vector<std::string> argv = {"bash", "-c",
                                   "set -o pipefail; (ulimit -S -f 1 && exec \"$@\") 2>&1 | cat", "station"};
  for (const std::string& a : StationCommand({})) argv.push_back(a);
  CommandResult r = StartedCommand(argv, dir.Path()).Wait(kStationLimit);

  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(Lines(r.out).back(), "Meters: 2 done, 0 failed, 1 not recorded (the record could not be written).")
      << r.out;
  EXPECT_NE(r.out.find("Error: The record could not be written: File too large. No new meters are taken"),
            std::string::npos)
      << r.out;
  const std::string record = ReadFile(dir.File("record.jsonl"));
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(record.back(), '\n') << "the failed line was cut away whole";
  EXPECT_EQ(ParsedRecords(dir.File("record.jsonl")).size(), 1u);
}

TEST_F(Station, APortWhoseFailedMeterWasUnpluggedTakesTheNextMeter) {
  AddMeter({.runs = 1, .variant = 'M', .timeoutMs = 3000, .link = "meter1"});
  StartedCommand station(StationCommand({"--count", "2"}), dir.Path());
  ASSERT_TRUE(station.WaitForOutput(": meter failed", kStationLimit)) << station.Out();
  ASSERT_EQ(meterRuns[0].wait_for(kStationLimit), std::future_status::ready);
  sims[0].reset();  // unplugged while its port waits for it to go
  AddMeter({.runs = 1, .link = "meter1"});  // a meter with loaders on the same port
  CommandResult r = station.Wait(kStationLimit);

  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(Lines(r.out).back(), "Meters: 1 done, 1 failed.") << r.out;
  EXPECT_TRUE(meterRuns[1].get()) << r.out;
  std::vector<std::string> records = Lines(ReadFile(dir.File("record.jsonl")));
  ASSERT_EQ(records.size(), 2u) << r.out;
  EXPECT_EQ(Field(records[0], "cause"), "loader_missing");
  EXPECT_EQ(Field(records[1], "result"), "done");
}

TEST_F(Station, AMeterWithoutLoadersIsRecordedOnceAndTheOtherPortsGoOn) {
  AddMeter({.runs = 1, .variant = 'M', .timeoutMs = 7000});  // asks again every 2 s for 7 s
  AddMeter({.runs = 1});
  CommandResult r = StartedCommand(StationCommand({"--count", "2"}), dir.Path()).Wait(kStationLimit);

  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(Lines(r.out).back(), "Meters: 1 done, 1 failed.") << r.out;
  std::vector<std::string> noLoader = RecordsOf(0), fine = RecordsOf(1);
  ASSERT_EQ(noLoader.size(), 1u) << r.out;
  EXPECT_EQ(Field(noLoader[0], "variant"), "M");
  EXPECT_EQ(Field(noLoader[0], "cause"), "loader_missing") << noLoader[0];
  ASSERT_EQ(fine.size(), 1u);
  EXPECT_EQ(Field(fine[0], "result"), "done");
}

// A meter in a boot loop: it asks for loader 1 again and again, whatever it is sent, so its line
// is never quiet and its run never ends.
// A meter whose boot ROM asks for loader 1 again and again: loader 1 goes out three times, and the
// fourth request fails the meter without waiting for the run limit.
TEST_F(Station, AMeterInABootLoopFailsAsRestarting) {
  PtyPair line;
  std::atomic<bool> looping{true};
  std::thread meter([&] {
    while (looping) {
      line.Send("W");
      line.Receive(1 << 16, 200ms);
    }
  });
  CommandResult r = StartedCommand(StationOn({QR7430_FLASH, "station", "--port", line.SlavePath()},
                                             {"--count", "1", "--run-limit", "60", "--silence", "4"}),
                                   dir.Path())
                        .Wait(kStationLimit);
  looping = false;
  meter.join();

  EXPECT_EQ(r.status, 1) << r.out << r.err;
  std::vector<std::string> records = Lines(ReadFile(dir.File("record.jsonl")));
  ASSERT_EQ(records.size(), 1u) << r.out;
  EXPECT_EQ(Field(records[0], "cause"), "meter_restarts") << records[0];
  EXPECT_EQ(Field(records[0], "reason"), "Error: The meter asked for loader 1 4 times: it restarts after loader 1.");
  EXPECT_EQ(Field(records[0], "sections"), "");
}

TEST_F(Station, AMeterStillInItsRunAtTheRunLimitFails) {
  AddMeter({.runs = 1});
  CommandResult r = StartedCommand(StationCommand({"--count", "1", "--run-limit", "1"}), dir.Path()).Wait(kStationLimit);

  EXPECT_EQ(r.status, 1) << r.out << r.err;
  std::vector<std::string> records = RecordsOf(0);
  ASSERT_EQ(records.size(), 1u) << r.out;
  EXPECT_EQ(Field(records[0], "cause"), "run_too_long") << records[0];
  EXPECT_EQ(Field(records[0], "reason"),
            "The run did not finish within 1 s of the meter's boot request: the meter may be restarting again and "
            "again.");
}

TEST_F(Station, MetersUnpluggedWhileTheStationStopsAreNoNews) {
  AddMeter({.runs = 1});
  AddMeter({.runs = 0});  // plugged in, waiting for its turn
  StartedCommand station(StationCommand({"--count", "1"}), dir.Path());
  ASSERT_TRUE(station.WaitForOutput(": meter done", kStationLimit)) << station.Out();
  sims[1].reset();  // the technician collects the meters as the station stops
  ASSERT_EQ(meterRuns[0].wait_for(kStationLimit), std::future_status::ready);
  sims[0].reset();
  CommandResult r = station.Wait(kStationLimit);

  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Lines(r.out).back(), "Meters: 1 done, 0 failed.");
  for (const char* noise : {"Can't open port", "was lost", "Error"})
    EXPECT_EQ(r.out.find(noise), std::string::npos) << r.out;
}

// The JSON lines' events of one port in a few words, but its log lines (the firmware's loading).
std::vector<std::string> EventsOf(const std::vector<station::JsonValue>& events, const std::string& port) {
  std::vector<std::string> words;
  for (const station::JsonValue& e : events)
    if (e.Text("port") == port && e.Text("event") != "log") words.push_back(EventWords(e));
  return words;
}

size_t Count(const std::vector<std::string>& words, const std::string& prefix) {
  return static_cast<size_t>(
      std::count_if(words.begin(), words.end(), [&](const std::string& w) { return w.rfind(prefix, 0) == 0; }));
}

// Waits until the file's text holds `times` lines with `text` in them, at most `limit`.
bool WaitForLines(const std::string& path, const std::string& text, size_t times, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::vector<std::string> lines = Lines(ReadFile(path));
    if (static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
          return line.find(text) != std::string::npos;
        })) >= times)
      return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);  // a file has nothing to wait on
  }
}

// Ports with no meter are tried every second (the trace keeps each try); the JSON lines and the
// board tell their state once, and again only when it changes: the meter plugged in opens its line.
TEST_F(Station, AbsentPortsAreToldOnceNotAtEveryTry) {
  const std::string plugged = dir.File("meter1"), absent = dir.File("absent");
  StartedCommand station(StationOn({QR7430_FLASH, "station", "--port", plugged, "--port", absent},
                                   {"--count", "1", "--json", "--trace", dir.File("station.trace")}),
                         dir.Path());
  ASSERT_TRUE(WaitForLines(dir.File("station.trace"), absent + " open 1 115200,N,8,1 failed", 3, kStationLimit));
  AddMeter({.runs = 1});  // plugged in now, at the link the station tries
  CommandResult r = station.Wait(kStationLimit);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ExpectMetersWentAsPlanned();

  const std::vector<station::JsonValue> events = JsonEventLines(r.out);
  const std::vector<std::string> absentEvents = EventsOf(events, absent);
  EXPECT_EQ(absentEvents, (std::vector<std::string>{"open 115200,N,8,1 failed", "box Error"})) << r.out;
  const std::vector<std::string> pluggedEvents = EventsOf(events, plugged);
  EXPECT_EQ(Count(pluggedEvents, "open 115200,N,8,1 failed"), 1u) << r.out;
  EXPECT_EQ(Count(pluggedEvents, "box "), 1u) << r.out;
  EXPECT_EQ(Count(pluggedEvents, "result done"), 1u) << r.out;
  std::vector<std::string> board = Lines(r.err);
  EXPECT_EQ(Count(board, "port " + absent + ": Error: Can't open port!"), 1u) << r.err;
}

// After a --count run the technician unplugs the meters: with --json too, no box says a port
// was lost or cannot be opened.
TEST_F(Station, MetersUnpluggedAfterACountRunAreNoNewsInTheJsonLines) {
  AddMeter({.runs = 1});
  AddMeter({.runs = 0});  // plugged in, waiting for its turn
  StartedCommand station(StationCommand({"--count", "1", "--json"}), dir.Path());
  ASSERT_TRUE(station.WaitForOutput("\"result\":\"done\"", kStationLimit)) << station.Out();
  sims[1].reset();
  ASSERT_EQ(meterRuns[0].wait_for(kStationLimit), std::future_status::ready);
  sims[0].reset();
  CommandResult r = station.Wait(kStationLimit);

  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const station::JsonValue& e : JsonEventLines(r.out)) EXPECT_NE(e.Text("event"), "box") << r.out;
}

// The disk fills under the station's trace (a file size limit stands for it, on the board's file
// too, which stays well below it): the board says so once, and the meters go on as before.
TEST_F(Station, ATraceThatFillsTheDiskIsSaidOnceAndTheMetersGoOn) {
  AddMeter({.runs = 1});
  CommandResult r = StartedCommand({"prlimit", "--fsize=2500", "--", QR7430_FLASH, "station", "--port",
                                    sims[0]->DevicePath(), "--crystal", "16M", "--lib", dir.File("Lib"), "--count",
                                    "1", "--trace", dir.File("station.trace"), "code.bin", "font.bin"},
                                   dir.Path())
                        .Wait(kStationLimit);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ExpectMetersWentAsPlanned();
  EXPECT_EQ(Count(Lines(r.out), "Warning: The trace could not be written: " + dir.File("station.trace") +
                                    ": File too large."),
            1u)
      << r.out;
  EXPECT_EQ(Lines(r.out).back(), "Meters: 1 done, 0 failed.");
}

// A port resting between two tries of a line that is not there ends its rest as soon as the
// station takes no more meters (its --count reached, a stop signal): the station ends with its
// last run, not a rest later. The rest here is an hour.
TEST(StationPorts, APortRestingBetweenTriesOfItsLineStopsAtOnce) {
  TempDir dir;
  dir.Write("Lib/FlashAddrAssign.h", kSmallLayout);
  const std::string font = dir.Write("font.bin", SectionFile(Pattern(100, 3), 'F'));
  int board[2];
  ASSERT_EQ(pipe(board), 0);
  std::FILE* boardOut = fdopen(board[1], "w");
  std::FILE* boardIn = fdopen(board[0], "r");
  {
    station::StationBoard lines(boardOut, false);
    station::Station station{lines};
    station.crystal = "16M";
    station.crystalIndex = 3;
    station.lineRetry = 1h;
    station::StationPort port(station, dir.File("absent"), *session::ParsePort(dir.File("absent")), dir.File("Lib"));
    ASSERT_TRUE(port.Prepare({font}));
    port.StartServing();
    char line[512];
    bool resting = false;
    while (!resting && std::fgets(line, sizeof line, boardIn)) resting = std::strstr(line, "no line") != nullptr;
    ASSERT_TRUE(resting);
    station.TakeNoMore();
    std::future<void> joined = std::async(std::launch::async, [&] { port.JoinServing(); });
    EXPECT_EQ(joined.wait_for(kStationLimit), std::future_status::ready) << "the port still rests";
    EXPECT_TRUE(port.StopWorker(3s));
  }
  std::fclose(boardOut);
  std::fclose(boardIn);
}

TEST_F(Station, ARecordRemovedWhileTheStationRunsStopsItAndFailsIt) {
  AddMeter({.runs = 3});
  StartedCommand station(StationCommand({"--json"}), dir.Path());
  ASSERT_TRUE(station.WaitForOutput("\"event\":\"result\"", kStationLimit)) << station.Out();
  ASSERT_EQ(unlink(dir.File("record.jsonl").c_str()), 0);
  CommandResult r = station.Wait(kStationLimit);

  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Error: The record could not be written: the record file was removed while the station ran. "
                       "No new meters are taken"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Lines(r.err).back(), "Meters: 2 done, 0 failed, 1 not recorded (the record could not be written).");
  std::vector<std::string> results;
  for (const station::JsonValue& e : JsonEventLines(r.out))
    if (e.Text("event") == "result")
      results.push_back(e.Text("result") + (!e.Find("recorded") ? " (recorded missing)"
                                            : e.Find("recorded")->boolean ? " recorded" : " not recorded"));
    else if (e.Text("event") == "log" && e.Text("text").find("the record file was removed") != std::string::npos)
      results.push_back("log");
  EXPECT_EQ(results, (std::vector<std::string>{"done recorded", "log", "done not recorded"})) << r.out;
  struct stat st {};
  EXPECT_NE(stat(dir.File("record.jsonl").c_str(), &st), 0) << "no line went to a new file either";
}

TEST_F(Station, ARecordSharedWithTheTraceOrAFirmwareFileIsAUsageError) {
  AddMeter({.runs = 0});
  const std::string record = dir.Write("record.jsonl", "{\"result\":\"done\"}\n");
  for (const std::vector<std::string>& more : {std::vector<std::string>{"--trace", "record.jsonl"},
                                              std::vector<std::string>{"--trace", "./record.jsonl"},
                                              std::vector<std::string>{"--trace", "new.jsonl", "record.jsonl"}}) {
    std::vector<std::string> argv = StationCommand(more);
    if (more.size() == 3) *(std::find(argv.begin(), argv.end(), "--record") + 1) = "new.jsonl";
    CommandResult r = StartedCommand(argv, dir.Path()).Wait(kStationLimit);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("are one file: give the record a file of its own."), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(record), "{\"result\":\"done\"}\n");
  }
  // Both new: one path through a link to the folder.
  ASSERT_EQ(symlink(".", dir.File("here").c_str()), 0);
  std::vector<std::string> argv = StationCommand({"--trace", "here/both.jsonl"});
  *(std::find(argv.begin(), argv.end(), "--record") + 1) = "both.jsonl";
  CommandResult r = StartedCommand(argv, dir.Path()).Wait(kStationLimit);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
}

TEST_F(Station, AFileThatIsNoRecordIsNeverWrittenTo) {
  AddMeter({.runs = 0});
  const std::string firmware = "S00F000068656C6C6F202020202000003C\n";
  dir.Write("app.s", firmware);
  std::vector<std::string> argv = StationCommand({});
  *(std::find(argv.begin(), argv.end(), "--record") + 1) = "app.s";  // "--record $EMPTY app.s ..."
  CommandResult r = StartedCommand(argv, dir.Path()).Wait(kStationLimit);

  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Error: Cannot open the record file app.s: is not a station's record (its first line is no "
                       "record line): name a new file or a record. Nothing was sent to any meter."),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadFile(dir.File("app.s")), firmware);
}

TEST_F(Station, ASecondStationOnTheSameRecordIsRefusedNamingTheFirst) {
  AddMeter({.runs = 0});
  StartedCommand first(StationCommand({}), dir.Path());
  ASSERT_TRUE(first.WaitForOutput("waiting", kStationLimit)) << first.Out();
  const pid_t firstPid = first.Pid();
  PtyPair other;
  CommandResult second =
      StartedCommand(StationOn({QR7430_FLASH, "station", "--port", other.SlavePath()}, {}), dir.Path()).Wait(kStationLimit);
  first.Signal(SIGINT);
  CommandResult r = first.Wait(kStationLimit);

  EXPECT_EQ(second.status, 1) << second.out << second.err;
  EXPECT_NE(second.err.find("Error: Cannot open the record file " + dir.File("record.jsonl") +
                            ": is in use by another station (process " + std::to_string(firstPid) + ")."),
            std::string::npos)
      << second.err;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(Station, ARecordCutByACrashIsMarkedAtStartAndStaysIntact) {
  AddMeter({.runs = 1});
  const std::string old = "{\"started\":\"2025-12-15T11:00:00.000Z\",\"result\":\"done\"}\n";
  dir.Write("record.jsonl", old + "{\"format\":2,\"seq\":2,\"station\":\"li");
  CommandResult r = StartedCommand(StationCommand({"--count", "1"}), dir.Path()).Wait(kStationLimit);

  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Warning: The record file ended in the middle of line 2 (33 bytes; a crash while it was "
                       "written): line 3 marks the cut and the record goes on after it."),
            std::string::npos)
      << r.out;
  CommandResult report = RunCommand({QR7430_FLASH, "report", "record.jsonl"}, dir.Path());
  EXPECT_EQ(report.status, 0) << report.out << report.err;
  EXPECT_NE(report.out.find("record.jsonl: 4 lines, chain intact"), std::string::npos) << report.out;
  EXPECT_NE(report.out.find("  line 2 was cut off by a crash; line 3 marks it"), std::string::npos) << report.out;
  EXPECT_NE(report.out.find("Meters: 2 done, 0 failed."), std::string::npos) << report.out;
}

// The folder's entry of a new record is handed to the disk once, when the file is made: seen in
// the station's system calls.
TEST_F(Station, ANewRecordsFolderIsSyncedOnceWhenTheFileIsMade) {
  AddMeter({.runs = 2});
  const std::string calls = dir.File("calls.txt");
  for (int run = 0; run < 2; ++run) {
    // LeakSanitizer stops the process with ptrace at its exit, which a traced process refuses.
    std::vector<std::string> argv = {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq", "-y",
                                     "-e", "trace=fsync", "-o", calls};
    for (const std::string& a : StationCommand({"--count", "1"})) argv.push_back(a);
    CommandResult r = RunCommand(argv, dir.Path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string synced = ReadFile(calls);
    const bool folderSynced = synced.find("fsync(") != std::string::npos &&
                              synced.find("<" + std::filesystem::canonical(dir.Path()).string() + ">") != std::string::npos;
    EXPECT_EQ(folderSynced, run == 0) << (run == 0 ? "a new file" : "a file that was there") << "\n" << synced;
  }
}

TEST_F(Station, ARecordThatIsNoRegularFileIsRefusedWithoutWaiting) {
  AddMeter({.runs = 0});
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> argv = StationCommand({});
  *(std::find(argv.begin(), argv.end(), "--record") + 1) = fifo;
  CommandResult r = StartedCommand(argv, dir.Path()).Wait(30s);

  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("is not a regular file. Nothing was sent to any meter."), std::string::npos) << r.err;
}

TEST_F(Station, AFirmwareThatDoesNotLoadLeavesNoRecordFile) {
  AddMeter({.runs = 0});
  std::vector<std::string> argv = StationCommand({});
  argv.back() = "missing.bin";
  CommandResult r = RunCommand(argv, dir.Path());

  EXPECT_EQ(r.status, 1) << r.out << r.err;
  struct stat st {};
  EXPECT_NE(stat(dir.File("record.jsonl").c_str(), &st), 0) << "no empty record file";
}

TEST_F(Station, LooseNumbersAndOneDeviceUnderTwoNamesAreUsageErrors) {
  AddMeter({.runs = 0});
  const std::string device = sims[0]->DevicePath();
  const std::string real = std::filesystem::canonical(device).string();
  const std::string sameAgain = std::filesystem::path(real).parent_path().string() + "/../" +
                                std::filesystem::path(real).parent_path().filename().string() + "/" +
                                std::filesystem::path(real).filename().string();
  struct Case {
    std::vector<std::string> more;
    const char* said;
  } cases[] = {
      {{"--silence", "0.0004"}, "--silence takes seconds"},
      {{"--silence", "1e3"}, "--silence takes seconds"},
      {{"--silence", " 3"}, "--silence takes seconds"},
      {{"--silence", "inf"}, "--silence takes seconds"},
      {{"--count", "1e3"}, "--count takes a whole number"},
      {{"--count", "0x10"}, "--count takes a whole number"},
      {{"--count", " 3"}, "--count takes a whole number"},
      {{"--count", "+3"}, "--count takes a whole number"},
      {{"--count", "0"}, "--count takes a whole number"},
      {{"--run-limit", "-1"}, "--run-limit takes seconds"},
      {{"--port", real}, "are the same device"},
      {{"--port", sameAgain}, "are the same device"},
      {{"--port", "7"}, "are the same device"},  // mapped to it in the settings file
  };
  dir.Write("Lib/QR7430.ini", "[DEVICES]\ncom7=" + device + "\n");
  for (const Case& c : cases) {
    // Wait-limited: a value taken would start a station that waits for meters.
    CommandResult r = StartedCommand(StationCommand(c.more), dir.Path()).Wait(30s);
    EXPECT_EQ(r.status, 2) << c.more.back() << ": " << r.out << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << c.more.back() << ": " << r.err;
  }
  struct stat st {};
  EXPECT_NE(stat(dir.File("record.jsonl").c_str(), &st), 0) << "nothing was started";
}

}  // namespace
}  // namespace qr::test

// The station as a service: its options from a file, systemd's notifications, a stop that lets
// the run finish, and ports that follow a hub.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace qr::test {
namespace {

// The service manager's end of sd_notify: a datagram socket at NOTIFY_SOCKET's path, every
// assignment it receives kept in order ("READY=1", "STATUS=...").
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : m_path(std::move(path)) {
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    m_thread = std::thread([this] { Receive(); });
  }
  ~NotifySocket() {
    m_quit = true;
    m_thread.join();
    close(m_fd);
  }
  const std::string& Path() const { return m_path; }

  // Waits until `count` assignments equal to `text` have come; false after kStationLimit.
  bool WaitFor(const std::string& text, size_t count = 1) {
    std::unique_lock lock(m_mutex);
    return m_came.wait_for(lock, kStationLimit, [&] { return CountLocked(text) >= count; });
  }
  size_t Count(const std::string& text) {
    std::lock_guard lock(m_mutex);
    return CountLocked(text);
  }
  std::vector<std::string> All() {
    std::lock_guard lock(m_mutex);
    return m_lines;
  }

 private:
  size_t CountLocked(const std::string& text) const {
    return static_cast<size_t>(std::count(m_lines.begin(), m_lines.end(), text));
  }
  void Receive() {
    while (!m_quit) {
      pollfd fd{m_fd, POLLIN, 0};
      if (poll(&fd, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      std::lock_guard lock(m_mutex);
      for (const std::string& line : Lines(std::string(buffer, static_cast<size_t>(n)))) m_lines.push_back(line);
      m_came.notify_all();
    }
  }

  std::string m_path;
  int m_fd = -1;
  std::atomic<bool> m_quit{false};
  std::mutex m_mutex;
  std::condition_variable m_came;
  std::vector<std::string> m_lines;
  std::thread m_thread;
};

// A config file's mistakes are usage errors that name the file, the line and the key; what the
// command line gives wins over the file and is told as the command line's.
TEST(StationConfig, MistakesNameTheFileTheLineAndTheKey) {
  struct Case {
    const char* file;  // nullptr: no file
    std::vector<std::string> more;
    const char* error;
  };
  const Case cases[] = {
      {nullptr, {}, "Error: cannot read the config file station.conf"},
      {"[STATON]\nport = 1\n", {}, "Error: the config file station.conf has no [STATION] section."},
      {"[STATION]\n; a comment\n  # port = 1\ncolour = red\n", {}, "Error: station.conf, line 4: unknown key colour in [STATION]; the keys are port, crystal,"},
      {"[STATION]\nconfig = other.conf\n", {}, "Error: station.conf, line 2: unknown key config "},
      {"[STATION]\nport = 1\nPort = 2\n", {}, "Error: station.conf, line 3: the key port is given twice (also on line 2)"},
      {"[STATION]\njson = maybe\n", {}, "Error: station.conf, line 2: the key json is yes or no, not \"maybe\"."},
      {"[STATION]\nport /dev/ttyUSB0\n", {}, "Error: station.conf, line 2: \"port /dev/ttyUSB0\" is no key = value line."},
      {"[STATION]\nport = 1\ncrystal = 15M\nfiles = a.s\n", {}, "Error: station.conf, line 3, key crystal: --crystal takes 4M,"},
      {"[STATION]\nport = 1 0\ncrystal = 16M\nfiles = a.s\n", {}, "Error: station.conf, line 2, key port: --port takes a port number"},
      {"[STATION]\nport = 1 1\ncrystal = 16M\nfiles = a.s\n", {}, "Error: station.conf, line 2, key port: the port \"1\" is given twice."},
      {"[STATION]\nport = 1\ncrystal = 16M\nsilence = 2\nfiles = a.s\n", {}, "Error: station.conf, line 4, key silence: --silence takes seconds"},
      {"[STATION]\nport = 1\ncrystal = 16M\nrun-limit = soon\nfiles = a.s\n", {}, "Error: station.conf, line 4, key run-limit: --run-limit takes"},
      {"[STATION]\nport = 1\ncrystal = 16M\ncount = 0\n", {"a.s"}, "Error: station.conf, line 4, key count: --count takes"},
      {"[STATION]\nport = 1\ncrystal = 16M\nfiles =\n", {}, "Error: no firmware file to load."},
      // The command line's values are its own: the file's 15M is never read.
      {"[STATION]\nport = 1\ncrystal = 15M\nfiles = a.s\n", {"--crystal", "16M", "--silence", "2"}, "Error: --silence takes seconds"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.file) dir.Write("station.conf", c.file);
    std::vector<std::string> argv = {QR7430_FLASH, "station", "--config", "station.conf"};
    argv.insert(argv.end(), c.more.begin(), c.more.end());
    CommandResult r = RunCommand(argv, dir.Path());
    EXPECT_EQ(r.status, 2) << (c.file ? c.file : "(no file)") << r.err;
    EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << (c.file ? c.file : "(no file)") << "\n" << r.err;
  }
}

TEST_F(Station, AConfigFileGivesEveryOptionAndTheCommandLineWins) {
  AddMeter({.runs = 1});
  AddMeter({.runs = 1});
  dir.Write("station.conf", "; the line's station\n[STATION]\nport = " + sims[0]->DevicePath() + " " +
                                sims[1]->DevicePath() + "\ncrystal = 16M\nlib = " + dir.File("Lib") +
                                "\nrecord = " + dir.File("record.jsonl") +
                                "\noperator = Ana Lopez\ncount = 5\nreserve-program = no\njson = no\n"
                                "files = code.bin font.bin\n");
  CommandResult r =
      StartedCommand({QR7430_FLASH, "station", "--config", "station.conf", "--count", "2"}, dir.Path())
          .Wait(kStationLimit);

  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Lines(r.out).back(), "Meters: 2 done, 0 failed.");
  ExpectMetersWentAsPlanned();
  for (size_t m = 0; m < 2; ++m) {
    ASSERT_EQ(RecordsOf(m).size(), 1u) << "meter " << m + 1;
    EXPECT_EQ(Field(RecordsOf(m)[0], "operator"), "Ana Lopez") << "a name with a blank is one value";
  }
}

// Type=notify: ready once the ports serve, the status line kept current, the watchdog pinged at
// half its interval; on SIGTERM stopping, the run under way finished and recorded, status 0.
TEST_F(Station, AsAServiceItTellsSystemdAndASigtermLetsTheRunFinish) {
  AddMeter({.runs = 1});
  NotifySocket notify(dir.File("notify"));
  std::vector<std::string> argv = {"env", "NOTIFY_SOCKET=" + notify.Path(), "WATCHDOG_USEC=200000"};
  for (const std::string& a : StationCommand({})) argv.push_back(a);
  StartedCommand station(argv, dir.Path());
  ASSERT_TRUE(notify.WaitFor("READY=1")) << station.Out();
  ASSERT_TRUE(station.WaitForOutput("section C", kStationLimit)) << station.Out();
  EXPECT_TRUE(notify.WaitFor("STATUS=1 ports: 1 updating, 0 waiting; 0 done, 0 failed"));
  const size_t pings = notify.Count("WATCHDOG=1");
  EXPECT_TRUE(notify.WaitFor("WATCHDOG=1", pings + 3)) << "the loop pings while it turns";
  station.Signal(SIGTERM);
  EXPECT_TRUE(notify.WaitFor("STOPPING=1"));
  CommandResult r = station.Wait(kStationLimit);

  ExpectOneMeterDoneOnTheFirstPort(r);
  const std::vector<std::string> told = notify.All();
  const auto at = [&](const std::string& text) { return std::find(told.begin(), told.end(), text) - told.begin(); };
  EXPECT_LT(at("READY=1"), at("STOPPING=1"));
  EXPECT_LT(at("STOPPING=1"), at("STATUS=0 ports: 0 updating, 0 waiting; 1 done, 0 failed"))
      << "the last status counts the meter that finished after the stop";
}

// A port given as a glob: an adapter whose name appears once the station runs is a port at once.
TEST_F(Station, APortPatternTakesAnAdapterThatAppearsLater) {
  std::filesystem::create_directories(dir.File("adapters"));
  std::filesystem::create_directories(dir.File("by-path"));
  AddMeter({.runs = 1, .link = "adapters/meter1"});
  NotifySocket notify(dir.File("notify"));
  StartedCommand station(StationOn({"env", "NOTIFY_SOCKET=" + notify.Path(), QR7430_FLASH, "station", "--port",
                                    dir.File("by-path/pci-*-usb-0:1.*-port0")},
                                   {"--count", "1"}),
                         dir.Path());
  ASSERT_TRUE(notify.WaitFor("STATUS=0 ports: 0 updating, 0 waiting; 0 done, 0 failed")) << station.Out();
  const std::string name = dir.File("by-path/pci-0000:00:14.0-usb-0:1.3-port0");
  std::filesystem::create_symlink(sims[0]->DevicePath(), name);
  CommandResult r = station.Wait(kStationLimit);

  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("port " + name + ": found; it takes meters from now on."), std::string::npos) << r.out;
  EXPECT_EQ(Lines(r.out).back(), "Meters: 1 done, 0 failed.");
  ExpectMetersWentAsPlanned();
  std::vector<std::string> records = Lines(ReadFile(dir.File("record.jsonl")));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Field(records[0], "port"), name);
  EXPECT_EQ(Field(records[0], "result"), "done");
}

// An adapter that appears once the firmware files have changed on disk: its worker loads another
// image than the station's, so the port takes no meter and says so, and the station goes on.
TEST_F(Station, APortFoundAfterTheFirmwareChangedIsNotServed) {
  std::filesystem::create_directories(dir.File("by-path"));
  NotifySocket notify(dir.File("notify"));
  StartedCommand station(StationOn({"env", "NOTIFY_SOCKET=" + notify.Path(), QR7430_FLASH, "station", "--port",
                                    dir.File("by-path/pci-*-port0")},
                                   {}),
                         dir.Path());
  ASSERT_TRUE(notify.WaitFor("READY=1")) << station.Out();
  dir.Write("font.bin", SectionFile(Pattern(5000, 4), 'F'));
  const std::string name = dir.File("by-path/pci-0000:00:14.0-usb-0:1.2-port0");
  std::filesystem::create_symlink(dir.File("absent"), name);
  ASSERT_TRUE(station.WaitForOutput("  not served  ", kStationLimit)) << station.Out();
  station.Signal(SIGTERM);
  CommandResult r = station.Wait(kStationLimit);

  EXPECT_NE(r.out.find("Error: port " + name + ": the firmware did not load as it did at the start"), std::string::npos)
      << r.out;
  EXPECT_EQ(Lines(r.out).back(), "Meters: 0 done, 0 failed.");
}

// An adapter of a pattern pulled in mid-run: its meter fails, and its port waits as "gone".
TEST_F(Station, AnAdapterOfAPatternThatGoesIsShownAsGone) {
  std::filesystem::create_directories(dir.File("adapters"));
  std::filesystem::create_directories(dir.File("by-path"));
  AddMeter({.runs = 1, .hangupIn = 'C', .link = "adapters/meter1"});  // its name goes with the cut
  std::filesystem::create_symlink(sims[0]->DevicePath(), dir.File("by-path/pci-0000:00:14.0-usb-0:1.1-port0"));
  StartedCommand station(StationOn({QR7430_FLASH, "station", "--port", dir.File("by-path/pci-*-port0")}, {}),
                         dir.Path());
  ASSERT_TRUE(station.WaitForOutput("  gone  ", kStationLimit)) << station.Out();
  station.Signal(SIGTERM);
  CommandResult r = station.Wait(kStationLimit);

  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(Lines(r.out).back(), "Meters: 0 done, 1 failed.");
  std::vector<std::string> records = Lines(ReadFile(dir.File("record.jsonl")));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Field(records[0], "cause"), "line_lost");
}

// With its output going to the journal (JOURNAL_STREAM names it, as systemd sets it), each meter
// is one entry with its fields, seen here as the station hands it to journald's socket; with its
// output elsewhere, there is none. strace shows each field as an iov_base="FIELD=VALUE".
TEST_F(Station, WithItsOutputInTheJournalEachMeterIsOneEntryWithItsFields) {
  AddMeter({.runs = 2});
  const std::string calls = dir.File("calls.txt");
  for (bool journal : {true, false}) {
    std::vector<std::string> argv = {
        "bash", "-c",
        std::string(journal ? "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1); " : "unset JOURNAL_STREAM; ") +
            "exec \"$@\"",
        "station", "env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq", "-s", "4096", "-e", "trace=sendmsg",
        "-o", calls};
    for (const std::string& a : StationCommand({"--count", "1", "--operator", "Ana", "--station", "line-3"}))
      argv.push_back(a);
    CommandResult r = RunCommand(argv, dir.Path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string sent = ReadFile(calls);
    if (!journal) {
      EXPECT_EQ(sent.find("MESSAGE_ID="), std::string::npos) << sent;
      continue;
    }
    const std::string port = sims[0]->DevicePath();
    for (const std::string& field :
         {"MESSAGE=Meter on port " + port + " (" + port + ") updated in ",
          std::string("MESSAGE_ID=21ecd3bb51fe4c3cba98828d1bf9fa8a"), std::string("PRIORITY=6"), "QR7430_PORT=" + port,
          "QR7430_DEVICE=" + port, std::string("QR7430_RESULT=done"), std::string("QR7430_CAUSE=\""),
          std::string("QR7430_SECONDS="), std::string("QR7430_SEQ=1\""),
          "QR7430_IMAGE_SHA256=" + Field(RecordsOf(0)[0], "image_sha256"), std::string("QR7430_STATION=line-3"),
          std::string("QR7430_OPERATOR=Ana")})
      EXPECT_NE(sent.find(field), std::string::npos) << field << "\n" << sent;
    EXPECT_EQ(sent.find("MESSAGE_ID="), sent.rfind("MESSAGE_ID=")) << "one entry for the one meter";
  }
}

}  // namespace
}  // namespace qr::test
