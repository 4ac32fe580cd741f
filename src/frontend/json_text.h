#pragma once
// JSON texts that every reader takes: the station's record and the event lines of --json. Bytes
// that are no UTF-8 (a file name, a meter's bytes in a log line) never make a line invalid.

#include <string>
#include <string_view>

namespace qr {

// A JSON string of `text`: valid UTF-8 only (a byte that is not becomes U+FFFD), U+2028 and U+2029
// escaped as JavaScript needs.
std::string JsonText(std::string_view text);
// Whether `text` is UTF-8 by the standard's rules (no overlong forms, no surrogates, at most U+10FFFF).
bool IsUtf8(std::string_view text);
// The length of the UTF-8 sequence at the start of `text` (1 to 4); 0 when it is none, with
// `validPrefix` (when given) set to the length of its longest valid beginning, which one
// replacement character stands for.
size_t Utf8SequenceLength(std::string_view text, size_t* validPrefix = nullptr);
// The bytes as lower-case hex digits, two a byte.
std::string LowerHex(std::string_view bytes);
// "name":"text", and "name_bytes":"hex" beside it when the text is not UTF-8, so that its bytes
// are kept.
std::string JsonField(std::string_view name, std::string_view text);

}  // namespace qr
