/*
 * Turns the packer's signal options into values for the launcher. Names are matched without regard
 * to case, with or without SIG, against a table of standard names and the real-time forms RTMIN,
 * RTMAX, RTMIN+N and RTMAX-N. parse_forward_signals splits a comma list, refuses empty, unknown
 * and unforwardable names with a reason, and ORs each signal's bit into a set.
 * forward_signal_names turns such a set back into names. The stop signal mode and grace period are
 * parsed separately.
 */
#include "pack/signals.h"

#include <signal.h>

#include <cctype>
#include <charconv>
#include <string_view>

#include "format/format.h"
#include "pack/errors.h"

namespace {

constexpr int kFirstRealTime = FIRST_REAL_TIME_SIGNAL;
constexpr int kLastSignal = LAST_SIGNAL;
// Above this the real-time signals are named down from RTMAX, as kill -l does.
constexpr int kLastNamedFromRtmin = 49;

struct SignalName {
  const char* name;
  int number;
};

// Canonical names first; aliases after them are accepted but never printed.
constexpr SignalName kNames[] = {
    {"HUP", SIGHUP},     {"INT", SIGINT},     {"QUIT", SIGQUIT},   {"ILL", SIGILL},
    {"TRAP", SIGTRAP},   {"ABRT", SIGABRT},   {"BUS", SIGBUS},     {"FPE", SIGFPE},
    {"KILL", SIGKILL},   {"USR1", SIGUSR1},   {"SEGV", SIGSEGV},   {"USR2", SIGUSR2},
    {"PIPE", SIGPIPE},   {"ALRM", SIGALRM},   {"TERM", SIGTERM},   {"STKFLT", SIGSTKFLT},
    {"CHLD", SIGCHLD},   {"CONT", SIGCONT},   {"STOP", SIGSTOP},   {"TSTP", SIGTSTP},
    {"TTIN", SIGTTIN},   {"TTOU", SIGTTOU},   {"URG", SIGURG},     {"XCPU", SIGXCPU},
    {"XFSZ", SIGXFSZ},   {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF}, {"WINCH", SIGWINCH},
    {"IO", SIGIO},       {"PWR", SIGPWR},     {"SYS", SIGSYS},
    {"IOT", SIGABRT},    {"CLD", SIGCHLD},    {"POLL", SIGIO},
};

// Table names are checked first, and canonical names come before aliases, so aliases never print.
// Real-time signals are named up from RTMIN through 49 and down from RTMAX above it: with RTMIN 34
// and RTMAX 64, 40 is RTMIN+6 and 55 is RTMAX-9.
std::string name_of(int number) {
  for (const SignalName& entry : kNames) {
    if (entry.number == number) return entry.name;
  }
  if (number == kFirstRealTime) return "RTMIN";
  if (number == kLastSignal) return "RTMAX";
  if (number > kFirstRealTime && number <= kLastNamedFromRtmin)
    return "RTMIN+" + std::to_string(number - kFirstRealTime);
  if (number > kLastNamedFromRtmin && number < kLastSignal)
    return "RTMAX-" + std::to_string(kLastSignal - number);
  // Any number left without a name prints as its digits.
  return std::to_string(number);
}

// Why a signal must not be forwarded; empty when it may.
std::string why_not_forwarded(int number) {
  switch (number) {
    case SIGKILL:
    case SIGSTOP:
      return "cannot be caught";
    case SIGINT:
    case SIGQUIT:
    case SIGTERM:
      return "is a stop signal, which the launcher passes on with a grace period "
             "(see --stop-signal and --stop-grace)";
    case SIGCHLD:
      return "belongs to the launcher, which waits for the application";
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGCONT:
      return "is a job control signal: passed on, it would stop or continue the application "
             "without the launcher";
    case SIGPIPE:
    case SIGXFSZ:
    case SIGXCPU:
      return "is raised by the kernel at the launcher itself, for the launcher's own writes and "
             "limits";
    case SIGILL:
    case SIGTRAP:
    case SIGABRT:
    case SIGBUS:
    case SIGFPE:
    case SIGSEGV:
    case SIGSYS:
      return "reports a fault, raised at the launcher itself for its own errors";
    // As a case label, this must be a constant that differs from every standard signal listed
    // above.
    case kFirstRealTime:
      return "is reserved by the C library the launcher is built with; use RTMIN+1 or above";
    default:
      break;
  }
  // Signals with no specific reason are checked against the FORWARDABLE_SIGNALS mask; a clear bit
  // gives the generic reason.
  return (FORWARDABLE_SIGNALS & signal_bit(number)) ? "" : "cannot be forwarded";
}

std::string upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return result;
}

// A whole number 0..99 that is all of text.
bool parse_offset(std::string_view text, int* value) {
  // The text is capped at two characters before parsing and must be consumed whole, so "100" and
  // "5x" both fail.
  if (text.empty() || text.size() > 2) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return error == std::errc() && end == text.data() + text.size();
}

// The number for name, or 0.
int number_of(std::string_view name) {
  std::string text = upper(name);
  // The text is uppercased before SIG is dropped, so "sighup", "Hup" and "HUP" all reach the same
  // table entry.
  if (text.starts_with("SIG")) text.erase(0, 3);
  for (const SignalName& entry : kNames) {
    if (text == entry.name) return entry.number;
  }
  // The real-time signals only: RTMIN+N and RTMAX-N never leave their range.
  constexpr int kRealTimeCount = kLastSignal - kFirstRealTime + 1;
  int offset = 0;
  if (text == "RTMIN") return kFirstRealTime;
  if (text == "RTMAX") return kLastSignal;
  // With RTMIN 34 and RTMAX 64 there are 31 real-time signals, so RTMIN+30 gives 64 and RTMIN+31
  // gives 0.
  if (text.starts_with("RTMIN+") && parse_offset(std::string_view(text).substr(6), &offset) &&
      offset < kRealTimeCount)
    return kFirstRealTime + offset;
  if (text.starts_with("RTMAX-") && parse_offset(std::string_view(text).substr(6), &offset) &&
      offset < kRealTimeCount)
    return kLastSignal - offset;
  return 0;
}

}  // namespace

unsigned char parse_stop_signal_mode(const std::string& text) {
  // The mode is the index of the matching name in STOP_SIGNAL_MODE_NAMES; matching is exact and
  // case-sensitive.
  for (unsigned char mode = 0; mode < STOP_SIGNAL_MODE_COUNT; ++mode)
    if (text == STOP_SIGNAL_MODE_NAMES[mode]) return mode;
  throw PackError("--stop-signal takes 'interrupt' (pass SIGINT on) or 'same' (pass on the signal received), not '" +
                  text + "'");
}

uint32_t parse_stop_grace(const std::string& text) {
  uint32_t value = 0;
  // from_chars refuses values beyond uint32_t, so 4294967296 is an error instead of wrapping.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    throw PackError("--stop-grace needs a whole number of seconds from 0 (never kill) to 4294967295, not '" +
                    text + "'");
  }
  return value;
}

uint64_t parse_forward_signals(const std::string& list) {
  uint64_t set = 0;
  std::string_view rest = list;
  for (;;) {
    // Each pass takes the text up to the next comma, so a trailing comma or ",," leaves an empty
    // name, which is refused.
    size_t comma = rest.find(',');
    std::string_view name = rest.substr(0, comma);
    if (name.empty()) throw PackError("--forward-signals: empty signal name in '" + list + "'");
    int number = number_of(name);
    if (number == 0) {
      throw PackError("--forward-signals: unknown signal '" + std::string(name) +
                      "': use names such as HUP, USR1, WINCH or RTMIN+2");
    }
    std::string why = why_not_forwarded(number);
    if (!why.empty()) {
      throw PackError("--forward-signals: " + std::string(name) + " " + why);
    }
    // Naming the same signal twice only sets the same bit again.
    set |= signal_bit(number);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return set;
}

std::vector<std::string> forward_signal_names(uint64_t set) {
  std::vector<std::string> names;
  // Walks signal numbers upward, so names come out in number order, whatever order they were given
  // in.
  for (int number = 1; number <= kLastSignal; ++number) {
    if (set & signal_bit(number)) names.push_back(name_of(number));
  }
  return names;
}
