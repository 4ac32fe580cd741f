// The station's record lines and file: valid JSON and UTF-8 whatever the names, chained line to
// line, never a FIFO, and whole lines only.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <sstream>

#include "station/record_json.h"
#include "station/sha256.h"
#include "frontend/json_text.h"
#include "station/station_record.h"
#include "support/temp_dir.h"

namespace qr::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

cli::MeterRecord AMeter(std::string reason = {}) {
  cli::MeterRecord meter;
  meter.started = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765800000123));
  meter.ended = meter.started + 61s;
  meter.port = "/dev/ttyUSB0";
  meter.device = "/dev/ttyUSB0";
  meter.variant = 'C';
  meter.crystal = "27M";
  meter.imageSha256 = std::string(64, 'a');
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
    EXPECT_TRUE(IsUtf8(json)) << json;
    EXPECT_TRUE(cli::ParseJson(json)) << json;
  }
}

TEST(RecordText, ANameThatIsNotUtf8KeepsItsBytesInHex) {
  const std::vector<cli::FirmwareFile> files = {{"c\xF6" "de.bin", std::string(64, 'b')},
                                                {"font\xE2\x80\xA8.bin", std::string(64, 'c')}};
  const std::string line = cli::RecordLine(AMeter(), files, {"line 3", "", "qr7430-flash 2.0.1.0", 7, "ab"});
  ASSERT_EQ(line.back(), '\n');
  EXPECT_TRUE(IsUtf8(line));
  EXPECT_EQ(line.find("\xE2\x80\xA8"), std::string::npos) << "U+2028 is escaped";
  std::optional<cli::JsonValue> record = cli::ParseJson(line);
  ASSERT_TRUE(record) << line;
  const cli::JsonValue* list = record->Find("files");
  ASSERT_TRUE(list && list->items.size() == 2) << line;
  EXPECT_EQ(list->items[0].Text("path"), "c\xEF\xBF\xBD" "de.bin");
  EXPECT_EQ(list->items[0].Text("path_bytes"), "63f6" "64652e62696e");
  EXPECT_EQ(list->items[1].Text("path"), "font\xE2\x80\xA8.bin");
  EXPECT_EQ(list->items[1].Find("path_bytes"), nullptr) << "a UTF-8 name needs no twin";
  EXPECT_EQ(record->Find("format")->number, cli::kRecordFormat);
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
    EXPECT_FALSE(cli::ParseJson(bad)) << bad;
  std::string deep(10000, '[');
  EXPECT_FALSE(cli::ParseJson(deep)) << "no stack exhausted by nesting";
  std::optional<cli::JsonValue> pair = cli::ParseJson("\"\\ud83d\\udce1\"");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->text, "\xF0\x9F\x93\xA1");
}

class RecordFileTest : public testing::Test {
 protected:
  std::string Append(cli::RecordFile& file, const std::string& reason = {}) {
    std::string why;
    EXPECT_TRUE(file.Append(AMeter(reason), {{"app.s", std::string(64, 'd')}}, why)) << why;
    return why;
  }
  TempDir dir;
};

TEST_F(RecordFileTest, EachLineCarriesItsNumberAndTheHashOfTheLineBefore) {
  const std::string path = dir.File("record.jsonl");
  {
    cli::RecordFile file;
    std::string reason;
    ASSERT_TRUE(file.Open(path, reason)) << reason;
    file.SetIdentity("line 3", "Ana", "qr7430-flash 2.0.1.0");
    Append(file);
    Append(file, "The meter sent nothing.");
  }
  {
    cli::RecordFile again;  // a station started again on the same record goes on with its chain
    std::string reason;
    ASSERT_TRUE(again.Open(path, reason)) << reason;
    again.SetIdentity("line 3", "Ana", "qr7430-flash 2.0.1.0");
    Append(again);
  }
  std::vector<std::string> lines = LinesOf(ReadFile(path));
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::optional<cli::JsonValue> record = cli::ParseJson(lines[i]);
    ASSERT_TRUE(record) << lines[i];
    EXPECT_EQ(record->Find("seq")->number, static_cast<double>(i + 1));
    EXPECT_EQ(record->Text("prev"), i ? cli::LineSha256(lines[i - 1]) : "");
    EXPECT_EQ(record->Text("operator"), "Ana");
  }
  cli::Sha256 hash;
  hash.Add(lines[0]);
  EXPECT_EQ(cli::LineSha256(lines[0] + "\n"), hash.HexDigest()) << "the bytes without the line feed";
}

TEST_F(RecordFileTest, AHalfLineLeftByOthersIsEndedBeforeTheNextRecord) {
  const std::string path = dir.Write("record.jsonl", "{\"seq\":1}\n{\"half\":");
  cli::RecordFile file;
  std::string reason;
  ASSERT_TRUE(file.Open(path, reason)) << reason;
  Append(file);
  std::vector<std::string> lines = LinesOf(ReadFile(path));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "{\"half\":");
  std::optional<cli::JsonValue> record = cli::ParseJson(lines[2]);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Find("seq")->number, 3);
  EXPECT_EQ(record->Text("prev"), cli::LineSha256("{\"half\":"));
}

TEST_F(RecordFileTest, WhatIsNoRegularFileIsRefusedAtOnce) {
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<std::string, const char*> cases[] = {
      {fifo, "is not a regular file"}, {"/dev/null", "is not a regular file"},
      {"/dev/full", "is not a regular file"}, {dir.Path(), "is a directory"}};
  for (const auto& [path, why] : cases) {
    auto opened = std::async(std::launch::async, [&] {
      cli::RecordFile file;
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
