/*
 * Guesses a projection from a video's names, falling back on the frame size, and checks strings
 * against the known values. Names are lower-cased first, so the tags searched for must be written
 * in lower case.
 */
#include "library/projection.h"

#include <initializer_list>

#include "util/unicode_text.h"

namespace kelloma {

namespace {

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

bool isProjectionValue(std::string_view value) {
  for (std::string_view known :
       {kProjectionVR360OU, kProjectionVR360SBS, kProjectionVR360Mono, kProjectionVR180OU,
        kProjectionVR180SBS, kProjectionFlatSBS, kProjectionFlat2D}) {
    if (value == known) return true;
  }
  return false;
}

std::string detectProjection(std::string_view text, int64_t width, int64_t height) {
  const std::string t = foldCase(text);
  const bool is360 = containsAny(t, {"360"});
  const bool is180 = containsAny(t, {"180", "mkx200", "fisheye"});
  const bool overUnder = containsAny(t, {"_tb", "_ou", "3dv", "overunder", "topbottom"});
  const bool sideBySide = containsAny(t, {"_lr", "sbs", "3dh"});
  // "vr" alone is not enough, since these two letters can turn up inside other words.
  const bool vrHint = containsAny(t, {"vr"}) && (sideBySide || containsAny(t, {"8k", "6k", "4k"}));

  // A 2:1 frame of at least 4K width is almost always a side-by-side 180° release.
  const bool wideVRFrame = width >= 3840 && height > 0 &&
                           static_cast<double>(width) / static_cast<double>(height) >= 1.92 &&
                           static_cast<double>(width) / static_cast<double>(height) <= 2.08;

  std::string_view result;
  // The order decides between conflicting signs: 360 beats 180, names beat the frame, and
  // over-under beats side by side. "Trip_180_TB" gives vr180_ou; an untagged 3840 x 1920 frame has
  // ratio 2.0 and gives vr180_sbs, while 3840 x 2160 has 1.78 and stays flat_2d.
  if (is360) {
    result = overUnder    ? kProjectionVR360OU
             : sideBySide ? kProjectionVR360SBS
                          : kProjectionVR360Mono;
  } else if (is180 || vrHint) {
    result = overUnder ? kProjectionVR180OU : kProjectionVR180SBS;
  } else if (wideVRFrame) {
    result = kProjectionVR180SBS;  // the frame cannot tell over-under apart
  } else {
    // No flat over-under value exists, so an over-under tag changes nothing here.
    result = sideBySide ? kProjectionFlatSBS : kProjectionFlat2D;
  }
  return std::string(result);
}

}  // namespace kelloma
