#include "child/child.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/base.h"
#include "pathspec/pathspec.h"

volatile sig_atomic_t child_pid = 0;

// The stop-signal handler and the grace period it runs (see
// install_stop_signal_handler); internal to this file.
static void on_stop_signal(int signal_number, siginfo_t* info, void* context);
static void terminate_child();

namespace {

// Set, with the child's wait status, by the wait loop when it reaps the
// child; nothing else reaps it. The loop reaps with the stop signals
// blocked, so no handler runs between the reaping waitpid and these stores:
// the flag is never behind the kernel, and a handler that finds it clear may
// signal the pid, which is then the child or its zombie, never a reused one.
volatile sig_atomic_t child_reaped = 0;
volatile sig_atomic_t child_wait_status = 0;

char directory_buffer[PATH_BUFFER_SIZE + 1];

// Fixed before the handlers are installed, read by them afterwards.
long stop_grace_seconds = DEFAULT_STOP_GRACE_SECONDS;
// The application gets the stop signal the launcher got, not SIGINT.
bool stop_signal_same = false;
uint64_t forwarded_signals = 0;
// Forwarded signals the launcher was started with ignored; the application
// gets them ignored too, as it would without the launcher.
uint64_t forwarded_ignored = 0;

// Blocks every signal whose handler acts on child_pid: the stop signals and
// the forwarded ones.
void block_handled_signals(sigset_t* previous) {
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGQUIT);
  sigaddset(&handled, SIGTERM);
  for (int signal_number = 1; signal_number <= LAST_SIGNAL; ++signal_number) {
    if (forwarded_signals & signal_bit(signal_number)) sigaddset(&handled, signal_number);
  }
  sigprocmask(SIG_BLOCK, &handled, previous);
}

void restore_signals(const sigset_t* previous) {
  sigprocmask(SIG_SETMASK, previous, nullptr);
}

void set_plain_action(int signal_number, void (*handler)(int), struct sigaction* previous) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, previous);
}

void set_default_action(int signal_number, struct sigaction* previous) {
  set_plain_action(signal_number, SIG_DFL, previous);
}

// How the child stands, seen from the stop-signal handler, which leaves the
// reaping to the wait loop.
enum class ChildState { RUNNING, ENDED, GONE, UNKNOWN };

// One look at the child without reaping it, retried on EINTR; errno is kept
// for UNKNOWN.
ChildState look_at_child() {
  if (child_reaped) return ChildState::GONE;
  siginfo_t info = {};
  int result;
  do {
    result = waitid(P_PID, static_cast<id_t>(child_pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (result < 0 && errno == EINTR);
  if (result == 0) return info.si_pid == 0 ? ChildState::RUNNING : ChildState::ENDED;
  return errno == ECHILD ? ChildState::GONE : ChildState::UNKNOWN;
}

// Outcome of a look: true when the child needs no more attention (ended,
// gone, or killed after an unexpected wait error).
bool child_settled() {
  switch (look_at_child()) {
    case ChildState::RUNNING:
      return false;
    case ChildState::UNKNOWN:
      perror("waitpid");
      if (!child_reaped) kill(child_pid, SIGKILL);
      return true;
    default:
      return true;
  }
}

// Polls the child every STOP_POLL_INTERVAL_NS and sends SIGKILL once
// grace_seconds of requested sleeps have passed; 0 never kills. The count
// is of requested sleeps, not of a clock. A sleep that a handler cut short
// is finished with the time left: forwarded signals may come in bursts (a
// terminal being resized) and must not eat up the grace period; a nested
// stop signal runs a grace period of its own meanwhile anyway.
void kill_child_after_grace(long grace_seconds) {
  if (grace_seconds <= 0) return;
  if (child_settled()) return;
  struct timespec elapsed = {0, 0};
  for (;;) {
    struct timespec interval = {0, STOP_POLL_INTERVAL_NS};
    while (nanosleep(&interval, &interval) != 0 && errno == EINTR) {
    }
    elapsed.tv_nsec += STOP_POLL_INTERVAL_NS;
    if (elapsed.tv_nsec >= 1000000000L) {
      elapsed.tv_sec += 1;
      elapsed.tv_nsec -= 1000000000L;
    }
    if (elapsed.tv_sec >= grace_seconds) {
      if (!child_reaped) kill(child_pid, SIGKILL);
      return;
    }
    if (child_settled()) return;
  }
}

// Reaps the ended child and records its status, with the stop signals
// blocked so that a handler sees either a live pid or the flag.
void reap_child(pid_t pid) {
  sigset_t previous;
  block_handled_signals(&previous);
  int status = 0;
  pid_t result;
  do {
    result = waitpid(pid, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == pid) {
    child_wait_status = status;
    child_reaped = 1;
  }
  restore_signals(&previous);
}

// Process 1 of a pid namespace, and a process marked as a child subreaper
// by whoever started it (the mark survives exec), inherit every orphan below
// them; such a launcher must reap them or they stay zombies while the
// application runs.
bool adopts_orphans() {
  if (getpid() == 1) return true;
  int subreaper = 0;
  return prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0) == 0 && subreaper != 0;
}

// The kernel refuses (ENOENT) to start a program found through a
// close-on-exec directory descriptor when an interpreter is to open it by a
// name: a script, or a format registered with binfmt_misc. Such a program,
// there all the same, is started by program_path, every level of which the
// walk has just checked; so is a program whose own interpreter is missing,
// which then fails as it always has.
bool present(int directory_fd, const char* name) {
  struct stat status;
  return fstatat(directory_fd, name, &status, 0) == 0 && S_ISREG(status.st_mode);
}

// Executes the program as found in directory_fd, never through a path
// resolved again from the root, but where an interpreter needs a name (see
// present). AT_FDCWD: program_path as it stands. Returns only on failure,
// with errno.
void execute(int directory_fd, const char* program_path, char** arguments) {
  if (directory_fd == AT_FDCWD) {
    execv(program_path, arguments);
    return;
  }
  if (directory_fd < 0) {
    errno = ENOENT;
    return;
  }
  const char* slash = strrchr(program_path, '/');
  const char* name = slash != nullptr ? slash + 1 : program_path;
  syscall(SYS_execveat, directory_fd, name, arguments, environ, 0);
  // Without the call at all (user-mode emulators, such as qemu's before
  // version 8, lack it), the checked path is what there is.
  if (errno == ENOSYS || (errno == ENOENT && present(directory_fd, name))) execv(program_path, arguments);
}

// Runs in the forked child: gives back what the application should inherit
// (the signal mask and SIGCHLD disposition the launcher was started with,
// default actions for the stop signals), then execs.
[[noreturn]] void exec_child(int program_directory_fd, const char* program_path, char** argv, const char* argv0,
                             const sigset_t* original_mask,
                             const struct sigaction* inherited_sigchld, int inherited_fd) {
  if (inherited_fd >= 0) fcntl(inherited_fd, F_SETFD, 0);
  // Default actions, not the launcher's handler: a stop signal that reaches
  // this process before the exec ends it like it would end the application,
  // instead of being swallowed by a handler that has no child to act on.
  set_default_action(SIGINT, nullptr);
  set_default_action(SIGQUIT, nullptr);
  set_default_action(SIGTERM, nullptr);
  for (int signal_number = 1; signal_number <= LAST_SIGNAL; ++signal_number) {
    uint64_t bit = signal_bit(signal_number);
    if (forwarded_signals & bit)
      set_plain_action(signal_number, (forwarded_ignored & bit) ? SIG_IGN : SIG_DFL, nullptr);
  }
  sigaction(SIGCHLD, inherited_sigchld, nullptr);
  restore_signals(original_mask);

  // The launcher's own argv array is not changed in the parent; this is the
  // child's copy of the process. Without any argument the application still
  // gets argv0 (the launcher's path, unless asked otherwise).
  char* no_arguments[2] = {const_cast<char*>(argv0), nullptr};
  char** arguments = argv[0] != nullptr ? argv : no_arguments;
  arguments[0] = const_cast<char*>(argv0);
  int error = 0;
  for (int attempt = 1; attempt <= EXEC_ATTEMPTS; ++attempt) {
    execute(program_directory_fd, program_path, arguments);
    error = errno;
    if (error != ETXTBSY) break;
    usleep(EXEC_RETRY_PAUSE_US);
  }
  report_errno("Error, couldn't launch child (exec)", error);
  // _exit: the parent's buffered output must not be flushed a second time.
  _exit(2);
}

// Waits for the child without reaping it, then reaps it with the stop
// signals blocked; an adopting launcher reaps every other child that ends
// meanwhile and takes no status from them. Returns the launcher's exit
// status.
int wait_for_child(pid_t pid, bool reaps_orphans) {
  for (;;) {
    siginfo_t info = {};
    int result = reaps_orphans
                     ? waitid(P_ALL, 0, &info, WEXITED | WNOWAIT)
                     : waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    if (result == 0) {
      if (info.si_pid != pid) {
        waitpid(info.si_pid, nullptr, WNOHANG);
        continue;
      }
      reap_child(pid);
      break;
    }
    if (errno == EINTR) continue;
    // No child left to wait for: only the loop above reaps the child and
    // SIGCHLD is at its default, so its status is lost; never report that
    // as success.
    return 2;
  }
  return child_reaped ? exit_status_from_wait(child_wait_status) : 2;
}

}  // namespace

int exit_status_from_wait(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 0;
}

bool self_path_known() {
  if (self_executable_path()[0] != '\0') return true;
  fprintf(stderr, "Error, couldn't read the launcher's own path from /proc/self/exe.\n");
  return false;
}

bool start_child(int program_directory_fd, const char* program_path, char** argv, int inherited_fd,
                 StartedChild* started, const char* argv0) {
  // Chosen: without its own path the launcher can set neither the
  // directory variable nor the application's argv[0]; stop before forking.
  if (!self_path_known()) return false;
  const char* self_path = self_executable_path();
  // Named for the application, so that it knows which descriptor it holds
  // and why; never one an outer launcher named.
  if (inherited_fd >= 0) {
    setenv_number(BUILD_LOCK_VARIABLE, inherited_fd);
  } else {
    unsetenv(BUILD_LOCK_VARIABLE);
  }
  copy_string_bounded(directory_buffer, self_path, sizeof directory_buffer);
  setenv(LAUNCHER_DIRECTORY_VARIABLE, dirname(directory_buffer), 1);
  // Chosen: started without any argument, the application sees the empty
  // text here and only the launcher's path as its argv[0].
  setenv("VORLAN_ORIGINAL_ARGV0", argv[0] != nullptr ? argv[0] : "", 1);

  // With SIGCHLD ignored the kernel would reap the child by itself: its
  // status would be lost and its pid free for reuse while the grace period
  // may still signal it. The application gets the inherited disposition back.
  struct sigaction inherited_sigchld;
  set_default_action(SIGCHLD, &inherited_sigchld);
  bool reaps_orphans = adopts_orphans();

  // Held back across the fork: a stop or forwarded signal arriving now
  // stays pending until child_pid is stored, and is passed on at once after
  // that.
  sigset_t original_mask;
  block_handled_signals(&original_mask);
  // The last safe point: a stop signal that came before this one ends the
  // start without the application ever running.
  stop_point();
  pid_t pid = fork();
  if (pid < 0) {
    int error = errno;
    restore_signals(&original_mask);
    report_errno("Error, couldn't launch child (fork)", error);
    launcher_exit(2);
  }
  if (pid == 0) {
    exec_child(program_directory_fd, program_path, argv, argv0 != nullptr ? argv0 : self_path, &original_mask,
               &inherited_sigchld, inherited_fd);
  }
  child_pid = pid;
  restore_signals(&original_mask);
  started->pid = pid;
  started->reaps_orphans = reaps_orphans;
  return true;
}

int finish_child(const StartedChild& started) {
  int status = wait_for_child(started.pid, started.reaps_orphans);
  if (child_pid != 0) terminate_child();
  // The application's death by a signal is the launcher's too: a shell
  // loop stops on the application's Ctrl-C, a crash reads as a crash.
  if (child_reaped && WIFSIGNALED(child_wait_status)) end_by_signal(WTERMSIG(child_wait_status));
  return status;
}

int run_child(int program_directory_fd, const char* program_path, char** argv) {
  StartedChild started;
  if (!start_child(program_directory_fd, program_path, argv, -1, &started)) return 2;
  return finish_child(started);
}

void install_stop_signal_handler(long grace_seconds, bool pass_same_signal) {
  stop_grace_seconds = grace_seconds;
  stop_signal_same = pass_same_signal;
  prepare_end_by_signal();
  struct sigaction action = {};
  action.sa_sigaction = on_stop_signal;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGQUIT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void on_stop_signal(int signal_number, siginfo_t* info, void*) {
  // Before the application exists the signal, whoever raised it, ends the
  // start; the start itself acts on it at its next safe point, where
  // nothing is half done.
  if (child_pid == 0) {
    if (pending_stop_signal == 0) pending_stop_signal = signal_number;
    return;
  }
  // The kernel raises a stop signal itself for a terminal's interrupt and
  // quit keys, which go to the whole foreground group: the application has
  // the signal already and decides what it means (a shell cancels a line).
  // Neither another signal nor a deadline is the launcher's to add.
  if (info->si_code == SI_KERNEL) return;
  int saved_errno = errno;
  if (!child_reaped) {
    kill(child_pid, stop_signal_same ? signal_number : SIGINT);
    terminate_child();
  }
  errno = saved_errno;
}

void terminate_child() {
  kill_child_after_grace(stop_grace_seconds);
}

namespace {

// Passes the signal on as it is, whoever sent it: one that also reached the
// application (a terminal's SIGWINCH) arrives twice, which is better than
// losing one that reached only the launcher (the hangup a session leader
// gets). No grace period: these signals ask the application for something
// (reload, reopen logs), they do not end it.
void on_forwarded_signal(int signal_number) {
  int saved_errno = errno;
  if (child_pid != 0 && !child_reaped) kill(child_pid, signal_number);
  errno = saved_errno;
}

}  // namespace

void install_forwarding_handlers(uint64_t signals) {
  forwarded_signals = signals & FORWARDABLE_SIGNALS;
  struct sigaction action = {};
  action.sa_handler = on_forwarded_signal;
  // Restarted: a burst of these must not turn the unpacking's and the
  // wait's calls into a stream of EINTR.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal_number = 1; signal_number <= LAST_SIGNAL; ++signal_number) {
    uint64_t bit = signal_bit(signal_number);
    if (!(forwarded_signals & bit)) continue;
    struct sigaction previous = {};
    if (sigaction(signal_number, &action, &previous) == 0 && previous.sa_handler == SIG_IGN) {
      forwarded_ignored |= bit;
    }
  }
}
