// The one place that serves files (media and thumbnails): byte ranges, conditional requests,
// content type by extension or by sniffing, streamed from the open file without reading it whole.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "platform/file_system.h"

namespace kelloma {

// Serves size bytes of file, named name and dated modUnix (Unix seconds):
// - "Last-Modified" when modUnix is a date of the years 1 through 9999 other than the Unix epoch
//   (which stands for an unknown time); "Accept-Ranges: bytes"; If-Unmodified-Since (412),
//   If-Modified-Since (304 for GET and HEAD), If-Range by date, the three only for a file with
//   a Last-Modified;
// - "Range": one range gives 206 with "Content-Range"; several give 206 multipart/byteranges;
//   an unsatisfiable or malformed range gives 416 with "Content-Range: bytes */size"; ranges
//   whose lengths add up to more than the file, and a list that holds no range at all
//   ("bytes="), are ignored and the whole file is sent;
// - "Content-Type": kept when the caller set it, else by the extension of name, else sniffed
//   from the first 512 bytes; a type a browser would run (isActiveContentType) is replaced by
//   "application/octet-stream".
// The reply streams from the file; w keeps the file open until the body is sent.
void serveContent(const Request& req, Response& w, std::shared_ptr<const ReadOnlyFile> file,
                  int64_t size, int64_t modUnix, std::string_view name);

// The content type for a file name's extension (any case) from the built-in table; empty when
// the extension is not in it.
std::string contentTypeByExtension(std::string_view name);

// Whether a browser shown a reply of this content type would run script or markup in it
// (HTML, XML and its dialects such as SVG, JavaScript, PDF); parameters and case are ignored.
bool isActiveContentType(std::string_view type);

// The content type of data by its first bytes (at most 512 are looked at), as browsers sniff:
// "application/octet-stream" when nothing matches and the bytes look binary.
std::string sniffContentType(std::string_view data);

// "Mon, 02 Jan 2006 15:04:05 GMT", the year always four digits ("0001"); nothing for a time
// outside the years 1 through 9999, which that form cannot spell.
std::optional<std::string> formatHTTPDate(int64_t unixSeconds);
// Parses the three date forms HTTP allows; nothing when malformed.
std::optional<int64_t> parseHTTPDate(std::string_view text);

}  // namespace kelloma
