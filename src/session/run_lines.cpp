// The meter's line, the crystal and the trace as the commands that drive a meter take them.

#include "session/run_lines.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "platform/cn_comm.h"
#include "session/options.h"
#include "session/received_text.h"
#include "worker/ui_thread.h"

namespace qr::session {

std::optional<Line> ParsePort(const std::string& text) {
  if (text.find('/') != std::string::npos) return Line{1, text};
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  unsigned long n = std::strtoul(text.c_str(), nullptr, 10);
  if (n < 1 || n > 1024) return std::nullopt;
  return Line{static_cast<uint32_t>(n), {}};
}

std::optional<uintptr_t> ParseCrystalOption(const char* command, const ParsedArgs& parsed) {
  if (!parsed.Has("--crystal")) {
    UsageError(command, "no crystal: give it with --crystal XTAL (4M, 8M, 13.5M, 16M or 27M).");
    return std::nullopt;
  }
  const std::string text = parsed.Value("--crystal");
  for (uintptr_t i = 0; i < std::size(kCrystals); ++i)
    if (text == kCrystals[i]) return i;
  UsageError(command, parsed.Where("--crystal") + "--crystal takes 4M, 8M, 13.5M, 16M or 27M, not \"" + text + "\".");
  return std::nullopt;
}

std::unique_ptr<ISerialPort> MakePort(const Line& line, const SharedState& app) {
  auto comm = std::make_unique<cnComm>();
  if (!line.device.empty()) {
    comm->SetPortMap([device = line.device](uint32_t) { return device; });
  } else {
    UsePortMapOf(*comm, app.m_folders);
  }
  return comm;
}

std::unique_ptr<TraceFile> OpenTraceOption(const char* command, const ParsedArgs& parsed, bool& failed) {
  failed = false;
  if (!parsed.Has("--trace")) return nullptr;
  std::string error;
  std::unique_ptr<TraceFile> file = TraceFile::Create(parsed.Value("--trace"), std::string("qr7430-flash ") + command, error);
  if (!file) {
    std::fprintf(stderr, "Error: Cannot write the trace %s\n", ShowBytes(error).c_str());
    failed = true;
  }
  return file;
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

}  // namespace qr::session
