// Child supervision: starting the application, waiting for it, forwarding
// stop signals and killing it after a grace period.
#ifndef VORLAN_SRC_CHILD_CHILD_H_
#define VORLAN_SRC_CHILD_CHILD_H_

#include <signal.h>

#include <stdint.h>
#include <sys/types.h>

// Pid of the child; 0 until the parent has returned from fork, and 0 for
// good in the child. Written once with a single store by run_child, read
// afresh at every use by the stop-signal handler.
extern volatile sig_atomic_t child_pid;

inline constexpr int EXEC_ATTEMPTS = 10;
inline constexpr unsigned EXEC_RETRY_PAUSE_US = 100000;
inline constexpr long STOP_POLL_INTERVAL_NS = 200000000;

// Sets the environment for the application, forks, execs the program with
// argv (argv[0] replaced by the launcher's own path), waits and returns the
// launcher's exit status: the child's exit code, 2 when the launch failed or
// the child's status could not be had. When signal N ended the child, the
// launcher ends by N itself (end_by_signal; 128 + N where it cannot). A stop
// signal that arrived before the fork ends the launcher the same way, and
// no child is made.
// Never returns in the child. The application inherits the signal mask and
// the SIGCHLD disposition the launcher was started with and default actions
// for the stop signals. When the launcher is process 1 of its pid namespace
// or a child subreaper, it also reaps every orphan that ends meanwhile.
// The program is the last component of program_path, executed in
// program_directory_fd (the checked directory holding it) without
// resolving its path again; only a program an interpreter opens by name (a
// script) is started by program_path. AT_FDCWD executes program_path as it
// stands; -1 fails the exec with ENOENT.
int run_child(int program_directory_fd, const char* program_path, char** argv);

// The environment variable that names the descriptor the application
// inherits from the launcher (start_child's inherited_fd): the build's lock,
// which keeps the build from being removed while anything that holds it runs.
inline constexpr char BUILD_LOCK_VARIABLE[] = "VORLAN_ONEFILE_BUILD_LOCK";

// Whether the launcher's own path can be read (/proc/self/exe), without
// which it can start no application; when not, says so on standard error.
// A start asks first, so that one that could never run anything writes
// nothing.
bool self_path_known();

// run_child in two halves, so the launcher can do its own work while the
// application runs. start_child sets the environment, forks and execs; the
// application inherits inherited_fd (-1: none), whose close-on-exec flag is
// cleared in the child only, and finds its number in BUILD_LOCK_VARIABLE
// (removed when there is none). False, with the reason on standard error,
// when the launcher cannot start it (its status is then 2); a stop signal
// that came before the fork ends the launcher there. argv0, when not
// nullptr, is the application's argv[0] in place of the launcher's path.
// finish_child waits for it and returns what run_child returns.
struct StartedChild {
  pid_t pid = 0;
  bool reaps_orphans = false;
};
bool start_child(int program_directory_fd, const char* program_path, char** argv, int inherited_fd,
                 StartedChild* started, const char* argv0 = nullptr);
int finish_child(const StartedChild& started);

// Registers the stop-signal handler for SIGINT, SIGQUIT and SIGTERM. Until
// the child exists it only records the first such signal in
// pending_stop_signal, whoever raised it, and the start ends at its next
// safe point. Afterwards it passes SIGINT (with pass_same_signal, the signal
// received) on to the child, gives the child up to grace_seconds to end,
// polling every 200 ms, then sends SIGKILL; with 0 it only passes the
// signal on. A signal the kernel raised (a terminal's key, sent to the
// whole foreground group) is left to the application, which has it too:
// nothing is sent, no grace period starts. It never signals a child this
// process has already reaped.
void install_stop_signal_handler(long grace_seconds, bool pass_same_signal);

// Registers a handler for each signal in signals (bit N-1 for signal N, see
// signal_bit) that sends the same signal to the child and starts no grace
// period. Signals outside FORWARDABLE_SIGNALS are left alone. Until the
// child exists such a signal is dropped; the application gets the
// disposition the launcher was started with (ignored stays ignored).
void install_forwarding_handlers(uint64_t signals);

// The launcher's exit status for a wait status: the exit code, or 128 + N
// for a death by signal N where the launcher cannot end by N itself.
int exit_status_from_wait(int wait_status);

#endif  // VORLAN_SRC_CHILD_CHILD_H_
