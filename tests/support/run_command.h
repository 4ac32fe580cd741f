#pragma once
// Runs a program as the user would, capturing what it prints and its exit status.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace qr::test {

class TempDir;

struct CommandResult {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
};

// argv[0] is the program (searched in PATH when it has no slash). `cwd` empty: this folder. The
// program starts with the signals' default actions and none blocked, whatever this process does.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& cwd = {});

// A program started and left running, for a test that acts while it runs (signals it, plays its
// peer). Output goes to files, so nothing blocks however much it prints. A program still running
// when the object goes is killed.
class StartedCommand {
 public:
  // With a `terminal` (a pseudo-terminal's slave path), the program runs in a session of its own
  // with that terminal as its controlling terminal and its standard input, as from a shell in it.
  explicit StartedCommand(const std::vector<std::string>& argv, const std::string& cwd = {},
                          const std::string& terminal = {});
  ~StartedCommand();
  StartedCommand(const StartedCommand&) = delete;
  StartedCommand& operator=(const StartedCommand&) = delete;

  // What it has printed on standard output so far.
  std::string Out() const;
  // Waits until its standard output holds `text`; false when `timeout` passed or it ended first.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  void Signal(int signal);
  pid_t Pid() const { return m_pid; }
  // Waits for it to end (killed when `timeout` passes first: status -1).
  CommandResult Wait(std::chrono::milliseconds timeout = std::chrono::minutes(2));

 private:
  bool Reap(bool block);

  std::unique_ptr<TempDir> m_dir;
  pid_t m_pid = -1;
  int m_wstatus = 0;
};

}  // namespace qr::test
