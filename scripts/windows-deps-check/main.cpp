// Proves a Windows library prefix links and works: scripts/build-windows-deps builds this against
// the prefix and runs it under Wine. Each line exercises the part of a library the server relies
// on; the program prints "ok" only when all of them behave.
#include <curl/curl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <png.h>
#include <re2/re2.h>
#include <uchardet/uchardet.h>
#include <zip.h>
#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

int failures = 0;

void expect(bool good, const char *what) {
  if (!good) {
    std::printf("failed: %s\n", what);
    ++failures;
  }
}

// The regenerated Unicode tables are the part of RE2 most likely to be missing or wrong.
void checkRe2() {
  std::string word;
  int number = 0;
  expect(RE2::FullMatch("kelloma-42", R"((\w+)-(\d+))", &word, &number) && number == 42, "re2");
  expect(RE2::FullMatch("\xc3\x84", R"(\p{Lu})"), "re2 unicode groups");
  expect(RE2::FullMatch("\xc3\x84"
                        "B",
                        "(?i)\xc3\xa4"
                        "b"),
         "re2 case folding");
}

void checkJson() {
  const auto parsed = nlohmann::json::parse(R"({"name":"kelloma","size":3})");
  expect(parsed.at("size") == 3 && parsed.dump() == R"({"name":"kelloma","size":3})", "json");
}

void checkCurl() {
  expect(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK, "curl init");
  const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
  expect(info->ssl_version != nullptr && std::string(info->ssl_version).find("Schannel") == 0,
         "curl uses Schannel");
  CURL *easy = curl_easy_init();
  expect(easy != nullptr, "curl easy handle");
  curl_easy_cleanup(easy);
  curl_global_cleanup();
}

// Writes an archive with deflate (zlib) through libzip's Windows file layer and reads it back.
void checkZip() {
  const std::string path = (std::filesystem::temp_directory_path() / "kelloma-check.zip").string();
  const std::string text = fmt::format("{} {:03}", "deflated text", 7);
  int error = 0;
  zip_t *archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  expect(archive != nullptr, "zip create");
  if (archive == nullptr) return;
  zip_source_t *source = zip_source_buffer(archive, text.data(), text.size(), 0);
  expect(zip_file_add(archive, "a.txt", source, ZIP_FL_OVERWRITE) == 0, "zip add");
  expect(zip_close(archive) == 0, "zip write");
  archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  expect(archive != nullptr, "zip open");
  if (archive == nullptr) return;
  zip_file_t *file = zip_fopen(archive, "a.txt", 0);
  std::string back(64, '\0');
  const zip_int64_t got = file != nullptr ? zip_fread(file, back.data(), back.size()) : -1;
  back.resize(got > 0 ? static_cast<size_t>(got) : 0);
  expect(back == "deflated text 007", "zip read back");
  if (file != nullptr) zip_fclose(file);
  zip_discard(archive);
  std::filesystem::remove(path);
}

void checkPng() {
  std::vector<unsigned char> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t size) {
        auto *bytes = static_cast<std::vector<unsigned char> *>(png_get_io_ptr(p));
        bytes->insert(bytes->end(), data, data + size);
      },
      nullptr);
  png_set_IHDR(png, info, 1, 1, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  unsigned char pixel[4] = {1, 2, 3, 255};
  png_write_row(png, pixel);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  expect(out.size() > 8 && out[1] == 'P' && out[2] == 'N' && out[3] == 'G', "png encode");
}

// A loopback round trip through Winsock, as the server's connections make.
void checkAsio() {
  using boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  boost::asio::write(client, boost::asio::buffer(std::string("ping")));
  std::string got(4, '\0');
  boost::asio::read(server, boost::asio::buffer(got));
  expect(got == "ping", "asio loopback");
}

// GBK text (the usual encoding of Chinese subtitle files made on Windows) is told apart.
void checkUchardet() {
  const std::string gbk =
      "\xc4\xe3\xba\xc3\xa3\xac\xbb\xb6\xd3\xad\xc0\xb4\xb5\xbd\xce\xd2\xc3\xc7\xb5\xc4"
      "\xbd\xda\xc4\xbf\xa1\xa3";
  uchardet_t detector = uchardet_new();
  uchardet_handle_data(detector, gbk.data(), gbk.size());
  uchardet_data_end(detector);
  expect(std::string(uchardet_get_charset(detector)) == "GB18030", "uchardet");
  uchardet_delete(detector);
}

TEST(WindowsPrefix, GoogleTestRuns) { EXPECT_THAT("kelloma", testing::HasSubstr("llom")); }

}  // namespace

int main(int argc, char **argv) {
  testing::InitGoogleMock(&argc, argv);
  expect(RUN_ALL_TESTS() == 0, "googletest");
  checkRe2();
  checkJson();
  checkCurl();
  checkZip();
  checkPng();
  checkAsio();
  checkUchardet();
  if (failures != 0) return 1;
  std::printf("ok\n");
  return 0;
}
