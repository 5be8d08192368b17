// How media roots are named: the id a new root gets. Adding and removing roots are operations of
// the ConfigStore (defined in roots.cc).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config_types.h"

namespace kelloma {

// The id a label asks for, before looking at other roots: the label lower-cased, "a"-"z" and
// "0"-"9" kept, each run of blanks, "-" and "_" as one "_", everything else dropped, no "_" at
// either end; "folder" when that leaves nothing or a reserved word ("all", "recent", "local").
std::string rootIDBase(const std::string& label);

// The first of base, base_2 … base_999 that no root in roots uses; when all are taken,
// folder_<nowSeconds> (or the next free number after it).
std::string uniqueRootID(const std::string& base, const std::vector<RootDef>& roots,
                         int64_t nowSeconds);

}  // namespace kelloma
