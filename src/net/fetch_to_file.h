// Streams a URL into a private file, computing the SHA-256 of the body as it arrives. Keeps no
// state between calls; callbacks run on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "net/http_client.h"
#include "platform/private_file.h"
#include "util/result.h"

namespace kelloma {

// Bytes written (and digested) at a time; progress is reported after each piece.
inline constexpr size_t kFetchPieceSize = 131072;

struct FetchToFileRequest {
  std::string url;
  HeaderList headers;
  // Makes the file once the host has answered below 300, so a refused fetch leaves nothing
  // behind. Called at most once.
  std::function<Result<PrivateFile>()> createFile;
  // After each piece written: bytes received so far and the announced length (-1: unknown).
  std::function<void(int64_t received, int64_t announced)> progress;
};

struct FetchedFile {
  PrivateFile file;    // the whole body; a 2xx reply without one gives an empty file
  std::string sha256;  // lower-case hex digest of the body
  int64_t size = 0;
};

// Fetches req.url into a file made by req.createFile. Fails, in this order, with "HTTP <status>"
// for a status of 300 or above, with the file's error when it cannot be made or written, and with
// the transfer's error (the stop token firing among them). The file, if made, is removed on
// failure.
Result<FetchedFile> fetchToFile(const FetchToFileRequest& req, std::stop_token stop);

}  // namespace kelloma
