#include "process_timing.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::vector<std::string> child_environment;
int null_in = -1;
int null_out = -1;

// HOME points into the scratch directory and cache or launcher variables of
// the caller are dropped, so nothing outside the scratch directory is read
// or written whatever the launcher's target would otherwise have been.
void set_child_environment(const fs::path& home) {
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text = *entry;
    // Python as installed: writing bytecode, into __pycache__ beside the
    // sources.
    if (text.starts_with("HOME=") || text.starts_with("XDG_CACHE_HOME=") ||
        text.starts_with("VORLAN_") || text.starts_with("PYTHONDONTWRITEBYTECODE=") ||
        text.starts_with("PYTHONPYCACHEPREFIX=")) {
      continue;
    }
    child_environment.emplace_back(text);
  }
  child_environment.push_back("HOME=" + home.string());
}

std::string describe(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += (text.empty() ? "" : " ") + arg;
  return text;
}

// Other work on the machine moves every figure here, and the bench cannot
// prevent it. CPU time the machine spent outside this process and the
// programs it ran tells a reader how far to trust a run.
double machine_busy_seconds() {
  std::ifstream in("/proc/stat");
  std::string label;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0,
                     softirq = 0, steal = 0;
  in >> label >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  return static_cast<double>(user + nice + system + irq + softirq + steal) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

double cpu_ms(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Summed over timed runs only, so that packing and the untimed sync between
// cold runs (whose writeback runs in kernel threads) do not count.
struct Disturbance {
  bool counting = false;
  double others_ms = 0;
  double wall_ms = 0;
};
Disturbance disturbance;

// On a shared machine, other work comes in bursts; a round that starts in a
// lull is timed against the hardware rather than against the neighbours.
int wait_idle_limit_seconds = 0;
int idle_waits_given_up = 0;

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

void timing_setup(const fs::path& home) {
  set_child_environment(home);
  null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_in < 0 || null_out < 0) die("cannot open /dev/null");
}

std::string find_program(const std::string& name) {
  const char* path = getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string directory(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  die("'" + name + "' not found on PATH");
}

double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void Samples::add(const Timing& timing) {
  wall.push_back(timing.wall_ms);
  cpu.push_back(timing.cpu_ms);
  rss_kib.push_back(static_cast<double>(timing.max_rss_kib));
}

double Samples::median() const { return median_of(wall); }
double Samples::min() const { return *std::min_element(wall.begin(), wall.end()); }
double Samples::cpu_median() const { return median_of(cpu); }
double Samples::rss_median_mib() const { return median_of(rss_kib) / 1024; }

void begin_timing() {
  malloc_trim(0);
  disturbance.counting = true;
}

void end_timing() { disturbance.counting = false; }

void set_wait_for_idle(int seconds) { wait_idle_limit_seconds = seconds; }

void wait_for_idle() {
  if (wait_idle_limit_seconds == 0) return;
  double deadline = now_ms() + wait_idle_limit_seconds * 1e3;
  for (;;) {
    double busy = machine_busy_seconds();
    usleep(500000);
    // Under 5% of one core over half a second: only the bench is left.
    if (machine_busy_seconds() - busy < 0.025) return;
    if (now_ms() > deadline) {
      ++idle_waits_given_up;
      return;
    }
  }
}

Timing run_timed(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : child_environment) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);

  double busy_before = machine_busy_seconds();
  rusage own_before;
  getrusage(RUSAGE_SELF, &own_before);
  double start = now_ms();
  pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    dup2(null_in, 0);
    dup2(null_out, 1);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) die("waitpid failed");
  }
  double end = now_ms();
  rusage own_after;
  getrusage(RUSAGE_SELF, &own_after);
  double busy_ms = (machine_busy_seconds() - busy_before) * 1e3;
  if (disturbance.counting) {
    disturbance.others_ms +=
        busy_ms - cpu_ms(usage) - (cpu_ms(own_after) - cpu_ms(own_before));
    disturbance.wall_ms += end - start;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("'" + describe(args) + "' failed (wait status " + std::to_string(status) + ")");
  }
  return {end - start, cpu_ms(usage), usage.ru_maxrss};
}

void settle() { sync(); }

void fresh_directory(const fs::path& path) {
  fs::remove_all(path);
  fs::create_directories(path);
}

std::vector<Samples> alternate(const std::vector<std::vector<std::string>>& commands, int rounds,
                               int group) {
  std::vector<Samples> samples(commands.size());
  begin_timing();
  for (const auto& command : commands) run_timed(command);
  for (int i = 0; i < rounds * group; ++i) {
    if (i % group == 0) {
      end_timing();
      wait_for_idle();
      begin_timing();
    }
    for (size_t c = 0; c < commands.size(); ++c) samples[c].add(run_timed(commands[c]));
  }
  end_timing();
  return samples;
}

void print_disturbance() {
  printf("\nCPU time spent outside the bench and its programs while timing: %.1f s over\n"
         "%.1f s (%.0f%% of one core; kernel threads, such as writeback, count too).\n"
         "Much above ~5%% means other work competed with the runs: trust the CPU-time\n"
         "table more than the wall-time one then.\n",
         std::max(0.0, disturbance.others_ms) / 1e3, disturbance.wall_ms / 1e3,
         std::max(0.0, disturbance.others_ms) / std::max(disturbance.wall_ms, 1e-9) * 100);
  if (idle_waits_given_up > 0) {
    printf("%d rounds started without an idle machine (--wait-idle ran out).\n", idle_waits_given_up);
  }
}
