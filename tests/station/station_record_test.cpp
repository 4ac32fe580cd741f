// The station's record lines and file: valid JSON and UTF-8 whatever the names, chained line to
// line, never a FIFO, and whole lines only.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <functional>
#include <future>
#include <sstream>

#include "station/record_json.h"
#include "station/record_report.h"
#include "station/sha256.h"
#include "frontend/json_text.h"
#include "station/station_record.h"
#include "support/temp_dir.h"

namespace qr::test {
namespace {

using namespace std::chrono_literals;

// getline drops the line feed, so "a\nb" and "a\nb\n" both give two lines and an empty text gives
// none. Whether the last line was ended can't be told from the result: a test that cares must look
// at the text itself.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// An empty reason makes a meter that is done, any other text one that failed with cause
// meter_error. The start is a fixed instant, 1765800000123 ms after the epoch, which the record
// must show as 2025-12-15T12:00:00.123Z, so changing it breaks that check.
station::MeterRecord AMeter(std::string reason = {}) {
  station::MeterRecord meter;
  meter.started = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765800000123));
  meter.ended = meter.started + 61s;
  meter.port = "/dev/ttyUSB0";
  meter.device = "/dev/ttyUSB0";
  meter.variant = 'C';
  meter.crystal = "27M";
  meter.imageSha256 = std::string(64, 'a');
  // Taken before the reason is moved from: after the move the parameter's content is unspecified,
  // which is why the cause below is chosen by meter.done.
  meter.done = reason.empty();
  meter.reason = std::move(reason);
  if (!meter.done) meter.cause = "meter_error";
  return meter;
}

TEST(RecordText, EveryTextBecomesValidJsonAndUtf8) {
  struct Case {
    const char* text;
    const char* json;
  } cases[] = {
      {"app.s", "\"app.s\""},
      {"quote \" and \\", "\"quote \\\" and \\\\\""},
      {"tab\tnewline\n", "\"tab\\u0009newline\\u000a\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xA1", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xA1\""},  // kept as it is
      {"line\xE2\x80\xA8para\xE2\x80\xA9", "\"line\\u2028para\\u2029\""},
      {"latin1 \xE9t\xE9", "\"latin1 \\ufffdt\\ufffd\""},
      {"overlong \xC0\xAF", "\"overlong \\ufffd\\ufffd\""},
      {"surrogate \xED\xA0\x80", "\"surrogate \\ufffd\\ufffd\\ufffd\""},
      {"beyond \xF4\x90\x80\x80", "\"beyond \\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"cut \xE2\x82", "\"cut \\ufffd\\ufffd\""},
  };
  for (const Case& c : cases) {
    const std::string json = JsonText(c.text);
    EXPECT_EQ(json, c.json) << c.text;
    // These two checks do not depend on the expected text in the table, so a wrong entry there
    // that matches a wrong output is still caught.
    EXPECT_TRUE(IsUtf8(json)) << json;
    EXPECT_TRUE(station::ParseJson(json)) << json;
  }
}

TEST(RecordText, ANameThatIsNotUtf8KeepsItsBytesInHex) {
  // The literal is split after \xF6 because a hex escape takes every hex digit that follows:
  // unsplit, the d and e of "de" would become part of the number.
  const std::vector<station::FirmwareFile> files = {{"c\xF6" "de.bin", std::string(64, 'b')},
                                                {"font\xE2\x80\xA8.bin", std::string(64, 'c')}};
  // The place's values are, in order, station, operator, tool, sequence number and the hash of the
  // line before. The empty operator must still come out as a member, with an empty text.
  const std::string line = station::RecordLine(AMeter(), files, {"line 3", "", "qr7430-flash 2.0.1.0", 7, "ab"});
  ASSERT_EQ(line.back(), '\n');
  EXPECT_TRUE(IsUtf8(line));
  EXPECT_EQ(line.find("\xE2\x80\xA8"), std::string::npos) << "U+2028 is escaped";
  std::optional<station::JsonValue> record = station::ParseJson(line);
  ASSERT_TRUE(record) << line;
  const station::JsonValue* list = record->Find("files");
  ASSERT_TRUE(list && list->items.size() == 2) << line;
  // EF BF BD is U+FFFD in UTF-8. It stands for any bad byte, so two different names could give the
  // same path; path_bytes keeps them apart, here 63 for c, f6 for the bad byte, 64 for d and so
  // on.
  EXPECT_EQ(list->items[0].Text("path"), "c\xEF\xBF\xBD" "de.bin");
  EXPECT_EQ(list->items[0].Text("path_bytes"), "63f6" "64652e62696e");
  EXPECT_EQ(list->items[1].Text("path"), "font\xE2\x80\xA8.bin");
  EXPECT_EQ(list->items[1].Find("path_bytes"), nullptr) << "a UTF-8 name needs no twin";
  EXPECT_EQ(record->Find("format")->number, station::kRecordFormat);
  EXPECT_EQ(record->Find("seq")->number, 7);
  EXPECT_EQ(record->Text("station"), "line 3");
  EXPECT_EQ(record->Text("operator"), "");
  EXPECT_EQ(record->Text("tool"), "qr7430-flash 2.0.1.0");
  EXPECT_EQ(record->Text("prev"), "ab");
  EXPECT_EQ(record->Text("started"), "2025-12-15T12:00:00.123Z");
  EXPECT_EQ(record->Text("result"), "done");
  EXPECT_EQ(record->Text("cause"), "");
}

TEST(RecordJson, RefusesWhatOtherReadersRefuse) {
  for (const char* bad : {"", "{", "{\"a\":1,}", "[1 2]", "\"\xFF\"", "\"\\ud800\"", "\"\\udc00\"", "\"a\nb\"",
                          "01", "1.", "{\"a\":1} x", "tru", "\"\\x41\""})
    EXPECT_FALSE(station::ParseJson(bad)) << bad;
  // The brackets are never closed, so the text is invalid at any depth. What counts is that the
  // parser returns with a refusal instead of crashing on the way down.
  std::string deep(10000, '[');
  EXPECT_FALSE(station::ParseJson(deep)) << "no stack exhausted by nesting";
  // A high and a low surrogate make one code point: 0x10000 + (0x3D << 10) + 0xE1 = 0x1F4E1, which
  // is F0 9F 93 A1 in UTF-8. Either half alone is refused, as the list above shows.
  std::optional<station::JsonValue> pair = station::ParseJson("\"\\ud83d\\udce1\"");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->text, "\xF0\x9F\x93\xA1");
}

// GoogleTest makes a new fixture for each test, so each has a folder of its own and the tests can
// all use the name record.jsonl.
class RecordFileTest : public testing::Test {
 protected:
  // For appends that must succeed; a refusal is reported but does not end the test. Tests that
  // expect a refusal call the file's own Append and read the reason.
  std::string Append(station::RecordFile& file, const std::string& reason = {}) {
    std::string why;
    EXPECT_TRUE(file.Append(AMeter(reason), {{"app.s", std::string(64, 'd')}}, why)) << why;
    return why;
  }
  TempDir dir;
};

TEST_F(RecordFileTest, EachLineCarriesItsNumberAndTheHashOfTheLineBefore) {
  const std::string path = dir.File("record.jsonl");
  {
    // The block ends this object before the next one opens the path: while one RecordFile holds a
    // record, a second is refused, even in the same process.
    station::RecordFile file;
    std::string reason;
    ASSERT_TRUE(file.Open(path, reason)) << reason;
    file.SetIdentity("line 3", "Ana", "qr7430-flash 2.0.1.0");
    Append(file);
    Append(file, "The meter sent nothing.");
  }
  {
    station::RecordFile again;  // a station started again on the same record goes on with its chain
    std::string reason;
    ASSERT_TRUE(again.Open(path, reason)) << reason;
    again.SetIdentity("line 3", "Ana", "qr7430-flash 2.0.1.0");
    Append(again);
  }
  std::vector<std::string> lines = LinesOf(ReadFile(path));
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::optional<station::JsonValue> record = station::ParseJson(lines[i]);
    ASSERT_TRUE(record) << lines[i];
    EXPECT_EQ(record->Find("seq")->number, static_cast<double>(i + 1));
    EXPECT_EQ(record->Text("prev"), i ? station::LineSha256(lines[i - 1]) : "");
    EXPECT_EQ(record->Text("operator"), "Ana");
  }
  station::Sha256 hash;
  hash.Add(lines[0]);
  // The hash is the same with or without the line feed. The tests need that: LinesOf gives lines
  // without it, RecordLine gives them with it.
  EXPECT_EQ(station::LineSha256(lines[0] + "\n"), hash.HexDigest()) << "the bytes without the line feed";
}

// What a station crashed in the middle of a write leaves: whole lines, then part of one.
std::string CrashedRecord() {
  station::LedgerPlace place{"line 3", "Ana", "qr7430-flash 2.0.1.0", 1, ""};
  const std::string first = station::RecordLine(AMeter(), {}, place);
  place.seq = 2;
  place.prev = station::LineSha256(first);
  // A full line holds two hashes of 64 digits, the image's and prev, so 90 bytes always stop short
  // of its end and leave no line feed.
  return first + station::RecordLine(AMeter(), {}, place).substr(0, 90);
}

TEST_F(RecordFileTest, ALineCutByACrashIsEndedMarkedAndTheChainGoesOn) {
  const std::string crashed = CrashedRecord();
  const std::string path = dir.Write("record.jsonl", crashed);
  {
    station::RecordFile file;
    file.SetIdentity("line 3", "Ana", "qr7430-flash 2.0.1.0");
    std::string reason;
    ASSERT_TRUE(file.Open(path, reason)) << reason;
    EXPECT_EQ(file.Notice(),
              "The record file ended in the middle of line 2 (90 bytes; a crash while it was written): line 3 marks "
              "the cut and the record goes on after it.");
    Append(file);
  }
  const std::string text = ReadFile(path);
  std::vector<std::string> lines = LinesOf(text);
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_EQ(text.substr(0, crashed.size() + 1), crashed + "\n") << "the bytes as they were, ended";
  std::optional<station::Json> mark = station::ReadJson(lines[2]);
  ASSERT_TRUE(mark) << lines[2];
  EXPECT_EQ(station::MemberCount(*mark, "cut_line"), 2u);
  EXPECT_EQ(station::MemberCount(*mark, "cut_bytes"), 90u);
  EXPECT_EQ(station::MemberCount(*mark, "seq"), 3u);
  // The mark's prev is the hash of the cut bytes as they stand, everything after the first line
  // feed, so the broken line stays covered by the chain.
  EXPECT_EQ(station::MemberText(*mark, "prev"), station::LineSha256(crashed.substr(crashed.find('\n') + 1)));
  EXPECT_EQ(station::MemberCount(*station::ReadJson(lines[3]), "seq"), 4u);
  // And report takes it as the station left it.
  station::RecordSet set;
  station::ReadRecordText("record.jsonl", text, set);
  EXPECT_TRUE(set.chains[0].Intact()) << station::ReportText(set);
  EXPECT_EQ(set.chains[0].cuts, std::vector<uint64_t>{2});
  EXPECT_EQ(set.meters.size(), 2u);
}

TEST_F(RecordFileTest, AFileThatIsNoRecordIsRefusedUntouched) {
  const std::string firmware = "S00F000068656C6C6F202020202000003C\nS1130000285F245F2212226A000424290008237C2A\n";
  // The bool says whether Open takes the file. An empty file and the first 40 bytes of a record
  // line, with no line feed yet, are taken; valid JSON alone is not enough.
  const std::pair<std::string, bool> cases[] = {
      {firmware, false},
      {"\x7f" "ELF\x02\x01\x01", false},
      {"{\"name\":\"x\"}\n", false},  // JSON, but no record
      {"", true},
      {CrashedRecord().substr(0, 40), true},  // a record of one line, cut off
      {LinesOf(CrashedRecord())[0] + "\n", true},
      {"{\"started\":\"2025-12-15T11:00:00.000Z\",\"result\":\"done\"}\n", true},  // before the ledger
  };
  for (const auto& [bytes, taken] : cases) {
    const std::string path = dir.Write("file", bytes);
    station::RecordFile file;
    std::string reason;
    EXPECT_EQ(file.Open(path, reason), taken) << testing::PrintToString(bytes) << reason;
    if (!taken) {
      EXPECT_EQ(reason, "is not a station's record (its first line is no record line): name a new file or a record");
      EXPECT_EQ(ReadFile(path), bytes);
    }
  }
}

TEST_F(RecordFileTest, OneStationHoldsTheFileForItsLife) {
  const std::string path = dir.File("record.jsonl");
  station::RecordFile first;
  std::string reason;
  ASSERT_TRUE(first.Open(path, reason)) << reason;
  {
    station::RecordFile second;
    EXPECT_FALSE(second.Open(path, reason));
    EXPECT_EQ(reason, "is in use by another station (process " + std::to_string(getpid()) + ")");
  }
  // The refused object is gone by now. The first must still be able to write, and the count of one
  // shows that the second left no line behind.
  Append(first);
  EXPECT_EQ(LinesOf(ReadFile(path)).size(), 1u);
}

TEST_F(RecordFileTest, ALineIsNeverWrittenToAFileNoLongerAtThePath) {
  const std::string path = dir.File("record.jsonl");
  // Each change is made between a good append and one that must fail. In the last two the path
  // leads to a regular file again, so it is not enough that something can be opened there: it must
  // be the file that was opened.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"the record file was removed", [&] { ASSERT_EQ(unlink(path.c_str()), 0); }},
      {"the record file was removed or renamed", [&] { ASSERT_EQ(rename(path.c_str(), (path + ".old").c_str()), 0); }},
      {"the record file was replaced", [&] { ASSERT_EQ(rename(path.c_str(), (path + ".old").c_str()), 0);
                                             dir.Write("record.jsonl", ""); }},
      {"the record file was replaced", [&] { ASSERT_EQ(rename(path.c_str(), (path + ".old").c_str()), 0);
                                             ASSERT_EQ(symlink("elsewhere", path.c_str()), 0); dir.Write("elsewhere", ""); }},
  };
  for (const auto& [why, change] : cases) {
    // Clears what the case before left, or Open would meet its link or its old record. The result
    // is ignored because the names often do not exist.
    for (const char* name : {"record.jsonl", "record.jsonl.old", "elsewhere"}) unlink(dir.File(name).c_str());
    station::RecordFile file;
    std::string reason;
    ASSERT_TRUE(file.Open(path, reason)) << reason;
    Append(file);
    // An ASSERT that fails inside a change leaves only that lambda; the loop still goes on to the
    // append below.
    change();
    EXPECT_FALSE(file.Append(AMeter(), {}, reason)) << why;
    EXPECT_NE(reason.find(why), std::string::npos) << reason;
  }
}

TEST_F(RecordFileTest, PathsThatNameOneFileAreKnown) {
  dir.Write("a", "x");
  ASSERT_EQ(symlink("a", dir.File("link").c_str()), 0);
  ASSERT_EQ(link(dir.File("a").c_str(), dir.File("hard").c_str()), 0);
  EXPECT_TRUE(station::SameFile(dir.File("a"), dir.File("link")));
  // A hard link is a second name with a path of its own, so comparing resolved paths would not
  // match the two; the file's identity has to be compared.
  EXPECT_TRUE(station::SameFile(dir.File("a"), dir.File("hard")));
  // Neither name exists, so there is no file to compare and only the paths can tell.
  EXPECT_TRUE(station::SameFile(dir.File("new"), dir.Path() + "/./new")) << "a file not made yet";
  EXPECT_FALSE(station::SameFile(dir.File("a"), dir.File("new")));
  EXPECT_FALSE(station::SameFile(dir.File("new"), dir.File("other")));
}

TEST_F(RecordFileTest, WhatIsNoRegularFileIsRefusedAtOnce) {
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<std::string, const char*> cases[] = {
      {fifo, "is not a regular file"}, {"/dev/null", "is not a regular file"},
      {"/dev/full", "is not a regular file"}, {dir.Path(), "is a directory"}};
  for (const auto& [path, why] : cases) {
    // Opening a FIFO for reading or for writing alone normally blocks until the other end is
    // opened. Open therefore runs on a thread of its own, so that the wait below can time out and
    // name the path.
    auto opened = std::async(std::launch::async, [&] {
      station::RecordFile file;
      std::string reason;
      const bool ok = file.Open(path, reason);
      return std::make_pair(ok, reason);
    });
    ASSERT_EQ(opened.wait_for(10s), std::future_status::ready) << path << " hangs the station";
    auto [ok, reason] = opened.get();
    EXPECT_FALSE(ok) << path;
    EXPECT_EQ(reason, why) << path;
  }
}

}  // namespace
}  // namespace qr::test
