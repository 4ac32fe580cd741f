/*
 * Turns line settings text into a SerialSettings value and back. ParseSerialSettings cuts the text
 * at its commas, hands each piece to the parser for its position and gives a value if all four
 * pass. FormatSerialSettings writes capital parity letters, so "9600,e,7,2" comes back as
 * "9600,E,7,2".
 */
#include "platform/serial_settings.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

namespace qr {
namespace {

// The size must match the list: with fewer entries the rest would be zero, and IsStandardRate
// would accept 0.
constexpr std::array<unsigned, 30> kStandardRates = {
    50,     75,     110,    134,    150,    200,     300,     600,     1200,    1800,
    2400,   4800,   9600,   19200,  38400,  57600,   115200,  230400,  460800,  500000,
    576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};

// Empty fields are kept, so n commas give n + 1 fields: "1,,2" gives three and "" gives one. The
// fields are views into the text and last no longer than its storage.
std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    fields.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return fields;
    start = comma + 1;
  }
}

std::optional<unsigned> ParseDecimal(std::string_view field) {
  unsigned value = 0;
  if (field.empty()) return std::nullopt;
  // from_chars takes no leading blank or plus sign and reports overflow through ec; the end check
  // refuses a tail, as in "8x". Leading zeros pass: "08" gives 8.
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc{} || end != field.data() + field.size()) return std::nullopt;
  return value;
}

std::optional<Parity> ParseParity(std::string_view field) {
  if (field.size() != 1) return std::nullopt;
  switch (field[0]) {
    case 'N': case 'n': return Parity::None;
    case 'E': case 'e': return Parity::Even;
    case 'O': case 'o': return Parity::Odd;
    case 'M': case 'm': return Parity::Mark;
    case 'S': case 's': return Parity::Space;
    default: return std::nullopt;
  }
}

std::optional<StopBits> ParseStopBits(std::string_view field) {
  if (field == "1") return StopBits::One;
  if (field == "1.5") return StopBits::OneAndHalf;
  if (field == "2") return StopBits::Two;
  return std::nullopt;
}

}  // namespace

bool IsStandardRate(unsigned rate) {
  return std::find(kStandardRates.begin(), kStandardRates.end(), rate) != kStandardRates.end();
}

std::optional<SerialSettings> ParseSerialSettings(std::string_view text) {
  std::vector<std::string_view> f = SplitFields(text);
  if (f.size() != 4) return std::nullopt;
  auto rate = ParseDecimal(f[0]);
  auto parity = ParseParity(f[1]);
  auto data = ParseDecimal(f[2]);
  auto stop = ParseStopBits(f[3]);
  // The order matters: rate and data are dereferenced after the test that they hold a value.
  if (!rate || !IsStandardRate(*rate) || !parity || !data || *data < 5 || *data > 8 || !stop)
    return std::nullopt;
  return SerialSettings{*rate, *parity, *data, *stop};
}

std::string FormatSerialSettings(const SerialSettings& s) {
  // Indexed by the enum's value, so the letters must keep the order of Parity.
  static constexpr char kParity[] = {'N', 'E', 'O', 'M', 'S'};
  const char* stop = s.stopBits == StopBits::One ? "1" : s.stopBits == StopBits::Two ? "2" : "1.5";
  return std::to_string(s.rate) + "," + kParity[static_cast<int>(s.parity)] + "," +
         std::to_string(s.dataBits) + "," + stop;
}

}  // namespace qr
