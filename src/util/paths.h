// Lexical path helpers. The server writes its own paths with "/" on every system (Windows file
// functions accept it), so these take paths apart at "/"; on Windows they also read "\" as a
// separator and keep a volume ("C:" or "//host/share") in front, because the paths of the
// server's own configuration (roots, engine and model paths) are typed or picked by a Windows
// user. Paths the headset sends follow fixed rules of their own (library_paths.h).
#pragma once

#include <string>
#include <string_view>

namespace kelloma {

// Which system's rules a path follows. Every caller takes the native one; tests try both.
enum class PathStyle { Posix, Windows };
#ifdef _WIN32
inline constexpr PathStyle kNativePathStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::Posix;
#endif

// The shortest equivalent path: repeated separators collapse, "." elements drop, each ".."
// removes the element before it (a ".." with nothing left to remove stays, except at the root),
// a trailing separator drops, and an empty path becomes ".". Windows style: "\" becomes "/", and
// a volume in front is kept and never removed by "..": "C:\a\..\.." is "C:/", "\\nas\v\x" is
// "//nas/v/x".
std::string cleanPath(std::string_view path, PathStyle style = kNativePathStyle);
// a and b joined with one separator, then cleaned; an empty element is left out.
std::string joinPath(std::string_view a, std::string_view b, PathStyle style = kNativePathStyle);
// The last element of a cleaned path ("/" for the root, a drive's root included; "." for an
// empty path).
std::string baseName(std::string_view path, PathStyle style = kNativePathStyle);
// Everything but the last element, cleaned; the volume stays ("C:/x" gives "C:/").
std::string dirName(std::string_view path, PathStyle style = kNativePathStyle);
// POSIX: a leading "/". Windows: a drive and a separator ("C:\x", "C:/x") or a network location
// ("\\host\share"); "\x" (the current drive) and "C:x" (the current folder of drive C) are not.
bool isAbsolutePath(std::string_view path, PathStyle style = kNativePathStyle);
// The extension of the last element: the text from its last "." on, dot included; empty when
// that element has no dot.
std::string pathExt(std::string_view path);
// The text before pathExt: the whole path when its last element has no dot.
std::string stripPathExt(std::string_view path);
// True when name is exactly one path element: not empty, not "." or "..", without "/", "\", NUL
// and on Windows ":" (a drive, or a stream of another file). Text from outside that becomes part
// of a file name must pass this, so that it can never lead into another folder or file.
bool isSinglePathElement(std::string_view name);

}  // namespace kelloma
