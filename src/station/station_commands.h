#pragma once
// The station's commands of qr7430-flash. Each takes the arguments after its own name and returns
// the process exit status (session/options.h).

#include "session/options.h"

namespace qr::station {

// qr7430-flash station --port PORT [--port PORT ...] --crystal XTAL [--reserve-program] [--count N]
//                      [--record FILE] [--silence SECONDS] [--lib DIR] FILE...
int RunStation(const session::Args& args);
// qr7430-flash report [--csv] [--html FILE] RECORD...
int RunReport(const session::Args& args);

}  // namespace qr::station
