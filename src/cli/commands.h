#pragma once
// The commands of qr7430-flash. Each takes the arguments after its own name and returns the
// process exit status: 0 done, 1 failed, 2 usage error.

#include <string>
#include <vector>

namespace qr::cli {

using Args = std::vector<std::string>;

struct Command {
  const char* name;
  const char* summary;
  int (*run)(const Args& args);
};

inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// qr7430-flash image [--lib DIR] -o OUT FILE...
int RunImage(const Args& args);
// qr7430-flash update --port PORT --crystal XTAL [--reserve-program] [--timeout SECONDS] [--lib DIR] FILE...
int RunUpdate(const Args& args);
// qr7430-flash erase --port PORT --crystal XTAL [--timeout SECONDS] [--lib DIR]
int RunErase(const Args& args);
// qr7430-flash send --port PORT [--settings TEXT] reset|pcdemo
int RunSend(const Args& args);
// qr7430-flash ports [--lib DIR]
int RunPorts(const Args& args);
// qr7430-flash folders [--lib DIR]
int RunFolders(const Args& args);
// qr7430-flash station --port PORT [--port PORT ...] --crystal XTAL [--reserve-program] [--count N]
//                      [--record FILE] [--silence SECONDS] [--lib DIR] FILE...
int RunStation(const Args& args);
// qr7430-flash report [--csv] [--html FILE] RECORD...
int RunReport(const Args& args);

}  // namespace qr::cli
