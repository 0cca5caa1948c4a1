// Starting other programs: with an argument vector (never through a shell), with the
// signal mask and dispositions reset, and with no descriptors of ours but 0, 1 and 2.
// RunProcess waits for the program; BackgroundProcess leaves it running until stopped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace px {

// Where a child's stdout and stderr go.
enum class ChildOutput {
  Capture,        // both into one pipe the parent reads
  CaptureStdout,  // stdout into the pipe; stderr stays the parent's (a server's diagnostics)
  Inherit,        // both stay the parent's
  Discard,        // both to /dev/null
};

struct ProcessOptions {
  std::string Dir;               // working folder; empty: the parent's current folder
  std::vector<std::string> Env;  // each "NAME=value" replaces or adds a parent's variable
  bool SearchPath = false;       // a program name without '/' is looked up on PATH
  bool InheritStdin = false;     // false: stdin reads from /dev/null
  ChildOutput Output = ChildOutput::Capture;
};

struct ProcessResult {
  int Code = 1;        // 0: started and exited with status 0; 1: did not start, or failed
  std::string Output;  // what the program wrote where Options.Output captures
  int Status = -1;     // its exit status; -1: it did not start, or a signal ended it
};

// Runs Program with Args as its arguments (argv[0] is Program) and waits for it without a
// time-out. Captured output beyond 1 MiB is dropped.
ProcessResult RunProcess(const std::string& Program, const std::vector<std::string>& Args,
                         const ProcessOptions& Options);

// Runs Program (a path; no PATH search) in the folder Dir (empty: ExeDir()), with the
// parent's environment plus Env, stdin from /dev/null and stdout and stderr captured.
ProcessResult RunProcess(const std::string& Program, const std::vector<std::string>& Args,
                         const std::string& Dir, const std::vector<std::string>& Env = {});

// A program left running: a server under test, a browser. The destructor stops it, so
// that nothing outlives its owner.
class BackgroundProcess {
 public:
  // Starts Program with Args as RunProcess would; throws std::runtime_error when it
  // cannot be started.
  BackgroundProcess(const std::string& Program, const std::vector<std::string>& Args,
                    const ProcessOptions& Options);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Read end of the output pipe (non-blocking is up to the reader); -1 when nothing is
  // captured. Stays open until the object goes.
  int OutputFd() const { return output_; }
  bool Running() const { return pid_ > 0; }

  // Waits for the program to end; its exit status, -1 when a signal ended it.
  int Wait();
  // SIGTERM, then SIGKILL once `grace` has passed; returns as Wait does.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Sends sig to the program while it runs; false when it has ended.
  bool Signal(int sig);

 private:
  int ExitStatus() const;

  pid_t pid_ = -1;
  int output_ = -1;
  int wait_status_ = -1;  // as waitpid reported it once the program has ended
};

}  // namespace px
