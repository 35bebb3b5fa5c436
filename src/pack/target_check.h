// Pack-time check of the text naming the launcher's target directory, so
// that a mistake shows on the packing machine instead of aborting every
// start of the launcher on the users' machines.
#ifndef VORLAN_SRC_PACK_TARGET_CHECK_H_
#define VORLAN_SRC_PACK_TARGET_CHECK_H_

#include <string>
#include <vector>

// Expands text with the launcher's own code in a fixed environment and
// throws PackError, quoting text with a caret under the offending byte,
// for what fails whatever the machine: an unknown or empty placeholder
// name, a name over 1023 bytes, a stray '}', or a result that is not an
// absolute path. A placeholder left open at the end, which the launcher
// silently drops, adds a warning to warnings (when not null).
void check_target(const std::string& text, std::vector<std::string>* warnings);

#endif  // VORLAN_SRC_PACK_TARGET_CHECK_H_
