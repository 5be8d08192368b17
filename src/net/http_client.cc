/*
 * Carries out one request on a curl easy handle created for that call and freed at its end. httpDo
 * translates the request into curl options, then blocks in curl_easy_perform, during which curl
 * calls back for header lines, body data and progress. The callbacks share one Transfer on
 * httpDo's stack: they fill its response, hand body bytes to onBody if set, and report a stop or
 * refusal by return value, which httpDo afterwards turns into an error text.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/descriptors.h"
#include "util/strings.h"

namespace kelloma {
namespace {

void globalInit() {
  // curl's global set-up must not race with itself, so the first caller does it and concurrent
  // callers wait.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// What the callbacks of one transfer share.
struct Transfer {
  CURL* easy = nullptr;
  std::stop_token stop;
  const HttpClientRequest* req = nullptr;
  HttpResponse resp;
  bool bodyRefused = false;
};

size_t onHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a redirect or an interim 100): only the last one counts.
    t->resp.headers.clear();
    return line.size();
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp.headers.emplace_back(trimSpace(line.substr(0, colon)),
                                 trimSpace(line.substr(colon + 1)));
  }
  // curl takes a count other than the one it delivered as a failure and ends the transfer.
  return line.size();
}

size_t onBodyData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view chunk(data, size * n);
  if (!t->req->onBody) {
    t->resp.body.append(chunk);
    return chunk.size();
  }
  // httpDo fills in the status only after the transfer, so it is looked up here for onBody to see
  // it with the first chunk.
  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  t->resp.status = static_cast<int>(code);
  if (!t->req->onBody(t->resp, chunk)) {
    // Lets httpDo tell a refusal by onBody from other transfer errors.
    t->bodyRefused = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return chunk.size();
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A non-zero result makes curl abort. curl also calls this while no data moves, so a stalled
  // transfer can still be stopped.
  return t->stop.stop_requested() ? 1 : 0;
}

// curl opens its sockets without keeping them from child programs.
int onSocketOpened(void*, curl_socket_t fd, curlsocktype) {
  setCloseOnExec(fd);
  return CURL_SOCKOPT_OK;
}

// The URL without user:password@, so error texts never carry credentials.
std::string redactURL(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t hostStart = scheme + 3;
  size_t hostEnd = url.find_first_of("/?#", hostStart);
  size_t at = url.rfind('@', hostEnd == std::string::npos ? url.size() : hostEnd);
  if (at == std::string::npos || at < hostStart) return url;
  return url.substr(0, hostStart) + url.substr(at + 1);
}

// Loopback addresses never go through a proxy: the local translation server lives there.
std::string noProxyList() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  std::string list = env ? env : "";
  // curl reads "*" as "no proxy for any host" only when it is the whole list, so nothing may be
  // appended.
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

}  // namespace

std::string_view HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFoldAscii(k, name)) return v;
  }
  return {};
}

Result<HttpResponse> httpDo(const HttpClientRequest& req, std::stop_token stop) {
  globalInit();
  std::string where = fmt::format("{} {}", req.method, redactURL(req.url));
  if (stop.stop_requested()) return Error(where + ": context canceled");

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Error(where + ": cannot create HTTP client");
  CURL* h = easy.get();
  Transfer t;
  t.easy = h;
  t.stop = stop;
  t.req = &req;

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Keeps curl from using signals for timeouts, which is unsafe in a program with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "kelloma-server");
  std::string noProxy = noProxyList();
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  if (req.timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBodyData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default in curl; without this onProgress would not run and the stop
  // token would go unnoticed.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, onSocketOpened);

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto addHeader = [&](const std::string& line) {
    // Appending to a non-empty list returns the same head, so ownership is released first;
    // otherwise reset would free the list it was just given.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  // No "Expect: 100-continue" round trip before large uploads.
  addHeader("Expect:");
  for (const auto& [k, v] : req.headers) addHeader(k + ": " + v);
  // curl keeps only the pointer, so the list must live until the transfer is over. The same goes
  // for the form and for req.body below.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  if (!req.form.empty()) {
    mime.reset(curl_mime_init(h));
    for (const auto& p : req.form) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      if (part == nullptr || curl_mime_name(part, p.name.c_str()) != CURLE_OK ||
          curl_mime_data(part, p.data.data(), p.data.size()) != CURLE_OK) {
        return Error(where + ": cannot build form part \"" + p.name + "\"");
      }
      std::string type = p.contentType;
      if (!p.fileName.empty()) {
        curl_mime_filename(part, p.fileName.c_str());
        if (type.empty()) type = "application/octet-stream";
      }
      if (!type.empty()) curl_mime_type(part, type.c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    // A form makes the request a POST; this changes only the method word and still sends the form.
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    // Merely naming the method HEAD would leave curl waiting for a body that does not come.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "POST" || !req.body.empty()) {
      // The explicit size lets a body contain zero bytes and makes an empty POST send length 0.
      // Other methods with an empty body skip this and send none.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    }
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // Stopping and refusing both surface as curl errors, so their own causes are tested before
    // curl's text is used.
    if (stop.stop_requested()) return Error(where + ": context canceled");
    if (t.bodyRefused) return Error(where + ": body handler stopped the transfer");
    std::string detail = errbuf[0] != '\0' ? trimSpace(errbuf) : curl_easy_strerror(rc);
    return Error(where + ": " + detail);
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  t.resp.status = static_cast<int>(code);
  return std::move(t.resp);
}

}  // namespace kelloma
