// Outgoing HTTP: one blocking exchange at a time over libcurl, for the speech and chat services,
// the local translation server's health checks and file downloads. Redirects are followed (HTTP
// and HTTPS only), TLS certificates are checked against the system's store, and a transfer ends
// early when its stop token fires or its timeout passes.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/header_list.h"
#include "util/result.h"

namespace kelloma {

// One part of a multipart/form-data body, held in memory.
struct FormPart {
  std::string name;
  std::string data;
  std::string fileName;     // non-empty makes this a file part
  std::string contentType;  // empty: none for fields, "application/octet-stream" for files
};

struct HttpResponse {
  int status = 0;
  HeaderList headers;  // of the final response after redirects, in arrival order
  std::string body;    // empty when the request streamed its body to onBody

  // The first header of that name (any case); empty when absent.
  std::string_view header(std::string_view name) const;
};

struct HttpClientRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  // Sent as it is. Ignored when form is not empty.
  std::string body;
  // A multipart/form-data body with the parts in this order; the Content-Type header with its
  // boundary is set by the client.
  std::vector<FormPart> form;
  // Bound on the whole exchange, reply body included; zero means none.
  std::chrono::milliseconds timeout{0};
  // Streaming: when set, body bytes go here as they arrive instead of into the response's body.
  // head holds the final status and headers. Returning false aborts the transfer with an error.
  std::function<bool(const HttpResponse& head, std::string_view chunk)> onBody;
};

// Performs the request. Fails on a transport problem (no connection, TLS failure, timeout,
// too many redirects, the stop token firing, onBody refusing data); any HTTP status is a
// response. Error texts name the method and URL, never a header value.
Result<HttpResponse> httpDo(const HttpClientRequest& req, std::stop_token stop = {});

}  // namespace kelloma
