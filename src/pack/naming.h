// What a launcher is called and where it unpacks when its packer is told
// neither: the application's name, the default list of target specs built
// from it, the default version and the count of older builds kept.
#ifndef VORLAN_SRC_PACK_NAMING_H_
#define VORLAN_SRC_PACK_NAMING_H_

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// name when it is one safe path component (format.h: APPLICATION_NAME_CAPACITY
// says which); throws PackError naming what is wrong, and where it came from
// (origin: "--name", or the path it was taken from).
std::string checked_application_name(const std::string& name, const std::string& origin);

// The last component of path, "." and ".." and trailing slashes resolved
// against the working directory: what `pack` calls an application by default.
std::string name_from_path(const std::filesystem::path& path);

// What an application is called by default: the name its users type to run
// it, the output's last component (as name_from_path gives it) without an
// extension of OUTPUT_EXTENSIONS, matched without regard to case, and
// without a version and what follows it, so that every release of an
// application shares its folder and prunes the one before: a separator of
// VERSION_SEPARATORS, an optional v, then digits with at least one dot
// ("tool-1.4.2.run" and "tool-v1.5.0-linux-x86_64.run" are both "tool").
// A dot is no separator ("python3.11", whose digits are its name), nor are
// digits without a dot a version ("tool-2"). A name that is nothing but
// such an extension, or a version, is kept whole.
inline constexpr const char* OUTPUT_EXTENSIONS[] = {".run", ".bin", ".exe"};
inline constexpr char VERSION_SEPARATORS[] = "-_";
std::string name_from_output(const std::filesystem::path& output);

// Where a named application unpacks by default, in the order a start tries
// them: its own folder in the user's cache directory, then a folder of the
// user's own in the temporary directory, each with one directory per build.
std::vector<std::string> default_target_specs(const std::string& name);

// The default {VERSION} of a named application: the first
// DEFAULT_VERSION_DIGITS hexadecimal digits of its attached data's SHA-256.
std::string default_app_version(const std::array<uint8_t, 32>& identity);

// "all" or a whole number from 0 to KEEP_BUILDS_MAX; throws PackError.
uint32_t parse_keep_builds(const std::string& text);
// The text parse_keep_builds reads back.
std::string keep_builds_text(uint32_t keep_builds);

// spec expanded for the user running the packer, with version for
// {VERSION}; the spec itself when it uses what only the running launcher
// knows ({PROGRAM}, {PID}, {TIME}, {RANDOM} and their kin) or cannot be
// expanded here.
std::string expanded_for_this_user(const std::string& spec, const std::string& version);

// spec expanded as the launcher at program (its path as /proc/self/exe
// would give it) would expand it for the user running the packer; nothing
// when it uses what differs at every start ({PID}, {TIME}, {RANDOM} and
// their kin), *why (when given) then empty, or cannot be expanded here,
// *why then saying why ("{HOME} has no value: HOME is not set and ...").
std::optional<std::string> expanded_for_launcher(const std::string& spec, const std::string& version,
                                                 const std::filesystem::path& program, std::string* why = nullptr);

#endif  // VORLAN_SRC_PACK_NAMING_H_
