#pragma once
// The line settings text "rate,parity,data,stop", as in "115200,N,8,1".

#include <optional>
#include <string>
#include <string_view>

namespace qr {

enum class Parity { None, Even, Odd, Mark, Space };
enum class StopBits { One, OneAndHalf, Two };

struct SerialSettings {
  unsigned rate = 115200;
  Parity parity = Parity::None;
  unsigned dataBits = 8;
  StopBits stopBits = StopBits::One;
};

// Strict: exactly four fields, no blanks, a standard rate, parity N, E, O, M or S (either case),
// 5 to 8 data bits, 1, 1.5 or 2 stop bits. Anything else gives nothing.
std::optional<SerialSettings> ParseSerialSettings(std::string_view text);

// The rates the line accepts (those with a termios speed constant).
bool IsStandardRate(unsigned rate);

// "115200,N,8,1" and so on, for messages.
std::string FormatSerialSettings(const SerialSettings& s);

}  // namespace qr
