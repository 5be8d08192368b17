// Adding and removing media roots: validation, id choice, the change under rootsMu, the saved
// file and the activity-log line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/server.h"
#include "util/result.h"

namespace kelloma {

// The id a label asks for, before looking at other roots: the label lower-cased, "a"-"z" and
// "0"-"9" kept, each run of blanks, "-" and "_" as one "_", everything else dropped, no "_" at
// either end; "folder" when that leaves nothing or a reserved word ("all", "recent", "local").
std::string rootIDBase(const std::string& label);

// The first of base, base_2 … base_999 that no root in roots uses; when all are taken,
// folder_<nowSeconds> (or the next free number after it).
std::string uniqueRootID(const std::string& base, const std::vector<RootDef>& roots,
                         int64_t nowSeconds);

// A new root id for label that no current root uses.
std::string makeUniqueRootID(const Server& s, const std::string& label);

// Adds dir (surrounding blanks removed, cleaned) as a root. The label defaults to the folder's
// own name. Refused with a user-facing message when dir is empty, is not an existing directory,
// or is already a root (letter case ignored). The duplicate test, the id choice and the insertion
// happen in one step, so simultaneous additions never share a directory or an id. Saves the
// configuration, logs the addition and starts probing the new root's videos.
Result<RootDef> addRootFolder(Server& s, const std::string& label, const std::string& dir);

// Removes the root whose id is exactly id; false (and nothing written) when there is none. The
// root's cached metadata, playback state and thumbnails stay.
bool removeRootFolder(Server& s, const std::string& id);

}  // namespace kelloma
