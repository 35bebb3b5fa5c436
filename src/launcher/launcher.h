// Launcher core: build-time constants, the target directory and the error
// printers every module of the launcher reports through.
//
// The launcher's modules include C headers only and use nothing of the C++
// library: packed executables carry them compiled against musl, linked
// without libstdc++.
#ifndef VORLAN_SRC_LAUNCHER_LAUNCHER_H_
#define VORLAN_SRC_LAUNCHER_LAUNCHER_H_

#include <stdint.h>

// Fixed when a launcher is linked: the embedding step defines these symbols
// in the executable's read-only data. Weak defaults in the core library
// ("{CACHE_DIR}/quorvel/{VERSION}" and "0.21.0") serve tests and tools that
// link the modules without an embedding step.
extern "C" const char TARGET_DIRECTORY_SPEC[];
extern "C" const char BUILD_VERSION[];

// How a start decides that the target directory is already complete.
// REUSE_CHECKSUM: every start decodes the attached data and compares the
// CRC-32 of every file. REUSE_STAT: a start whose record of file identities
// still matches the disk runs the application without decoding anything.
inline constexpr unsigned char REUSE_CHECKSUM = 0;
inline constexpr unsigned char REUSE_STAT = 1;
inline constexpr unsigned long ATTACHED_DATA_IDENTITY_SIZE = 32;
extern "C" const unsigned char REUSE_MODE;
// SHA-256 of the attached data, computed by the packer, so that a record
// left by another build is never taken for this one's.
extern "C" const unsigned char ATTACHED_DATA_IDENTITY[ATTACHED_DATA_IDENTITY_SIZE];

// The attached data: start and length, defined only by the embedding step.
extern "C" const unsigned char ATTACHED_DATA[];
extern "C" const uint64_t ATTACHED_DATA_SIZE;

inline constexpr unsigned long PATH_BUFFER_SIZE = 4096;

// Expansion of TARGET_DIRECTORY_SPEC. Written once by main before anything
// reads it; read by the unpacking stage for every target path.
extern char target_directory[PATH_BUFFER_SIZE];

// Ends the process with status; every failure of the launcher's modules
// leaves through here. Fuzzing builds return to the harness instead.
[[noreturn]] void launcher_exit(int status);

// Writes message and a newline to standard output and exits with status 2.
[[noreturn]] void fatal_exit(const char* message);

// Writes "what: strerror(error_number)\n" to standard error and returns.
// Callers that must stop call exit(2) afterwards.
void report_errno(const char* what, int error_number);

// Sets the environment variable name to value in decimal, overwriting.
void setenv_number(const char* name, long value);

#endif  // VORLAN_SRC_LAUNCHER_LAUNCHER_H_
