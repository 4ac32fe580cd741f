/*
 * Turns the events of a run into JSON lines, one object a line, for a script to read. RunJson
 * takes events from the fan, drops those that bring nothing new, and hands the rest to
 * JsonEventStream, which adds version, time and port and writes under its own lock. Begin resets
 * the state of the run, Cause stores why it failed, and Result reports that cause, so it has to be
 * called last.
 */
#include "frontend/run_json.h"

#include "frontend/json_text.h"
#include "platform/messages.h"
#include "platform/number_text.h"

namespace qr {

// `fields` is empty or starts with a comma, since it is appended as it stands: ",\"percent\":40"
// lands right after the port and before the closing brace. Building and writing under one lock
// keeps lines from different threads whole.
void JsonEventStream::Write(std::string_view event, std::string_view port, const std::string& fields) {
  std::lock_guard lock(m_mutex);
  if (m_closed) return;
  std::string line = "{\"v\":" + std::to_string(kRunJsonVersion) + ",\"t\":" +
                     FixedDecimal(std::chrono::duration<double>(Clock::now() - m_start).count(), 3) + "," +
                     JsonField("event", event);
  if (!port.empty()) line += "," + JsonField("port", port);
  line += fields + "}\n";
  std::fputs(line.c_str(), m_out);
  // Flushed line by line, so a reader on a pipe gets each event at once and not when a buffer
  // fills.
  std::fflush(m_out);
}

void JsonEventStream::Close() {
  std::lock_guard lock(m_mutex);
  // Only sets the flag: later events are dropped without an error, and m_out itself stays open.
  m_closed = true;
}

const char* RunJson::StageId(RunStage stage) {
  switch (stage) {
    case RunStage::Waiting: return "waiting";
    case RunStage::Loader1: return "loader1";
    case RunStage::Loader2: return "loader2";
    case RunStage::Sections: return "sections";
    case RunStage::Programming: return "programming";
  }
  return "waiting";
}

void RunJson::LineOpened(uint32_t, const std::string& settings, bool opened, const std::string& error) {
  const std::string fields = "," + JsonField("settings", settings) + ",\"ok\":" + (opened ? "true" : "false") +
                             (opened ? std::string() : "," + JsonField("error", error));
  {
    std::lock_guard lock(m_mutex);
    if (opened) {
      // A good open forgets the last failure and the last box, so the same trouble coming back
      // later is told as news.
      m_lastFailedOpen.clear();
      m_lastBox.clear();
    } else if (m_changesOnly) {
      // Settings and error are compared together: a retry that fails the same way is silent, one
      // with another error text is told.
      if (fields == m_lastFailedOpen) return;
      m_lastFailedOpen = fields;
    }
  }
  Write("open", fields);
}

void RunJson::ReportChangesOnly(std::function<bool()> noNews) {
  std::lock_guard lock(m_mutex);
  m_changesOnly = true;
  m_noNews = std::move(noNews);
}

void RunJson::BytesRead(std::span<const uint8_t> bytes) {
  // A section the run took (after the parameter block: a letter before it is a stray byte, and
  // outside a run the same byte is the meter's text), as the cause watch counted it. Only a reply
  // read alone is one the worker acts on: received text costs no look at the cause watch.
  if (bytes.size() != 1) return;
  const std::string asked = m_run.SectionsAsked();
  {
    std::lock_guard lock(m_mutex);
    // The count tells a new section from any other single byte: with "AB" asked and m_sections at
    // 1, the section told is "B"; with m_sections at 2, nothing is.
    if (!m_running || asked.size() <= m_sections) return;
    m_sections = asked.size();
  }
  Write("section", "," + JsonField("section", asked.substr(asked.size() - 1)));
}

void RunJson::LineHungUp() { Write("hangup"); }

void RunJson::Status(uintptr_t code, uintptr_t value, const std::string& text) {
  if (code == STATUS_TEXT) {
    Log(text);
    // The stage is looked at only when a text line arrives, so a stage event follows the log line
    // that came with it.
    const RunStage stage = m_run.Stage();
    {
      std::lock_guard lock(m_mutex);
      if (!m_running || stage == m_stage) return;
      m_stage = stage;
    }
    Write("stage", "," + JsonField("stage", StageId(stage)));
  } else if (code == STATUS_PROGRESS) {
    // A section reports each block; a script needs each new percent once.
    {
      std::lock_guard lock(m_mutex);
      // Begin sets m_percent to -1, so a first report of 0 is told too.
      if (static_cast<int>(value) == m_percent) return;
      m_percent = static_cast<int>(value);
    }
    Write("percent", ",\"percent\":" + std::to_string(value));
  } else if (code == STATUS_ERROR || (code == STATUS_FAILED && !text.empty())) {
    // A failure with a text goes out as a box and leaves m_running alone; Cause clears it when the
    // follower decides the end.
    Box(text, "Error");
  } else if (code == STATUS_DONE || code == STATUS_FAILED) {
    std::lock_guard lock(m_mutex);
    m_running = false;
  }
}

void RunJson::Box(const std::string& text, const std::string& caption) {
  const std::string fields = "," + JsonField("caption", caption) + "," + JsonField("text", text);
  {
    std::lock_guard lock(m_mutex);
    if (m_changesOnly) {
      // m_noNews runs with m_mutex held, so it must not wait for a thread that needs this object.
      // A box it holds back is not remembered and can still be told later.
      if (fields == m_lastBox || (m_noNews && m_noNews())) return;
      m_lastBox = fields;
    }
  }
  Write("box", fields);
}

void RunJson::Begin(const std::string& device, const std::string& crystal) {
  {
    std::lock_guard lock(m_mutex);
    m_running = true;
    m_stage = RunStage::Waiting;
    m_sections = 0;
    m_percent = -1;
    // Without this, a run that fails with no cause of its own would report the one before it.
    m_cause.reset();
  }
  Write("begin", "," + JsonField("device", device) + "," + JsonField("crystal", crystal));
}

void RunJson::Log(const std::string& text) { Write("log", "," + JsonField("text", text)); }

// Writes no line: the report is kept for Result.
void RunJson::Cause(const RunCauseReport& report) {
  std::lock_guard lock(m_mutex);
  m_running = false;
  m_cause = report;
}

void RunJson::Result(bool done, const std::string& reason, std::optional<int> exitStatus, std::optional<bool> recorded) {
  std::string fields = std::string(",\"result\":") + (done ? "\"done\"" : "\"failed\"");
  if (!done) {
    std::optional<RunCauseReport> cause;
    {
      std::lock_guard lock(m_mutex);
      cause = m_cause;
    }
    if (cause) fields += "," + JsonField("cause", cause->Id());
    // The hint of the cause wins over the caller's reason, which is used when there is no cause or
    // its hint is empty. A finished run carries neither.
    fields += "," + JsonField("reason", cause && !cause->hint.empty() ? cause->hint : reason);
  }
  if (exitStatus) fields += ",\"exit\":" + std::to_string(*exitStatus);
  if (recorded) fields += std::string(",\"recorded\":") + (*recorded ? "true" : "false");
  Write("result", fields);
}

}  // namespace qr
