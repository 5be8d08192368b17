// The JSON of listed entries as the headset reads it, with the API's URLs of each video.
#pragma once

#include <string>
#include <vector>

#include "library/listing.h"
#include "util/json_writer.h"

namespace kelloma {

// Writes the entry as a JSON object; members marked "omitted" in Entry are left out when empty.
// A video (every entry but a folder) gains "thumbUrl" and "mediaUrl" for its RelPath, a film in
// parts "partMediaUrls" for its PartPaths.
void writeEntryJSON(JSONWriter& out, const Entry& e);
// Writes the entries as a JSON array.
void writeEntriesJSON(JSONWriter& out, const std::vector<Entry>& entries);

}  // namespace kelloma
