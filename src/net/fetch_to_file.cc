/*
 * Runs one httpDo exchange whose body callback writes each chunk to a file and feeds the same
 * bytes to the digest. The file is made on the first body bytes, once the status is known to be
 * below 300. The callback can only answer true or false, so it leaves the status and any file
 * error in locals that are read after the transfer.
 */
#include "net/fetch_to_file.h"

#include <optional>

#include <fmt/format.h>

#include "platform/digest.h"

namespace kelloma {

Result<FetchedFile> fetchToFile(const FetchToFileRequest& req, std::stop_token stop) {
  std::optional<PrivateFile> file;
  int status = 0;
  std::string fileError;
  int64_t announced = -1;
  int64_t received = 0;
  Sha256 md;
  auto createFile = [&]() -> bool {
    auto made = req.createFile();
    if (!made) {
      fileError = made.error().message();
      return false;
    }
    file.emplace(std::move(*made));
    return true;
  };

  HttpClientRequest http;
  http.url = req.url;
  http.headers = req.headers;
  http.onBody = [&](const HttpResponse& head, std::string_view chunk) -> bool {
    if (!file) {
      status = head.status;
      if (status >= 300) return false;
      std::string len(head.header("Content-Length"));
      if (!len.empty()) {
        try {
          announced = std::stoll(len);
        } catch (...) {
          announced = -1;
        }
      }
      if (!createFile()) return false;
    }
    // Every piece counts as soon as it is written, so progress moves on slow links too.
    while (!chunk.empty()) {
      // A chunk of 300000 bytes would go out as 131072, 131072 and 37856.
      std::string_view piece = chunk.substr(0, kFetchPieceSize);
      chunk.remove_prefix(piece.size());
      if (Status st = file->write(piece); !st.ok()) {
        fileError = st.error().message();
        return false;
      }
      md.update(piece);
      received += static_cast<int64_t>(piece.size());
      if (req.progress) req.progress(received, announced);
    }
    return true;
  };
  Result<HttpResponse> r = httpDo(http, stop);
  if (r.ok() && !file) status = r->status;  // an empty reply never reached onBody

  // A refusal in onBody also makes httpDo fail, with a general text, so the specific causes are
  // tested before r's error.
  if (status >= 300) return Error(fmt::format("HTTP {}", status));
  if (!fileError.empty()) return Error(fileError);
  if (!r.ok()) return r.error();
  if (!file && !createFile()) return Error(fileError);  // a 2xx reply without a body

  return FetchedFile{std::move(*file), md.finishHex(), received};
}

}  // namespace kelloma
