// Zero-copy sends of a real file to a real loopback connection: the bytes of each slice arrive as
// they are in the file, a head sent ahead of them arrives first whatever follows it, a slice past
// the end sends nothing, and a peer that has gone gives an error, not a signal that ends the
// process.
#include "platform/file_send.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/asio.hpp>

#include "support/temp_dir.h"

namespace kelloma {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class FileSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < (3 << 20) + 17; ++i) content.push_back(static_cast<char>('a' + i % 23));
    auto opened = ReadOnlyFile::open(tmp.write("file.dat", content));
    ASSERT_TRUE(opened.ok());
    file.emplace(std::move(*opened));
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    sender.connect(acceptor.local_endpoint());
    acceptor.accept(receiver);
  }

  // Reads exactly n bytes from the receiving end.
  std::string receive(size_t n) {
    std::string got(n, '\0');
    asio::read(receiver, asio::buffer(got));
    return got;
  }

  testing::TempDir tmp;
  std::string content;
  std::optional<ReadOnlyFile> file;
  asio::io_context io;
  tcp::socket sender{io}, receiver{io};
};

TEST_F(FileSendTest, SlicesArriveAsInTheFile) {
  struct Case {
    uint64_t offset;
    size_t n;
  } cases[] = {{0, 1}, {5, 1000}, {1 << 20, 2 << 20}, {content.size() - 3, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    size_t sent = 0;
    while (sent < c.n) {
      auto r = sendFileToSocket(static_cast<intptr_t>(sender.native_handle()), *file,
                                c.offset + sent, c.n - sent);
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_GT(*r, 0u);
      sent += *r;
      EXPECT_EQ(receive(*r), content.substr(c.offset + sent - *r, *r));
    }
  }
  // The file ends first: what is left of it, then nothing.
  auto tail = sendFileToSocket(static_cast<intptr_t>(sender.native_handle()), *file,
                               content.size() - 10, 100);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(*tail, 10u);
  EXPECT_EQ(receive(10), content.substr(content.size() - 10));
  auto past = sendFileToSocket(static_cast<intptr_t>(sender.native_handle()), *file,
                               content.size() + 5, 100);
  ASSERT_TRUE(past.ok());
  EXPECT_EQ(*past, 0u);
}

TEST_F(FileSendTest, HeadArrivesBeforeWhatFollowsIt) {
  auto fd = static_cast<intptr_t>(sender.native_handle());
  ASSERT_TRUE(sendAheadOfFile(fd, "HEAD 1\r\n\r\n"));
  auto r = sendFileToSocket(fd, *file, 7, 100);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(*r, 100u);
  EXPECT_EQ(receive(10 + 100), "HEAD 1\r\n\r\n" + content.substr(7, 100));
  // When the file cannot go by the zero-copy path its bytes are written as usual, and the head
  // held back must leave with them.
  ASSERT_TRUE(sendAheadOfFile(fd, "HEAD 2\r\n\r\n"));
  asio::write(sender, asio::buffer(std::string_view("copied")));
  EXPECT_EQ(receive(10 + 6), "HEAD 2\r\n\r\ncopied");
}

TEST_F(FileSendTest, PeerThatHasGoneGivesAnError) {
  receiver.set_option(asio::socket_base::linger(true, 0));  // closes with a reset
  receiver.close();
  bool failed = false;
  // The first send may still be taken by the system before the reset is known.
  for (int i = 0; i < 50 && !failed; ++i) {
    auto r =
        sendFileToSocket(static_cast<intptr_t>(sender.native_handle()), *file, 0, content.size());
    failed = !r.ok();
    if (failed) {
      EXPECT_FALSE(isFileSendUnsupported(r.error())) << r.error().message();
    }
  }
  EXPECT_TRUE(failed);
  EXPECT_FALSE(sendAheadOfFile(static_cast<intptr_t>(sender.native_handle()), "HEAD\r\n\r\n"));
}

}  // namespace
}  // namespace kelloma
