// Child supervision: starting the application, waiting for it, forwarding
// stop signals and killing it after a grace period.
#ifndef VORLAN_SRC_CHILD_CHILD_H_
#define VORLAN_SRC_CHILD_CHILD_H_

#include <signal.h>

#include <cstdint>

// Pid of the child; 0 until the parent has returned from fork, and 0 for
// good in the child. Written once with a single store by run_child, read
// afresh at every use by the stop-signal handler.
extern volatile sig_atomic_t child_pid;

inline constexpr int EXEC_ATTEMPTS = 10;
inline constexpr unsigned EXEC_RETRY_PAUSE_US = 100000;
inline constexpr long STOP_POLL_INTERVAL_NS = 200000000;
inline constexpr long DEFAULT_STOP_GRACE_SECONDS = 5;

// Bit N-1 stands for signal N, in a set of signals 1 to 64.
inline constexpr uint64_t signal_bit(int signal_number) {
  return uint64_t{1} << (signal_number - 1);
}

// Signals a launcher may pass on to the application as they arrive. Left
// out: what cannot be caught (KILL, STOP), what the launcher itself relies
// on (INT, QUIT, TERM, CHLD), job control (TSTP, TTIN, TTOU, CONT), what the
// kernel raises at the launcher for its own doing (ILL, TRAP, ABRT, BUS,
// FPE, SEGV, SYS, PIPE, XCPU, XFSZ) and the C library's own 32 and 33.
inline constexpr uint64_t FORWARDABLE_SIGNALS =
    signal_bit(SIGHUP) | signal_bit(SIGUSR1) | signal_bit(SIGUSR2) | signal_bit(SIGALRM) |
    signal_bit(SIGSTKFLT) | signal_bit(SIGURG) | signal_bit(SIGVTALRM) | signal_bit(SIGPROF) |
    signal_bit(SIGWINCH) | signal_bit(SIGIO) | signal_bit(SIGPWR) |
    ~(signal_bit(34) - 1);  // the real-time signals 34 (SIGRTMIN) to 64

// Sets the environment for the application, forks, execs exec_target with
// argv (argv[0] replaced by the launcher's own path), waits and returns the
// launcher's exit status: the child's exit code, 128 + N when signal N ended
// it, 2 when the launch failed or the child's status could not be had.
// Never returns in the child. The application inherits the signal mask and
// the SIGCHLD disposition the launcher was started with and default actions
// for the stop signals. When the launcher is process 1 of its pid namespace
// or a child subreaper, it also reaps every orphan that ends meanwhile.
int run_child(char** argv);

// Registers on_stop_signal for SIGINT, SIGQUIT and SIGTERM. A stop signal
// gives the child grace_seconds to end before SIGKILL; 0 never kills.
void install_stop_signal_handler(long grace_seconds);

// Registers a handler for each signal in signals (bit N-1 for signal N)
// that sends the same signal to the child and starts no grace period.
// Signals outside FORWARDABLE_SIGNALS are left alone. Until the child
// exists such a signal is dropped; the application gets the disposition
// the launcher was started with (ignored stays ignored).
void install_forwarding_handlers(uint64_t signals);

// Passes SIGINT on to the child and runs terminate_child. A signal the
// kernel raised (a terminal's key, sent to the whole foreground group) is
// left to the application, which has it too: nothing is sent, no grace
// period starts.
void on_stop_signal(int signal_number, siginfo_t* info, void* context);

// Gives the child up to the grace period to end, polling every 200 ms,
// then sends SIGKILL; with a grace period of 0 it does nothing. Reaps
// nothing (the wait of run_child does) and never signals a child this
// process has already reaped.
void terminate_child();

// The launcher's exit status for a wait status.
int exit_status_from_wait(int wait_status);

#endif  // VORLAN_SRC_CHILD_CHILD_H_
