#pragma once
// The window's two lists of text lines, as rules on bytes: the status log cuts every text into
// 40-byte lines; the received text breaks the meter's bytes into lines at line feeds and when a
// line is full. Lengths count UTF-8 bytes, and no line is ever cut inside a character.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

// The lines of the status log for one text: pieces of at most 40 bytes, one more (empty) piece
// when the last one is full, so an empty text gives one empty line and 40 bytes give two lines.
std::vector<std::string> CutLogText(std::string_view text);

// What the meter sent while no run was under way, in lines. Once anything has been received, the
// last line is the line being built. Only a tail is kept: a meter that talks for hours at the
// line's full rate would otherwise fill the memory (11.5 KB a second at 115200 bit/s).
class ReceivedText {
 public:
  static constexpr uint32_t kWrapColumn = 80;
  // The newest lines kept; older ones are dropped a batch at a time, so a line costs no move of
  // the whole store.
  static constexpr size_t kKeptLines = 10000;
  static constexpr size_t kDropBatch = 1000;

  // Takes a batch of bytes; returns the index of the first line that changed (Lines().size() when
  // none did), counted after the lines it dropped from the front (LastDropped()).
  size_t Take(const uint8_t* bytes, size_t n);
  // Removes every line; the line being built goes on, and becomes the first line again.
  void Clear() {
    m_lines.clear();
    m_dropped = m_lastDropped = 0;
  }
  // Lines dropped from the front by the last Take, and since the last Clear.
  size_t LastDropped() const { return m_lastDropped; }
  size_t Dropped() const { return m_dropped; }

  const std::vector<std::string>& Lines() const { return m_lines; }
  // The file Save&Info writes: every line, the last (being built) one too, each with CR LF.
  std::string SaveText() const;

 private:
  void BreakLine(uint8_t byte, size_t& firstChanged);
  void ShowLineBeingBuilt(size_t& firstChanged);

  std::vector<std::string> m_lines;
  size_t m_dropped = 0;
  size_t m_lastDropped = 0;
  std::string m_strRxLine;    // the line being built
  uint32_t g_nRxColumn = 0;   // bytes taken since the last break, the breaking byte included
};

}  // namespace qr
