#pragma once
// What the meter sends while no run is under way, as a terminal shows it. Received bytes stay
// bytes until here; only their display is decoded. Every text the command line prints (file names
// above all) is shown the same way.

#include <string>
#include <string_view>
#include <vector>

namespace qr::session {

// UTF-8 text as it is; control characters (C0 but tab, DEL, C1) as \xNN escapes of their bytes,
// because a terminal would act on them; each broken or stray piece of a UTF-8 sequence as one
// U+FFFD.
std::string ShowBytes(std::string_view bytes);

// One batch of received bytes cut into lines at each line feed, which is not shown, nor a
// carriage return right before it; the bytes after the last line feed form a line of their own.
// Each line is shown with ShowBytes.
std::vector<std::string> ReceivedLines(std::string_view bytes);

}  // namespace qr::session
