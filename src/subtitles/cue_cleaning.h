// Cleaning recognised lines: the recognizer invents filler (credit lines, sign-offs, runs of one
// syllable, bare punctuation) on silence and music, and neighbouring audio chunks overlap, so the
// same line can come back twice.
#pragma once

#include <string_view>
#include <vector>

#include "subtitles/sub_cue.h"

namespace kelloma {

// Lower-case phrases that mark a line as filler wherever they occur in it.
const std::vector<std::string_view>& hallucinationPhrases();

// True when a line is recognizer filler rather than speech: blank; containing a filler phrase
// (ignoring case); nothing left once punctuation, music notes and brackets are stripped from its
// ends; or, with at least five characters left, one unit of 1 to 6 characters repeated at least
// five times.
bool isHallucinationText(std::string_view text);

// The cues sorted by start (then end), white-space runs collapsed to one blank and ends trimmed,
// filler dropped, empty or reversed cues lengthened to 1.2 s and long ones cut to 7.5 s, an
// overlapping repeat of the previous line dropped, a line allowed to follow itself only once
// within 2.5 s, and every cue ended no later than the next one starts. SubText is kept as it is.
std::vector<SubCue> cleanAndDedupeCues(std::vector<SubCue> cues);

}  // namespace kelloma
