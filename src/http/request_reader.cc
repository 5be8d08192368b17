#include "http/request_reader.h"

#include <algorithm>
#include <limits>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include "http/url_encoding.h"
#include "util/strings.h"

namespace kelloma {

namespace bhttp = boost::beast::http;

namespace {

// The most one read asks of the connection.
constexpr size_t kReadSize = 64 << 10;
// The shortest last chunk, "0\r\n\r\n": the parser, once it has seen the last chunk's line,
// takes it that it is never again given less than this.
constexpr size_t kShortestLastChunk = 5;

std::string_view trimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace

int refusalStatus(const boost::beast::error_code& ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category()) return 0;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return 0;
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  return 400;
}

std::string requestPath(std::string_view target) {
  std::string_view rawPath = target.substr(0, target.find('?'));
  auto decoded = percentDecode(rawPath, false);
  return decoded ? *decoded : std::string(rawPath);
}

RequestReader::RequestReader() {
  header_limit(kHeaderLimit);
  // The route's own limit applies once the header names the route (limitBody).
  body_limit(std::numeric_limits<std::uint64_t>::max());
  // One step at a time, so that each chunk's size line is looked at before the parser reads it.
  eager(false);
}

RequestReader::error_code RequestReader::readHeader(boost::beast::flat_buffer& input,
                                                    const ReadSome& readSome) {
  return readUntil(&RequestReader::is_header_done, input, readSome);
}

RequestReader::error_code RequestReader::readBody(boost::beast::flat_buffer& input,
                                                  const ReadSome& readSome) {
  return readUntil(&RequestReader::is_done, input, readSome);
}

RequestReader::error_code RequestReader::limitBody(std::uint64_t limit) {
  if (auto length = content_length(); length && *length > limit) return bhttp::error::body_limit;
  body_limit(limit);
  return {};
}

bool RequestReader::keepConnection() const {
  // An HTTP/1.0 peer may not know chunked framing: what it meant as the end of the body is
  // uncertain, so nothing after it is trusted.
  return keep_alive() && !(version < 11 && sawTransferEncoding_);
}

RequestReader::error_code RequestReader::readUntil(bool (RequestReader::*done)() const,
                                                   boost::beast::flat_buffer& input,
                                                   const ReadSome& readSome) {
  error_code ec;
  while (!(this->*done)()) {
    std::string_view unread(static_cast<const char*>(input.data().data()), input.size());
    if (!unread.empty() && readyForParser(unread, ec)) {
      bool inHeader = !is_header_done();
      // The header block ends within the limit counted from its first byte, however much of it
      // the parser has consumed by now.
      if (inHeader) header_limit(static_cast<std::uint32_t>(kHeaderLimit - headerRead_));
      size_t used = put(input.data(), ec);
      input.consume(used);
      if (inHeader) headerRead_ += used;
      if (ec != bhttp::error::need_more) {
        if (ec) return ec;
        continue;
      }
      ec = {};
    }
    if (ec) return ec;
    size_t room = std::min(input.max_size() - input.size(), kReadSize);
    if (room == 0) return is_header_done() ? bhttp::error::body_limit : bhttp::error::header_limit;
    size_t n = readSome(input.prepare(room), ec);
    input.commit(n);
    if (ec == boost::asio::error::eof) {
      if (!got_some()) return bhttp::error::end_of_stream;
      ec = {};
      put_eof(ec);
      return ec;
    }
    if (ec) return ec;
  }
  return ec;
}

bool RequestReader::readyForParser(std::string_view input, error_code& ec) const {
  if (!atChunkLine_) return true;
  // The line may follow the end of the previous chunk's data.
  size_t start = input.starts_with("\r\n") ? 2 : 0;
  size_t eol = input.find("\r\n", start);
  size_t lineSize = (eol == std::string_view::npos ? input.size() : eol) - start;
  if (lineSize > kChunkLineLimit) {
    ec = bhttp::error::body_limit;
    return false;
  }
  if (eol == std::string_view::npos) return true;
  std::string_view line = input.substr(start, lineSize);
  std::string_view size = line.substr(0, line.find_first_not_of("0123456789abcdefABCDEF"));
  bool lastChunk = !size.empty() && size.find_first_not_of('0') == std::string_view::npos;
  if (!lastChunk) return true;
  // The trailers run from the line's end to the empty line that ends them.
  size_t end = input.find("\r\n\r\n", eol);
  size_t trailers = (end == std::string_view::npos ? input.size() - 2 : end) - eol;
  if (trailers > kTrailerLimit) {
    ec = bhttp::error::header_limit;
    return false;
  }
  return input.size() >= kShortestLastChunk;
}

bool RequestReader::charge(size_t bytes, error_code& ec) {
  charged_ += bytes;
  if (charged_ <= kHeaderLimit) return true;
  ec = bhttp::error::header_limit;
  return false;
}

void RequestReader::on_request_impl(boost::beast::http::verb method, string_view methodText,
                                    string_view target, int httpVersion, error_code& ec) {
  verb = method;
  version = static_cast<unsigned>(httpVersion);
  request.method = std::string(methodText);
  std::string_view t(target.data(), target.size());
  request.path = requestPath(t);
  if (size_t q = t.find('?'); q != std::string_view::npos)
    request.query = parseQuery(t.substr(q + 1));
  // Each query parameter is stored like a field.
  charge(methodText.size() + target.size() + request.query.size() * kFieldCharge, ec);
}

void RequestReader::on_field_impl(boost::beast::http::field field, string_view name,
                                  string_view value, error_code& ec) {
  if (!charge(name.size() + value.size() + kFieldCharge, ec)) return;
  if (++fields_ > kFieldCountLimit) {
    ec = bhttp::error::header_limit;
    return;
  }
  // Trailers are read and dropped: a field the client adds after the body never takes part in
  // judging the request.
  if (inTrailers_) return;
  std::string_view v = trimBlanks(std::string_view(value.data(), value.size()));
  if (field == bhttp::field::transfer_encoding) {
    // Only plain chunked framing has one reading: any other coding, a list of them, or a length
    // as well leaves the end of the body to whoever reads it.
    if (sawTransferEncoding_ || sawContentLength_ || !equalFoldAscii(v, "chunked")) {
      ec = bhttp::error::bad_transfer_encoding;
      return;
    }
    sawTransferEncoding_ = true;
  } else if (field == bhttp::field::content_length) {
    if (sawTransferEncoding_) {
      ec = bhttp::error::bad_content_length;
      return;
    }
    sawContentLength_ = true;
  }
  request.headers.emplace_back(std::string(name), std::string(v));
}

void RequestReader::on_header_impl(error_code&) {
  inTrailers_ = true;
  atChunkLine_ = chunked();
}

void RequestReader::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // The body limit was checked against the length before the body began.
  if (length) request.body.reserve(static_cast<size_t>(*length));
}

std::size_t RequestReader::on_body_impl(string_view body, error_code&) {
  request.body.append(body.data(), body.size());
  return body.size();
}

void RequestReader::on_chunk_header_impl(std::uint64_t size, string_view, error_code&) {
  if (size == 0) return;  // the last chunk: its trailers follow
  atChunkLine_ = false;
  chunkLeft_ = size;
}

std::size_t RequestReader::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  request.body.append(body.data(), body.size());
  chunkLeft_ -= body.size();
  if (chunkLeft_ == 0) atChunkLine_ = true;
  return body.size();
}

}  // namespace kelloma
