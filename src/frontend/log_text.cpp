#include "frontend/log_text.h"

#include <algorithm>

namespace qr {
namespace {

constexpr size_t kLogLineBytes = 40;

bool IsContinuationByte(uint8_t b) { return (b & 0xC0) == 0x80; }

// Bytes a UTF-8 sequence that starts with `lead` holds (1 for anything that starts none).
size_t SequenceLength(uint8_t lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Where a cut at `at` must go instead so that it does not split a character of `text`: back to the
// lead byte of a sequence that would reach past it. Bytes that are no UTF-8 are cut anywhere.
size_t CharacterBoundary(std::string_view text, size_t at) {
  for (size_t back = 1; back <= 3 && back <= at; ++back) {
    const auto b = static_cast<uint8_t>(text[at - back]);
    if (IsContinuationByte(b)) continue;
    return SequenceLength(b) > back ? at - back : at;
  }
  return at;
}

}  // namespace

std::vector<std::string> CutLogText(std::string_view text) {
  std::vector<std::string> pieces;
  size_t pos = 0;
  size_t last = 0;
  do {
    size_t end = std::min(text.size(), pos + kLogLineBytes);
    if (end < text.size()) {
      size_t boundary = CharacterBoundary(text, end);
      if (boundary > pos) end = boundary;
    }
    pieces.emplace_back(text.substr(pos, end - pos));
    last = end - pos;
    pos = end;
  } while (pos < text.size());
  if (last == kLogLineBytes) pieces.emplace_back();
  return pieces;
}

void ReceivedText::ShowLineBeingBuilt(size_t& firstChanged) {
  if (m_lines.empty()) m_lines.emplace_back();
  m_lines.back() = m_strRxLine;
  firstChanged = std::min(firstChanged, m_lines.size() - 1);
}

void ReceivedText::BreakLine(uint8_t byte, size_t& firstChanged) {
  // A wrap inside a character takes the character's first bytes along to the new line.
  std::string carried;
  if (byte != '\n' && IsContinuationByte(byte)) {
    m_strRxLine.push_back(static_cast<char>(byte));
    const size_t cut = CharacterBoundary(m_strRxLine, m_strRxLine.size());
    m_strRxLine.pop_back();
    if (cut < m_strRxLine.size()) {
      carried = m_strRxLine.substr(cut);
      m_strRxLine.resize(cut);
    }
  }
  ShowLineBeingBuilt(firstChanged);
  m_strRxLine = std::move(carried);
  m_lines.emplace_back();
  g_nRxColumn = static_cast<uint32_t>(m_strRxLine.size());
  if (byte != '\n') m_strRxLine.push_back(static_cast<char>(byte));
}

size_t ReceivedText::Take(const uint8_t* bytes, size_t n) {
  size_t firstChanged = m_lines.size();
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = bytes[i];
    if (b == '\n' || g_nRxColumn > kWrapColumn)
      BreakLine(b, firstChanged);
    else
      m_strRxLine.push_back(static_cast<char>(b));
    ++g_nRxColumn;
  }
  if (!m_strRxLine.empty()) ShowLineBeingBuilt(firstChanged);
  m_lastDropped = 0;
  if (m_lines.size() > kKeptLines + kDropBatch) {
    m_lastDropped = m_lines.size() - kKeptLines;
    m_lines.erase(m_lines.begin(), m_lines.begin() + static_cast<std::ptrdiff_t>(m_lastDropped));
    m_dropped += m_lastDropped;
    firstChanged = firstChanged > m_lastDropped ? firstChanged - m_lastDropped : 0;
  }
  return firstChanged;
}

std::string ReceivedText::SaveText() const {
  std::string text;
  for (const std::string& line : m_lines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

}  // namespace qr
