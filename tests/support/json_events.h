#pragma once
// The event lines of qr7430-flash --json, read back with the station's strict JSON reader: every
// line one object with the format's version, its time and its kind, or the test fails.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "station/record_json.h"

namespace qr::test {

inline std::vector<station::JsonValue> JsonEventLines(const std::string& out) {
  using Kind = station::JsonValue::Kind;
  EXPECT_TRUE(out.empty() || out.back() == '\n') << "a line cut short:\n" << out;
  std::vector<station::JsonValue> events;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::optional<station::JsonValue> event = station::ParseJson(line);
    if (!event || event->kind != Kind::Object) {
      ADD_FAILURE() << "not a JSON object: " << line;
      continue;
    }
    const station::JsonValue* version = event->Find("v");
    const station::JsonValue* time = event->Find("t");
    EXPECT_TRUE(version && version->kind == Kind::Number && version->text == "1") << line;
    EXPECT_TRUE(time && time->kind == Kind::Number) << line;
    EXPECT_FALSE(event->Text("event").empty()) << line;
    events.push_back(*event);
  }
  return events;
}

// An event in a few words: its kind and what tells it apart ("stage loader1", "section F",
// "open 38400,N,8,1", "result failed silent_meter").
inline std::string EventWords(const station::JsonValue& event) {
  const std::string kind = event.Text("event");
  if (kind == "start") return "start " + event.Text("command");
  if (kind == "open") {
    const station::JsonValue* ok = event.Find("ok");
    return "open " + event.Text("settings") + (ok && ok->boolean ? "" : " failed");
  }
  if (kind == "begin") return "begin " + event.Text("crystal");
  if (kind == "stage") return "stage " + event.Text("stage");
  if (kind == "section") return "section " + event.Text("section");
  if (kind == "box") return "box " + event.Text("caption");
  if (kind == "result") {
    const std::string cause = event.Text("cause");
    return "result " + event.Text("result") + (cause.empty() ? "" : " " + cause);
  }
  return kind;
}

}  // namespace qr::test
