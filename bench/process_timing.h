// Running programs as their own processes and timing them, the way a user
// meets a launcher: wall and CPU time of fork, exec and wait, with what other
// work on the machine spent alongside, so that a reader knows how far to
// trust a run.
#ifndef VORLAN_BENCH_PROCESS_TIMING_H_
#define VORLAN_BENCH_PROCESS_TIMING_H_

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

// Ends the bench with message; defined by the bench program, which also
// cleans up after itself there.
[[noreturn]] void die(const std::string& message);

// Programs run with HOME pointing to home, without the caller's cache or
// launcher variables, and with standard input and output on /dev/null.
void timing_setup(const std::filesystem::path& home);

// The full path of name on PATH; dies when there is none.
std::string find_program(const std::string& name);

double now_ms();

struct Timing {
  double wall_ms = 0;
  // User and system time of the program and of everything it waited for.
  // Other load on the machine stretches wall time far more than this, so it
  // is the steadier figure when the machine is shared.
  double cpu_ms = 0;
  // Peak resident memory of the program, in KiB (the largest of it and of
  // what it waited for).
  long max_rss_kib = 0;
};

// Wall time of fork, exec and wait for args[0] (a full path). Standard
// error stays the bench's so failures explain themselves. Anything but exit
// status 0 ends the bench.
Timing run_timed(const std::vector<std::string>& args);

struct Samples {
  std::vector<double> wall;
  std::vector<double> cpu;
  std::vector<double> rss_kib;
  void add(const Timing& timing);
  double median() const;
  double min() const;
  double cpu_median() const;
  double rss_median_mib() const;
};

// Between these, run_timed counts what the rest of the machine spends.
// begin_timing also returns freed heap to the system first: fork copies the
// parent's page tables, so a parent still holding the heap of tree
// generation would make every run slower by a varying amount.
void begin_timing();
void end_timing();

// Before each timed round, wait up to seconds for an idle machine (0: do not
// wait).
void set_wait_for_idle(int seconds);
void wait_for_idle();

// Files left dirty by the previous run would otherwise be written back
// while the next one is being timed.
void settle();

void fresh_directory(const std::filesystem::path& path);

// Runs the commands in turn, rounds * group times each, pausing for an idle
// machine between groups; returns their samples in the same order.
std::vector<Samples> alternate(const std::vector<std::vector<std::string>>& commands, int rounds,
                               int group);

// How much CPU time the rest of the machine spent while runs were timed,
// and how many rounds found no idle machine; printed under the results.
void print_disturbance();

#endif  // VORLAN_BENCH_PROCESS_TIMING_H_
