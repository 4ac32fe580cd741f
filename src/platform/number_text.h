#pragma once
// Numbers in the texts a program reads back (the trace, the JSON event lines, the record, CSV):
// always with a decimal point. printf and iostreams follow the process's locale, and the window's
// toolkit sets LC_NUMERIC from the user's, which writes "0,000015" under a decimal-comma locale.

#include <optional>
#include <string>
#include <string_view>

namespace qr {

// `value` with `decimals` digits after the point ("0.000015"), whatever the locale.
std::string FixedDecimal(double value, int decimals);

// The whole of `text` as a decimal number ("12", "0.5", "-3.25"), whatever the locale; nothing
// for anything else (blanks, a comma, a trailing character, an empty text).
std::optional<double> ParseDecimal(std::string_view text);

}  // namespace qr
