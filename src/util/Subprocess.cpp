/*
 * Starts programs through posix_spawn and collects their output and exit status. Spawn does the
 * setup for both users: RunProcess drains the pipe and then waits, while BackgroundProcess keeps
 * the pid and the pipe's read end for its owner. In BackgroundProcess a positive pid_ means a
 * child not yet waited for; Wait and Stop reset it to -1 after reaping, and from then on the saved
 * wait status answers.
 */
#include "util/Subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>
#include <utility>

#include "util/ProcessPaths.h"

extern char** environ;

namespace px {

namespace {

// More output than this from one run is dropped; the tools we run write a few kilobytes.
constexpr size_t kMaxOutput = 1 << 20;

// The pointers lead into the given strings, which must stay alive and unchanged until the spawn
// call is done. The closing null is what argv and envp need as their end mark.
std::vector<char*> PointersOf(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The parent's environment with each "NAME=value" of overrides replacing or adding one.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& overrides) {
  // An entry without '=' counts as a name as a whole, since substr then takes everything.
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry = *e;
    bool replaced = false;
    for (const auto& o : overrides) replaced = replaced || nameOf(o) == nameOf(entry);
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

void CloseIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Starts the program; returns its pid and, when output is captured, the pipe's read end.
// Returns false (with nothing left open) when it could not be started.
bool Spawn(const std::string& program, const std::vector<std::string>& args,
           const ProcessOptions& options, pid_t& pid, int& output) {
  std::vector<std::string> argStrings;
  argStrings.reserve(args.size() + 1);
  argStrings.push_back(program);
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv = PointersOf(argStrings);

  std::vector<std::string> envStrings;
  std::vector<char*> envp;
  // With no overrides envp stays empty, and the parent's environ is passed on directly below.
  if (!options.Env.empty()) {
    envStrings = MergedEnvironment(options.Env);
    envp = PointersOf(envStrings);
  }

  const bool capture =
      options.Output == ChildOutput::Capture || options.Output == ChildOutput::CaptureStdout;
  int pipeFds[2] = {-1, -1};
  // Close-on-exec keeps both ends out of programs that other threads start at the same moment; the
  // dup2 copies made for this child do not carry the flag.
  if (capture && ::pipe2(pipeFds, O_CLOEXEC) != 0) return false;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the child in the order they are added, before the program is executed, so
  // a relative program path containing '/' is resolved from Dir.
  if (!options.Dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.Dir.c_str());
  if (!options.InheritStdin) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  switch (options.Output) {
    case ChildOutput::Capture:
      posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
      break;
    case ChildOutput::CaptureStdout:
      posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
      break;
    case ChildOutput::Discard:
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
      break;
    case ChildOutput::Inherit:
      break;
  }
  // Has to come after the dup2 actions, which still need the pipe's write end.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The parent may block or ignore signals for its own handling (a service blocks SIGTERM
  // to wait for it); the child starts clean.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  // Ignored signals stay ignored across exec, so without this reset the child would inherit an
  // ignored SIGPIPE.
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  char** env = envp.empty() ? environ : envp.data();
  // Both calls return an error number, 0 for success.
  const int rc = options.SearchPath
                     ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), env)
                     : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its copy of the write end, or reading would never reach the end of the
  // output.
  CloseIfOpen(pipeFds[1]);
  if (rc != 0) {
    CloseIfOpen(pipeFds[0]);
    return false;
  }
  output = pipeFds[0];
  return true;
}

// Waits for pid; false when waiting failed.
bool WaitFor(pid_t pid, int& waitStatus) {
  while (::waitpid(pid, &waitStatus, 0) < 0) {
    // A signal handler may interrupt the wait; any other error means there is no status to fetch.
    if (errno != EINTR) return false;
  }
  return true;
}

int ExitStatusOf(int waitStatus) {
  // Also gives -1 for the initial wait_status_ of -1, which does not read as a normal exit.
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
}

}  // namespace

ProcessResult RunProcess(const std::string& Program, const std::vector<std::string>& Args,
                         const ProcessOptions& Options) {
  ProcessResult result;
  try {
    pid_t pid = 0;
    int output = -1;
    if (!Spawn(Program, Args, Options, pid, output)) return result;
    // Drain before waiting: a child that fills the pipe blocks until someone reads, so waiting
    // first could hang both sides.
    if (output >= 0) {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(output, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Past the limit the loop still reads and throws the data away, so that the child can
        // finish writing.
        if (result.Output.size() < kMaxOutput) result.Output.append(buf, static_cast<size_t>(n));
      }
      ::close(output);
    }
    int waitStatus = 0;
    if (!WaitFor(pid, waitStatus)) return result;
    result.Status = ExitStatusOf(waitStatus);
    // Code keeps its initial 1 for a signal or a nonzero status; an exit status of 3 gives Status
    // 3 and Code 1.
    if (result.Status == 0) result.Code = 0;
  } catch (...) {
    // Out of memory while preparing the run: the caller sees a run that did not start.
  }
  return result;
}

ProcessResult RunProcess(const std::string& Program, const std::vector<std::string>& Args,
                         const std::string& Dir, const std::vector<std::string>& Env) {
  ProcessOptions options;
  try {
    // An empty Dir means the executable's folder here, whereas in ProcessOptions it means the
    // parent's current folder.
    options.Dir = Dir.empty() ? ExeDir() : Dir;
    options.Env = Env;
  } catch (...) {
    return {};
  }
  return RunProcess(Program, Args, options);
}

BackgroundProcess::BackgroundProcess(const std::string& Program,
                                     const std::vector<std::string>& Args,
                                     const ProcessOptions& Options) {
  if (!Spawn(Program, Args, Options, pid_, output_)) {
    pid_ = -1;
    // The destructor does not run after a throwing constructor; this is fine because a failed
    // Spawn leaves no descriptor open.
    throw std::runtime_error("cannot start " + Program);
  }
}

BackgroundProcess::~BackgroundProcess() {
  // The child is ended while the read end is still open, so it does not meet a broken pipe during
  // its shutdown.
  Stop();
  CloseIfOpen(output_);
}

int BackgroundProcess::Wait() {
  if (pid_ > 0) {
    WaitFor(pid_, wait_status_);
    // Once reaped, the number may be given to another process, so it must not be signalled again.
    pid_ = -1;
  }
  return ExitStatus();
}

bool BackgroundProcess::Signal(int sig) {
  return pid_ > 0 && ::kill(pid_, sig) == 0;
}

int BackgroundProcess::Stop(std::chrono::milliseconds grace) {
  // Makes a repeated Stop, or one after Wait, harmless: it returns the saved status.
  if (pid_ <= 0) return ExitStatus();
  ::kill(pid_, SIGTERM);
  // waitpid has no time-out: poll for the end during the grace period.
  const auto step = std::chrono::milliseconds(50);
  // Counts sleep steps, not clock time: the default 5 seconds are 100 polls of 50 ms. A grace of 0
  // skips the loop and goes straight to SIGKILL.
  for (auto waited = std::chrono::milliseconds(0); waited < grace; waited += step) {
    // WNOHANG makes waitpid return 0 while the child still runs, and its pid once it has been
    // reaped.
    if (::waitpid(pid_, &wait_status_, WNOHANG) == pid_) {
      pid_ = -1;
      return ExitStatus();
    }
    std::this_thread::sleep_for(step);
  }
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught, but the child must still be reaped.
  return Wait();
}

int BackgroundProcess::ExitStatus() const {
  return ExitStatusOf(wait_status_);
}

}  // namespace px
