// The application's command line and environment as the launcher's command
// settings (format.h, .vorlan.command) make them: its argv[0], arguments
// put before the caller's and variables set for it, {TARGET} in them
// standing for the target directory.
#ifndef VORLAN_SRC_LAUNCHER_COMMAND_H_
#define VORLAN_SRC_LAUNCHER_COMMAND_H_

#include <stddef.h>

#include "format/format.h"

// The launcher's command settings as they lie; the process ends with
// status 2 when they do not hold together.
CommandLayout command_layout();

struct ApplicationCommand {
  char** argv;        // what the application gets, argv[0] to be replaced
  const char* argv0;  // its argv[0]; nullptr: the launcher's path
  size_t fixed;       // fixed arguments in argv, which is then its own
};

// Sets the variables of the settings and returns the application's
// command: argv itself when there is nothing to add, else argv[0], the
// fixed arguments, then argv[1] on. program_path is the program in
// target_directory. Ends the process with status 2 when memory runs out.
ApplicationCommand application_command(char** argv, const char* target_directory, const char* program_path);

// Releases what application_command made, once the application is started.
void release_application_command(ApplicationCommand* command);

#endif  // VORLAN_SRC_LAUNCHER_COMMAND_H_
