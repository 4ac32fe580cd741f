#pragma once
// The commands of qr7430-flash. Each takes the arguments after its own name and returns the
// process exit status: 0 done, 1 failed, 2 usage error.

#include "session/options.h"

namespace qr::cli {

using session::Args;

struct Command {
  const char* name;
  const char* summary;
  int (*run)(const Args& args);
};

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

}  // namespace qr::cli
