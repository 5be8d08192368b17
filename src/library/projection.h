// Projection detection: how a video's frame maps onto the viewer, guessed from its names and,
// when the names say nothing, from its frame size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelloma {

// The projection values. A value ending in "_sbs" always means two eye views side by side (left
// half is one eye), one ending in "_ou" two views one above the other (top half is one eye).
inline constexpr std::string_view kProjectionVR360OU = "vr360_ou";
inline constexpr std::string_view kProjectionVR360SBS = "vr360_sbs";
inline constexpr std::string_view kProjectionVR360Mono = "vr360_mono";
inline constexpr std::string_view kProjectionVR180OU = "vr180_ou";
inline constexpr std::string_view kProjectionVR180SBS = "vr180_sbs";  // the default for VR
inline constexpr std::string_view kProjectionFlatSBS = "flat_sbs";
inline constexpr std::string_view kProjectionFlat2D = "flat_2d";

// Whether value is one of the projection values above.
bool isProjectionValue(std::string_view value);

// The projection of a video from text (one or two of its names joined by a space) and its frame
// size (0 x 0 while not probed). The names are searched as lower-cased substrings, not tokens:
// "360" anywhere makes a 360° video; "180", "mkx200" or "fisheye", or "vr" together with a
// side-by-side tag or "8k", "6k" or "4k", make a 180° video. Layout tags: "_tb", "_ou", "3dv",
// "overunder", "topbottom" for over-under; "_lr", "sbs", "3dh" for side by side. Without such
// names a frame at least 3840 wide with a width to height ratio of 1.92 to 2.08 is taken as
// 180° side by side; anything else is flat.
std::string detectProjection(std::string_view text, int64_t width, int64_t height);

}  // namespace kelloma
