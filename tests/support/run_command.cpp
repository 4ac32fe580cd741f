/*
 * Spawns a child process whose output goes to two files in a temporary folder, then polls waitpid
 * until it ends. Output is reread from those files whenever it is wanted. m_pid doubles as the
 * state: positive while the child has not been reaped, -1 once Reap has collected its status into
 * m_wstatus.
 */
#include "support/run_command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace qr::test {

CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& cwd) {
  // An hour replaces Wait's default of two minutes.
  return StartedCommand(argv, cwd).Wait(std::chrono::hours(1));
}

StartedCommand::StartedCommand(const std::vector<std::string>& argv, const std::string& cwd,
                               const std::string& terminal)
    : m_dir(std::make_unique<TempDir>()) {
  const std::string outPath = m_dir->File("out"), errPath = m_dir->File("err");
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  // Ignored signals and the blocked mask both survive exec, so each is reset here; the attributes
  // count only with their flags set below.
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // The new session comes first; a terminal it then opens (no O_NOCTTY) becomes its own.
  if (!terminal.empty()) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (terminal.empty())
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, terminal.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in order, so the opens above still resolve relative paths against the
  // caller's folder.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = posix_spawnp(&m_pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

StartedCommand::~StartedCommand() {
  if (m_pid > 0) {
    // The blocking Reap leaves no zombie, and the child is gone before m_dir removes its files.
    kill(m_pid, SIGKILL);
    Reap(true);
  }
}

bool StartedCommand::Reap(bool block) {
  if (m_pid <= 0) return true;
  for (;;) {
    pid_t r = waitpid(m_pid, &m_wstatus, block ? 0 : WNOHANG);
    if (r == m_pid) {
      m_pid = -1;
      return true;
    }
    // With WNOHANG, 0 means still running. An interrupted wait is retried; another error returns
    // false and keeps m_pid.
    if (r == 0 || errno != EINTR) return false;
  }
}

std::string StartedCommand::Out() const { return ReadFile(m_dir->File("out")); }

bool StartedCommand::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Out().find(text) == std::string::npos) {
    // The child may have printed between the last look and its end, so the output is searched once
    // more.
    if (m_pid <= 0 || Reap(false) || std::chrono::steady_clock::now() >= deadline) return Out().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void StartedCommand::Signal(int signal) {
  if (m_pid > 0) kill(m_pid, signal);
}

CommandResult StartedCommand::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!Reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(m_pid, SIGKILL);
      Reap(true);
      // Overwrites what Reap stored, so a child that exited just before the kill still counts as
      // timed out.
      m_wstatus = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  CommandResult result;
  result.status = m_wstatus != -1 && WIFEXITED(m_wstatus) ? WEXITSTATUS(m_wstatus) : -1;
  result.out = Out();
  result.err = ReadFile(m_dir->File("err"));
  return result;
}

}  // namespace qr::test
