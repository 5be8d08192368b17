// Reads one HTTP/1.x request off a connection straight into a Request. Beast's own message type
// holds at most 64 KiB in one header field, while a browser may send a longer Cookie field (the
// cookies other local web apps leave on 127.0.0.1); here one field may take the whole header
// block's limit.
//
// What a request makes the server hold is bounded whatever a client sends and however its bytes
// are split into reads: the connection's unread input, the header block (charged per field for
// what storing it costs), the trailers and each chunk's size line, and the body (by the route's
// limit). Framing is read one way only, so that a proxy in front of the server cannot be made to
// see a different end of the request than the server does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "http/request.h"

namespace kelloma {

// The request line and the header fields together, each field charged its name, its value and
// kFieldCharge; trailers count too.
inline constexpr size_t kHeaderLimit = 1 << 20;
// What one stored field costs beyond its text (the pair of strings in the header list and their
// allocations), so that a block of tiny fields costs no more memory than its charge.
inline constexpr size_t kFieldCharge = 64;
// Fields in the header block and trailers together.
inline constexpr size_t kFieldCountLimit = 1000;
// The trailer section after the last chunk, as sent.
inline constexpr size_t kTrailerLimit = 16 << 10;
// One chunk's size line with its extensions, as sent.
inline constexpr size_t kChunkLineLimit = 4 << 10;
// The most a connection holds of input not yet read into a request; over it, a request is
// refused. Room for the largest header block and one read.
inline constexpr size_t kInputLimit = kHeaderLimit + (64 << 10);

class RequestReader : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::beast::error_code;
  // Reads what the connection has into buf, waiting for at least one byte; at the end of the
  // input it fails with boost::asio::error::eof.
  using ReadSome = std::function<size_t(boost::asio::mutable_buffer buf, error_code& ec)>;

  RequestReader();

  // What has been read so far: method, decoded path and query, headers in arrival order, body.
  // The peer is left to the caller.
  Request request;
  boost::beast::http::verb verb = boost::beast::http::verb::unknown;
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1

  // Reads from input (the connection's unread bytes, at most kInputLimit of them), and from
  // readSome when that is not enough, until the header is complete or the request is; input
  // keeps what follows. A refusal is one of Beast's HTTP errors: header_limit (431), body_limit
  // (413), another (400). end_of_stream: the input ended before a request began.
  error_code readHeader(boost::beast::flat_buffer& input, const ReadSome& readSome);
  error_code readBody(boost::beast::flat_buffer& input, const ReadSome& readSome);

  // Once the header is read: limits the body to limit bytes (the route's), refusing at once a
  // declared length over it.
  error_code limitBody(std::uint64_t limit);

  // Whether the connection may carry another request after this one's reply.
  bool keepConnection() const;

 private:
  using string_view = boost::beast::string_view;

  // Feeds the parser until done() holds.
  error_code readUntil(bool (RequestReader::*done)() const, boost::beast::flat_buffer& input,
                       const ReadSome& readSome);
  // Whether the parser may be given input now: what a chunk's size line or the trailers hold so
  // far must be within their limits (ec tells otherwise), and the last chunk is looked at only
  // once it can be whole.
  bool readyForParser(std::string_view input, error_code& ec) const;
  // Charges bytes to the header block; false (and ec set) once over its limit.
  bool charge(size_t bytes, error_code& ec);

  void on_request_impl(boost::beast::http::verb method, string_view methodText, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code&) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view, error_code&) override;
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  size_t charged_ = 0;
  size_t headerRead_ = 0;  // bytes of the header block the parser has consumed
  size_t fields_ = 0;
  bool inTrailers_ = false;
  bool sawContentLength_ = false;
  bool sawTransferEncoding_ = false;
  // Whether the parser's next step reads a chunk's size line (or the last chunk and trailers),
  // and how much is left of the chunk being read otherwise.
  bool atChunkLine_ = false;
  std::uint64_t chunkLeft_ = 0;
};

// The status that refuses input which read as error ec: 431, 413 or 400; 0 when the read failed
// for another reason (the client went away, or ended before a request began), which gets no
// reply.
int refusalStatus(const boost::beast::error_code& ec);

// The decoded path of a request target, without its query.
std::string requestPath(std::string_view target);

}  // namespace kelloma
