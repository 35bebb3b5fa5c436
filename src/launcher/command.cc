/*
 * Builds the application's environment and argument vector from the launcher's command settings,
 * with each placeholder replaced by the target directory. command_layout reads the settings and
 * ends the process with status 2 when they are damaged. application_command sets every variable,
 * then, only when there are fixed arguments, builds a vector of its own: argv[0], the expanded
 * fixed arguments, then the caller's argv[1] on. release_application_command frees the expanded
 * texts and that vector, so it must not run before the child has been started with them.
 */
#include "launcher/command.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/base.h"

namespace {

// text with every {TARGET} replaced by target_directory, in memory of its
// own.
char* with_target(const char* text, const char* target_directory) {
  // Two passes over text: the first counts the size, the second copies. A placeholder counts as
  // the target's length and any other byte as 1. With a 6-byte target, one placeholder followed by
  // "/bin" needs 10 bytes.
  const size_t placeholder = sizeof COMMAND_TARGET_PLACEHOLDER - 1;
  const size_t target = strlen(target_directory);
  size_t length = 0;
  for (const char* at = text; *at != '\0';) {
    bool found = strncmp(at, COMMAND_TARGET_PLACEHOLDER, placeholder) == 0;
    length += found ? target : 1;
    at += found ? placeholder : 1;
  }
  // One more byte for the terminating null written after the copy loop.
  char* expanded = static_cast<char*>(malloc(length + 1));
  if (expanded == nullptr) fatal_exit("Error, couldn't allocate memory.");
  char* out = expanded;
  for (const char* at = text; *at != '\0';) {
    if (strncmp(at, COMMAND_TARGET_PLACEHOLDER, placeholder) == 0) {
      memcpy(out, target_directory, target);
      out += target;
      at += placeholder;
    } else {
      *out++ = *at++;
    }
  }
  *out = '\0';
  return expanded;
}

}  // namespace

CommandLayout command_layout() {
  CommandLayout layout;
  if (!read_command_layout(APPLICATION_COMMAND, APPLICATION_COMMAND_SIZE, &layout)) {
    fprintf(stderr, "Error, the launcher's command settings (%s) are damaged.\n", COMMAND_SECTION_NAME);
    launcher_exit(2);
  }
  return layout;
}

ApplicationCommand application_command(char** argv, const char* target_directory, const char* program_path) {
  CommandLayout layout = command_layout();
  const char* variable = layout.variables;
  // The variables lie back to back, each null-terminated, so the next starts strlen + 1 bytes on.
  for (uint32_t i = 0; i < layout.variable_count; ++i, variable += strlen(variable) + 1) {
    char* assignment = with_target(variable, target_directory);
    // The packer refuses a text without a name before its '='.
    char* equals = strchr(assignment, '=');
    // A text with no '=' is skipped and never set.
    if (equals != nullptr && equals != assignment) {
      *equals = '\0';
      setenv(assignment, equals + 1, 1);
    }
    free(assignment);
  }
  // fixed stays 0 when nothing is added, which tells release_application_command that argv is
  // still the caller's and must not be freed.
  ApplicationCommand command{argv, layout.argv0 == ARGV0_PROGRAM ? program_path : nullptr, 0};
  if (layout.argument_count == 0) return command;
  size_t caller = 0;
  while (argv[caller] != nullptr) ++caller;
  // argv[0] (an empty text where the caller gave none), the fixed
  // arguments, the caller's, the terminating null.
  size_t count = 1 + layout.argument_count + (caller > 0 ? caller - 1 : 0) + 1;
  // For a caller argv of {"app", "-v"} and two fixed arguments: 1 + 2 + 1 + 1 = 5 slots.
  char** arguments = static_cast<char**>(malloc(count * sizeof *arguments));
  if (arguments == nullptr) fatal_exit("Error, couldn't allocate memory.");
  // Static, so the pointer stays valid after this function returns.
  static char no_argv0[] = "";
  size_t n = 0;
  arguments[n++] = caller > 0 ? argv[0] : no_argv0;
  const char* argument = layout.arguments;
  for (uint32_t i = 0; i < layout.argument_count; ++i, argument += strlen(argument) + 1)
    arguments[n++] = with_target(argument, target_directory);
  for (size_t i = 1; i < caller; ++i) arguments[n++] = argv[i];
  arguments[n] = nullptr;
  command.argv = arguments;
  command.fixed = layout.argument_count;
  return command;
}

void release_application_command(ApplicationCommand* command) {
  if (command->fixed == 0) return;
  // Frees only slots 1 to fixed, the with_target copies; argv[0] and the caller's arguments are
  // not owned here.
  for (size_t i = 1; i <= command->fixed; ++i) free(command->argv[i]);
  free(command->argv);
  command->argv = nullptr;
  command->fixed = 0;
}
