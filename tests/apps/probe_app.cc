// An application for tests to pack: reports what it was given and behaves as
// its PROBE_* environment variables ask.
//   default            print "argv[i]=<arg>" lines and the VORLAN_* variables
//   PROBE_EXIT=n       exit with n
//   PROBE_RAISE=n      end by signal n
//   PROBE_SIGNALS=1    print "ready", then "signal N" for each stop signal,
//                      until PROBE_EXIT_AFTER_SIGNAL_MS after the first one
//                      (never, when unset); PROBE_IGNORE_INT=1 ignores SIGINT;
//                      SIGHUP, SIGUSR1 and SIGUSR2 print "signal N from PID"
//                      with their sender and change nothing else
//   PROBE_STATUS=1     print the SigBlk and SigIgn lines of /proc/self/status
//   PROBE_CHECK=1      check every file named in its directory's manifest.txt
//                      ("<crc32 hex> <size> <name>" lines); exit 1 on a
//                      mismatch
//   PROBE_CHECK_FOR_MS=n  with PROBE_CHECK, check again and again for n ms
//   PROBE_SLEEP_MS=n   sleep before exiting
//   PROBE_ORPHAN_MS=n  first leave an orphan behind: a grandchild, without
//                      standard streams, that lives n ms after its parent
//                      has ended and been reaped
//   PROBE_SHOW=A,B     also print "A=<value>" (or "A unset") for each
//                      variable named
//   PROBE_FDS=1        print VORLAN_ONEFILE_BUILD_LOCK and, for every
//                      descriptor beyond the standard streams, "fd N
//                      <target>", with " read-only" and " locked" (a flock
//                      held through it) where they apply, and exit 0
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <time.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

volatile sig_atomic_t first_signal_seen = 0;

void on_signal(int signal_number) {
  char line[32];
  int length = snprintf(line, sizeof line, "signal %d\n", signal_number);
  ssize_t ignored = write(STDOUT_FILENO, line, static_cast<size_t>(length));
  (void)ignored;
  first_signal_seen = 1;
}

void on_request_signal(int signal_number, siginfo_t* info, void*) {
  char line[64];
  int length = snprintf(line, sizeof line, "signal %d from %ld\n", signal_number,
                        static_cast<long>(info->si_pid));
  ssize_t ignored = write(STDOUT_FILENO, line, static_cast<size_t>(length));
  (void)ignored;
}

long env_number(const char* name, long fallback) {
  const char* value = getenv(name);
  return value != nullptr && *value != '\0' ? strtol(value, nullptr, 10) : fallback;
}

std::string own_directory() {
  char path[4096] = {};
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string text(path, static_cast<size_t>(n));
  return text.substr(0, text.rfind('/'));
}

int check_files() {
  std::string directory = own_directory();
  std::ifstream manifest(directory + "/manifest.txt");
  if (!manifest) {
    std::cout << "check: no manifest\n";
    return 1;
  }
  std::string line;
  int checked = 0;
  while (std::getline(manifest, line)) {
    std::istringstream fields(line);
    std::string crc_text, name;
    unsigned long long size = 0;
    fields >> crc_text >> size >> name;
    std::ifstream file(directory + "/" + name, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    unsigned long crc = crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                              static_cast<uInt>(content.size()));
    if (!file || content.size() != size || crc != std::stoul(crc_text, nullptr, 16)) {
      std::cout << "check: mismatch " << name << "\n";
      return 1;
    }
    ++checked;
  }
  std::cout << "check: ok " << checked << "\n";
  return 0;
}

void print_status_lines() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) std::cout << line << "\n";
  }
}

void leave_orphan(long lifetime_ms) {
  pid_t middle = fork();
  if (middle == 0) {
    if (fork() == 0) {
      for (int fd = 0; fd <= 2; ++fd) close(fd);
      usleep(static_cast<useconds_t>(lifetime_ms) * 1000);
      _exit(0);
    }
    _exit(0);
  }
  if (middle > 0) waitpid(middle, nullptr, 0);
}

// Lock lines of /proc/self/fdinfo/N are the locks held through that
// descriptor's open file description.
bool holds_flock(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("lock:", 0) == 0 && line.find("FLOCK") != std::string::npos) return true;
  }
  return false;
}

int print_descriptors() {
  const char* lock = getenv("VORLAN_ONEFILE_BUILD_LOCK");
  std::cout << "VORLAN_ONEFILE_BUILD_LOCK" << (lock != nullptr ? "=" + std::string(lock) : std::string(" unset"))
            << "\n";
  for (int fd = 3; fd < 1024; ++fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) continue;
    char target[4096] = {};
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    std::cout << "fd " << fd << " " << (n > 0 ? target : "?") << ((flags & O_ACCMODE) == O_RDONLY ? " read-only" : "")
              << (holds_flock(fd) ? " locked" : "") << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (env_number("PROBE_FDS", 0) != 0) return print_descriptors();
  long orphan_ms = env_number("PROBE_ORPHAN_MS", -1);
  if (orphan_ms >= 0) leave_orphan(orphan_ms);
  if (env_number("PROBE_SIGNALS", 0) != 0) {
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGQUIT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    if (env_number("PROBE_IGNORE_INT", 0) != 0) signal(SIGINT, SIG_IGN);
    action.sa_sigaction = on_request_signal;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGHUP, &action, nullptr);
    sigaction(SIGUSR1, &action, nullptr);
    sigaction(SIGUSR2, &action, nullptr);
    ssize_t ignored = write(STDOUT_FILENO, "ready\n", 6);
    (void)ignored;
    long after_ms = env_number("PROBE_EXIT_AFTER_SIGNAL_MS", -1);
    // Stop signals are let in only while waiting, so none lands between the
    // look at the flag and the wait and leaves the wait unended.
    sigset_t stop_signals, waiting;
    sigemptyset(&stop_signals);
    for (int s : {SIGINT, SIGQUIT, SIGTERM}) sigaddset(&stop_signals, s);
    sigprocmask(SIG_BLOCK, &stop_signals, &waiting);
    for (int s : {SIGINT, SIGQUIT, SIGTERM}) sigdelset(&waiting, s);
    for (;;) {
      if (first_signal_seen && after_ms >= 0) {
        usleep(static_cast<useconds_t>(after_ms) * 1000);
        return static_cast<int>(env_number("PROBE_EXIT", 0));
      }
      sigsuspend(&waiting);
    }
  }
  if (env_number("PROBE_CHECK", 0) != 0) {
    int result = check_files();
    long check_for_ms = env_number("PROBE_CHECK_FOR_MS", 0);
    if (check_for_ms > 0) {
      struct timespec start, now;
      clock_gettime(CLOCK_MONOTONIC, &start);
      long rounds = 1;
      do {
        if (result == 0) result = check_files();
        ++rounds;
        clock_gettime(CLOCK_MONOTONIC, &now);
      } while (result == 0 && (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < check_for_ms);
      std::cout << "check rounds " << rounds << "\n";
    }
    std::cout.flush();
    usleep(static_cast<useconds_t>(env_number("PROBE_SLEEP_MS", 0)) * 1000);
    return result;
  }
  if (env_number("PROBE_STATUS", 0) != 0) print_status_lines();
  for (int i = 0; i < argc; ++i) std::cout << "argv[" << i << "]=" << argv[i] << "\n";
  for (const char* name : {"VORLAN_ONEFILE_PARENT", "VORLAN_ONEFILE_DIRECTORY",
                           "VORLAN_ORIGINAL_ARGV0", "VORLAN_ONEFILE_START",
                           "VORLAN_ONEFILE_TIME_US", "VORLAN_ONEFILE_RANDOM", "VORLAN_ONEFILE_TARGET"}) {
    const char* value = getenv(name);
    std::cout << name << (value != nullptr ? "=" + std::string(value) : std::string(" unset")) << "\n";
  }
  if (const char* shown = getenv("PROBE_SHOW")) {
    std::istringstream names(shown);
    for (std::string name; std::getline(names, name, ',');) {
      const char* value = getenv(name.c_str());
      std::cout << name << (value != nullptr ? "=" + std::string(value) : std::string(" unset")) << "\n";
    }
  }
  std::cout.flush();
  usleep(static_cast<useconds_t>(env_number("PROBE_SLEEP_MS", 0)) * 1000);
  long raise_signal = env_number("PROBE_RAISE", 0);
  if (raise_signal != 0) {
    signal(static_cast<int>(raise_signal), SIG_DFL);
    raise(static_cast<int>(raise_signal));
  }
  return static_cast<int>(env_number("PROBE_EXIT", 0));
}
