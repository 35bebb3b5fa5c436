// The launcher options that matter when a packed application runs as a
// service: how long a stop signal gives the application before SIGKILL, and
// which signals the launcher passes on to it as they are.
#ifndef VORLAN_SRC_PACK_SIGNALS_H_
#define VORLAN_SRC_PACK_SIGNALS_H_

#include <cstdint>
#include <string>
#include <vector>

// "interrupt" or "same" as the mode byte; throws PackError naming
// --stop-signal otherwise.
unsigned char parse_stop_signal_mode(const std::string& text);

// "0" to "4294967295"; throws PackError naming --stop-grace otherwise.
uint32_t parse_stop_grace(const std::string& text);

// A comma-separated list of signal names ("HUP,USR1,RTMIN+2"), with or
// without "SIG", in any case, as a set (bit N-1 for signal N). Throws
// PackError naming --forward-signals and saying why for an empty or unknown
// name and for a signal the launcher cannot pass on that way.
uint64_t parse_forward_signals(const std::string& list);

// The names of the signals in set, in order of their numbers, as the
// packer accepts them ("HUP", "RTMIN+2", "RTMAX-1").
std::vector<std::string> forward_signal_names(uint64_t set);

#endif  // VORLAN_SRC_PACK_SIGNALS_H_
