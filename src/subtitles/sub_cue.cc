/*
 * Converts cues to and from the short-keyed JSON of the cache's cue files. Lists are handled cue
 * by cue through the single-cue functions, so a change to the keys belongs in both directions at
 * once.
 */
#include "subtitles/sub_cue.h"

namespace kelloma {

ordered_json toJSON(const SubCue& cue) {
  ordered_json j{{"s", cue.StartMs}, {"e", cue.EndMs}, {"t", cue.Text}};
  if (!cue.SubText.empty()) j["sub"] = cue.SubText;
  return j;
}

ordered_json toJSON(const std::vector<SubCue>& cues) { return toJSONList(cues); }

Result<SubCue> subCueFromJSON(const json& j) {
  SubCue c;
  if (!j.is_object() || !readMember(j, "s", c.StartMs) || !readMember(j, "e", c.EndMs) ||
      !readMember(j, "t", c.Text) || !readMember(j, "sub", c.SubText)) {
    return Error("cue: malformed");
  }
  return c;
}

Result<std::vector<SubCue>> cueListFromJSON(std::string_view text) {
  auto j = parseFirstJSONValue(text);
  if (!j) return j.error();
  std::vector<SubCue> cues;
  // An empty list is encoded as null, so null must read back as success.
  if (j->is_null()) return cues;
  if (!j->is_array()) return Error("cues: not a list");
  cues.reserve(j->size());
  for (const auto& item : *j) {
    auto c = subCueFromJSON(item);
    // One malformed cue rejects the list; no partial result is returned.
    if (!c) return c.error();
    cues.push_back(std::move(*c));
  }
  return cues;
}

}  // namespace kelloma
