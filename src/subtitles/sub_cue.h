// The one in-memory unit of subtitle data: a timed line with an optional second line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace kelloma {

struct SubCue {
  int64_t StartMs = 0;  // from the beginning of the video file (of the part)
  int64_t EndMs = 0;
  std::string Text;     // line breaks are single line feeds
  std::string SubText;  // shown under Text in bilingual tracks; left out of JSON when empty

  bool operator==(const SubCue&) const = default;
};

// {"s":…,"e":…,"t":…,"sub":…} with "sub" left out when empty.
ordered_json toJSON(const SubCue& cue);
// A cue list as a JSON array; null for no cues.
ordered_json toJSON(const std::vector<SubCue>& cues);
// Reads one cue object; fails on a missing or mistyped member.
Result<SubCue> subCueFromJSON(const json& j);
// Reads a cue list file's content (the first JSON value): an array of cue objects, or null for
// no cues. Fails on text that is no JSON, a value of another kind, or a malformed cue.
Result<std::vector<SubCue>> cueListFromJSON(std::string_view text);

}  // namespace kelloma
