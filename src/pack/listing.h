// The listing behind vorlan-pack list, as text or JSON.
#ifndef VORLAN_SRC_PACK_LISTING_H_
#define VORLAN_SRC_PACK_LISTING_H_

#include <cstdio>
#include <string>
#include <string_view>

#include "pack/inspect.h"
#include "pack/installed.h"

// The listing of list: texts, one line per record, totals, and, when
// installed is given, what the launcher left for this user (installed.h).
// JSON when json.
void print_listing(const LauncherFile& launcher, bool json, FILE* out,
                   const std::vector<InstalledPlace>* installed = nullptr);

// "N entries (F files, L links)", in the singular where it belongs.
std::string entry_counts(const StreamTotals& totals);

// text as a JSON string; bytes that are not UTF-8 become \udcXX escapes.
std::string json_string(std::string_view text);

#endif  // VORLAN_SRC_PACK_LISTING_H_
