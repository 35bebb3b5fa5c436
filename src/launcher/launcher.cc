/*
 * Defines the launcher's build-time defaults as weak symbols that the embedding step replaces, the
 * shared target_directory buffer, and the exit and error helpers. launcher_exit is the one way
 * out, and fuzzing builds return control to the harness through it.
 */
#include "launcher/launcher.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Overridden by the strong definitions of the embedding step.
extern "C" __attribute__((weak)) const char TARGET_DIRECTORY_SPEC[] =
    "{CACHE_DIR}/quorvel/{VERSION}";
extern "C" __attribute__((weak)) const char BUILD_VERSION[] = "0.21.0";
// With this default, a build without an embedding step decodes the attached data on every start.
extern "C" __attribute__((weak)) const unsigned char REUSE_MODE = REUSE_CHECKSUM;
extern "C" __attribute__((weak)) const unsigned char
    ATTACHED_DATA_IDENTITY[ATTACHED_DATA_IDENTITY_SIZE] = {};

char target_directory[PATH_BUFFER_SIZE];

#ifdef VORLAN_FUZZING
// Defined by the fuzzing harness, which must get control back.
extern "C" [[noreturn]] void vorlan_fuzz_exit(int status);
#endif

void launcher_exit(int status) {
#ifdef VORLAN_FUZZING
  vorlan_fuzz_exit(status);
#else
  exit(status);
#endif
}

void fatal_exit(const char* message) {
  // Goes to standard output, unlike report_errno, which writes to standard error.
  fputs(message, stdout);
  fputc('\n', stdout);
  launcher_exit(2);
}

void report_errno(const char* what, int error_number) {
  fprintf(stderr, "%s: %s\n", what, strerror(error_number));
}

void setenv_number(const char* name, long value) {
  char text[128];
  // 128 bytes hold any long in decimal, sign included.
  snprintf(text, sizeof text, "%ld", value);
  setenv(name, text, 1);
}
