// Reading text that other programs wrote: a recognizer's output file, a service's reply, a media
// probe's report. Such text is meant to be UTF-8 but is not always: a recognizer writes a
// character split across its tokens byte for byte, and a tag or a model's reply can carry a cut
// character. One broken character must not cost the whole text, so these readers drop the bytes
// that are not valid UTF-8 (never showing a replacement mark) and keep the rest.
#pragma once

#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace kelloma {

// s without its invalid UTF-8 bytes (see unicode_text.h for what counts as invalid). Valid text
// comes back unchanged.
std::string dropInvalidUtf8(std::string_view s);

// parseFirstJSONValue of text after dropInvalidUtf8. The dropped bytes are never part of JSON's
// own syntax, so the document keeps its structure and a string with a broken character only
// loses that character.
Result<json> parseOutsideJSON(std::string_view text);

}  // namespace kelloma
