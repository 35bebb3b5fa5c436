#include "child/child.h"

#include <errno.h>
#include <libgen.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <stdio.h>
#include <stdlib.h>

#include "launcher/launcher.h"
#include "payload/payload.h"
#include "spec/spec.h"

volatile sig_atomic_t child_pid = 0;

namespace {

// Set, with the child's wait status, by whichever of the wait loop and the
// stop-signal handler reaps the child. Both reap only with the stop signals
// blocked, so no handler can run between the reaping waitpid and these
// stores: the flag is never behind the kernel.
volatile sig_atomic_t child_reaped = 0;
volatile sig_atomic_t child_wait_status = 0;

char directory_buffer[PATH_BUFFER_SIZE + 1];

void block_stop_signals(sigset_t* previous) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGQUIT);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, previous);
}

void restore_signals(const sigset_t* previous) {
  sigprocmask(SIG_SETMASK, previous, nullptr);
}

// One waitpid with WNOHANG, retried on EINTR. Returns its result and keeps
// errno; records the status when it reaps the child.
pid_t poll_child() {
  sigset_t previous;
  block_stop_signals(&previous);
  int status = 0;
  pid_t result;
  do {
    result = waitpid(child_pid, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  int saved = errno;
  if (result > 0) {
    child_wait_status = status;
    child_reaped = 1;
  }
  restore_signals(&previous);
  errno = saved;
  return result;
}

// Sends signal_number to the child unless it has been reaped; the check and
// the kill cannot be split by a nested handler that reaps it.
void signal_child_unless_reaped(int signal_number) {
  sigset_t previous;
  block_stop_signals(&previous);
  if (!child_reaped) kill(child_pid, signal_number);
  restore_signals(&previous);
}

// Outcome of a poll: true when the child needs no more attention (reaped
// here or elsewhere, or killed after an unexpected wait error).
bool poll_settles_child() {
  pid_t result = poll_child();
  if (result > 0) return true;
  if (result == 0) return false;
  if (errno == ECHILD) return true;
  perror("waitpid");
  signal_child_unless_reaped(SIGKILL);
  return true;
}

[[noreturn]] void exec_child(char** argv, const char* self_path) {
  // The launcher's own argv array is not changed in the parent; this is the
  // child's copy of the process. Without any argument the application still
  // gets the launcher's path as its argv[0].
  char* no_arguments[2] = {const_cast<char*>(self_path), nullptr};
  char** arguments = argv[0] != nullptr ? argv : no_arguments;
  arguments[0] = const_cast<char*>(self_path);
  int error = 0;
  for (int attempt = 1; attempt <= EXEC_ATTEMPTS; ++attempt) {
    execv(exec_target, arguments);
    error = errno;
    if (error != ETXTBSY) break;
    usleep(EXEC_RETRY_PAUSE_US);
  }
  report_errno("Error, couldn't launch child (exec)", error);
  // _exit: the parent's buffered output must not be flushed a second time.
  _exit(2);
}

// Waits for the child without reaping it, then reaps it with the stop
// signals blocked. Returns the launcher's exit status.
int wait_for_child(pid_t pid) {
  for (;;) {
    siginfo_t info;
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) {
      poll_child();
      break;
    }
    if (errno == EINTR) continue;
    if (errno == ECHILD) break;
    return 2;
  }
  // Reaped by the wait or by the handler: its status. Reaped by the system
  // because SIGCHLD is ignored: no status exists, and 0 is all there is.
  return child_reaped ? exit_status_from_wait(child_wait_status) : 0;
}

}  // namespace

int exit_status_from_wait(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 0;
}

int run_child(char** argv) {
  const char* self_path = self_executable_path();
  if (self_path[0] == '\0') {
    // Chosen: without its own path the launcher can set neither the
    // directory variable nor the application's argv[0]; stop before forking.
    fprintf(stderr, "Error, couldn't read the launcher's own path from /proc/self/exe.\n");
    return 2;
  }
  copy_string_bounded(directory_buffer, self_path, sizeof directory_buffer);
  setenv("VORLAN_ONEFILE_DIRECTORY", dirname(directory_buffer), 1);
  // Chosen: started without any argument, the application sees the empty
  // text here and only the launcher's path as its argv[0].
  setenv("VORLAN_ORIGINAL_ARGV0", argv[0] != nullptr ? argv[0] : "", 1);

  pid_t pid = fork();
  if (pid < 0) {
    report_errno("Error, couldn't launch child (fork)", errno);
    launcher_exit(2);
  }
  if (pid == 0) exec_child(argv, self_path);
  child_pid = pid;

  int status = wait_for_child(pid);
  if (child_pid != 0) terminate_child();
  return status;
}

void install_stop_signal_handler() {
  struct sigaction action = {};
  action.sa_sigaction = on_stop_signal;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGQUIT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void on_stop_signal(int, siginfo_t* info, void*) {
  int saved_errno = errno;
  if (child_pid != 0 && !child_reaped) {
    // The terminal sends its interrupt and quit keys to the whole process
    // group, so the child already has those: pass on only what others sent.
    if (info->si_code != SI_KERNEL) signal_child_unless_reaped(SIGINT);
    terminate_child();
  }
  errno = saved_errno;
}

void terminate_child() {
  if (child_reaped) return;
  if (poll_settles_child()) return;
  struct timespec elapsed = {0, 0};
  for (;;) {
    struct timespec interval = {0, STOP_POLL_INTERVAL_NS};
    nanosleep(&interval, nullptr);
    elapsed.tv_nsec += STOP_POLL_INTERVAL_NS;
    if (elapsed.tv_nsec >= 1000000000L) {
      elapsed.tv_sec += 1;
      elapsed.tv_nsec -= 1000000000L;
    }
    if (elapsed.tv_sec >= STOP_GRACE_SECONDS) {
      signal_child_unless_reaped(SIGKILL);
      return;
    }
    if (poll_settles_child()) return;
  }
}
