// How the test binary's programs reach a Linux program that stands in for an outside tool (the
// scripts of tests/fakes, scripts a test writes, ffmpeg). On Linux the program itself is run. The
// Windows build runs under Wine, where a Windows program cannot start a Linux one: there the
// stand-in is NAME.exe, a copy of the test launcher, beside NAME.relay, which names the Linux
// program for the relay on the Linux side to run.
#pragma once

#include <string>
#include <vector>

namespace kelloma::testing {

// The program to run in place of the Linux program at target, under the name name, in the
// folder dir (empty: a folder of this run's own). On Linux that is target; on Windows the
// launcher copy dir/name.exe, made with its relay file. Throws when the launcher was not built.
std::string standInProgram(const std::string& name, const std::string& target,
                           const std::string& dir = "");

// A path a stand-in program reported (an argument it got, its working folder), named as this
// process names that file: on Linux the path itself; under Wine the Windows path of the Unix path
// the relayed program saw ("/.../drive_c/users/x" is "C:/users/x"), with forward slashes. Text
// that is no absolute Unix path comes back unchanged.
std::string pathSeenHere(const std::string& reported);
// The reverse: how a stand-in script names the file at path (this process's name for it). On
// Linux the path itself; under Wine its Unix path, through the folder when the file does not
// exist yet.
std::string pathForScripts(const std::string& path);
// The real tool name (ffmpeg, ffprobe) that a stand-in script runs to do the actual work: the one
// on the search path, or under Wine the Linux program its launcher copy stands for.
std::string realToolForScripts(const std::string& name);

// pathSeenHere of each element.
std::vector<std::string> pathsSeenHere(const std::vector<std::string>& reported);

}  // namespace kelloma::testing
