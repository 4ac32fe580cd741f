#pragma once
// The station's options from a file: `qr7430-flash station --config FILE`, as a service runs it.
// Section [STATION]; each key is a long option's name without its dashes ("port", "run-limit"),
// an option given several times is one key with its values separated by blanks, a flag is yes or
// no, and the firmware files are the key "files". The command line wins over the file: an option
// given there (every --port, or any firmware file) leaves the file's key unread.

#include <span>

#include "session/options.h"

namespace qr::station {

// The key of the firmware files, the command line's operands.
inline constexpr char kFilesKey[] = "files";

// Takes the file named by --config into `parsed`, its values marked with their lines (see
// session::ParsedArgs::origins). Without --config nothing changes. False after UsageError has said what
// was wrong and where: a file that cannot be read or has no [STATION] section, an unknown key, a
// key given twice, a line that is no key, a flag that is neither yes nor no.
bool ApplyStationConfig(const char* command, session::ParsedArgs& parsed, std::span<const session::OptionDef> options);

}  // namespace qr::station
