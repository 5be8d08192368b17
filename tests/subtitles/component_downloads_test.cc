/*
 * Runs component downloads against a local host process and checks what ends up on disk, in the
 * published state and in the log. Tests place content on the host, build catalogue rows from its
 * URL and digest, swap them in for the catalogue, start a download and poll its state until it
 * stops running. The mode in each URL makes the host redirect, stall, slow down or fail. The
 * catalogue, the progress arithmetic and the ZIP extraction are also tested directly, without a
 * transfer.
 */
#include "subtitles/component_downloads.h"

#include <zip.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "admin/activity_log.h"
#include "api/server.h"
#include "platform/digest.h"
#include "platform/fs_path.h"
#include "platform/process_runner.h"
#include "subtitles/component_downloader.h"
#include "subtitles/engine_status.h"
#include "subtitles/generation_pipeline.h"
#include "subtitles/subtitle_engines.h"
#include "support/fake_engines.h"
#include "support/file_edits.h"
#include "support/linux_only.h"
#include "support/log_messages.h"
#include "support/media_fixtures.h"
#include "support/scoped_env.h"
#include "support/stand_in_program.h"
#include "support/temp_dir.h"

namespace kelloma {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A ZIP archive at path with the given entries; a name ending in "/" is a folder entry.
void makeZip(const std::string& path,
             const std::vector<std::pair<std::string, std::string>>& entries) {
  // A failed ASSERT leaves only this helper, not the calling test, which then goes on with an
  // incomplete or missing archive.
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, data] : entries) {
    if (name.back() == '/') {
      ASSERT_GE(zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8), 0) << name;
      continue;
    }
    // The source refers to the caller's bytes without copying them (the last argument is 0), and
    // they are read only in zip_close. The entries must therefore outlive that call, which the
    // reference parameter ensures.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    ASSERT_NE(src, nullptr);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE), 0) << name;
  }
  ASSERT_EQ(zip_close(z), 0);
}

// A file that cannot be opened reads as an empty string, so comparing it with expected content
// fails the test instead of throwing.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool exists(const std::string& path) {
  // With an error code passed in, a path that cannot be examined counts as absent instead of
  // throwing.
  std::error_code ec;
  return fs::exists(path, ec);
}

// The download-host stand-in of tests/fakes serving a folder.
class FileHost {
 public:
  FileHost() {
    std::string portFile = dir_.sub("port");
    // The served folder is made before the program that serves it starts. The port is known only
    // from the started program, so url() depends on this constructor having finished.
    dir_.mkdir("files");
    auto started =
        testing::startStandIn({testing::fakeProgram("file-host"), "--root", root(), "--port-file",
                               portFile, "--record", dir_.sub("requests.jsonl")},
                              portFile);
    proc_ = std::move(started.proc);
    port_ = started.port;
  }
  // The process is killed before the members are destroyed, so it no longer serves or records when
  // the folder goes away.
  ~FileHost() { proc_->kill(); }

  std::string root() const { return dir_.sub("files"); }
  // Places a file on the host; returns its content's digest.
  std::string put(const std::string& name, const std::string& data) {
    dir_.write("files/" + name, data);
    return sha256Hex(data);
  }
  // The mode is the first path segment and may take an argument at the front of the name: "status"
  // with "503/f.bin" becomes /status/503/f.bin, which answers with HTTP 503.
  std::string url(const std::string& mode, const std::string& name) const {
    return fmt::format("http://127.0.0.1:{}/{}/{}", port_, mode, name);
  }
  // Reads the record file again on each call, so the result covers the requests noted up to that
  // moment.
  std::vector<nlohmann::json> requests() const {
    return testing::readJSONLines(dir_.sub("requests.jsonl"));
  }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> proc_;
  int port_ = 0;
};

// Gives each test a data folder, a host and a server working on them. The catalogue replacement is
// set through a free function and would outlive the fixture, so the destructor passes an empty
// list to keep one test's rows out of the next.
class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() { srv.engines.makeFolders(); }
  ~DownloadTest() override { replaceDownloadCatalogForTesting({}); }

  // For a plain file the destination and the path checked for installation are the same,
  // models/<id>.bin, and the flag between them is false because nothing is unpacked.
  DownloadAsset modelRow(const std::string& id, const std::string& url, const std::string& sha) {
    return {id,
            "asr_model",
            "Model " + id,
            "1 MB",
            "MIT",
            url,
            "models/" + id + ".bin",
            false,
            "models/" + id + ".bin",
            sha};
  }
  // Here the flag is true and the destination is a folder to unpack into. The installed check
  // looks at one program inside it, so an archive without that file would not count as installed.
  DownloadAsset zipRow(const std::string& id, const std::string& url, const std::string& sha) {
    return {id,
            "asr_engine",
            "Engine " + id,
            "9 MB",
            "MIT",
            url,
            "engines/whisper-cpp",
            true,
            "engines/whisper-cpp/whisper-cli.exe",
            sha};
  }

  DownloadState state() { return srv.downloads.snapshot(); }
  // Waits until the download is no longer running.
  DownloadState finish() {
    // The deadline keeps a stuck download from hanging the test run. When it passes, the failure
    // is recorded without aborting and the caller gets the state that is still running.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      DownloadState d = state();
      if (!d.Running) return d;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "download did not end";
    return state();
  }
  bool installed(const std::string& id) {
    // Asks the same status list that the admin page is given, so the answer comes from the files
    // in the data folder and not from the download state. An id outside the catalogue counts as
    // not installed.
    for (const auto& a : assetStatuses(srv.config.dataDir()))
      if (a.ID == id) return a.Installed;
    return false;
  }
  bool logged(const std::string& line) { return testing::logHas(srv.log, line); }
  // Unfinished downloads left in the models folder, whatever their random names.
  std::vector<std::string> partFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    // If the models folder cannot be opened, the error code ends the loop before its first round
    // and the result is empty.
    for (fs::directory_iterator it(tmp.sub("data/models"), ec), end; !ec && it != end; ++it) {
      if (it->path().extension() == ".part") out.push_back(pathText(it->path().filename()));
    }
    return out;
  }

  // Members are destroyed in reverse order: the server first, then the host it downloads from,
  // then the folder both tests and server write to. Reordering these would pull the folder or the
  // host away from a live server.
  TempDir tmp;
  FileHost host;
  // Found at the start, for the one test that runs a generation with what was installed.
  Server srv{tmp.sub("data"), MediaTools{findExecutable("ffmpeg"), ""}};
};

TEST(DownloadCatalogTest, EightRowsWithPinnedDigestsOverHTTPS) {
  std::vector<DownloadAsset> rows = downloadCatalog();
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "whisper_cuda", "whisper_cpu", "silero_vad", "model_large_v3_q5",
                     "model_turbo_q5", "model_kotoba_v2_q5", "llama_vulkan", "model_qwen3_8b"}));
  // A SHA-256 in hexadecimal has 64 digits. The one row without a digest is a row that start()
  // refuses, as a later test shows.
  for (const auto& r : rows) {
    EXPECT_TRUE(r.URL.starts_with("https://")) << r.ID;
    if (r.ID == "llama_vulkan") {
      EXPECT_TRUE(r.SHA256.empty());
    } else {
      EXPECT_EQ(r.SHA256.size(), 64u) << r.ID;
    }
  }
  // The indexes follow the id order checked above, so a row inserted in the catalogue moves these
  // too.
  EXPECT_TRUE(rows[3].URL.ends_with("/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-q5_0.bin"));
  EXPECT_EQ(rows[2].SHA256, "2aa269b785eeb53a82983a20501ddf7c1d9c48e33ab63a41391ac6c9f7fb6987");
  EXPECT_EQ(rows[1].CheckRel, "engines/whisper-cpp/whisper-cli.exe");
}

TEST(DownloadProgressTest, PercentAndWholeMiB) {
  struct Case {
    int64_t received, announced;
    int pct;
    int64_t done, total;
  } cases[] = {
      {0, 0, 0, 0, 0},
      {5 * kMiB, -1, 0, 5, 0},
      {kMiB + 1, 4 * kMiB, 25, 1, 4},
      {3 * kMiB - 1, 3 * kMiB, 99, 2, 3},
      {3 * kMiB, 3 * kMiB, 100, 3, 3},
  };
  for (const Case& c : cases) {
    DownloadProgress p = downloadProgress(c.received, c.announced);
    EXPECT_EQ(p.Progress, c.pct) << c.received;
    EXPECT_EQ(p.DoneMB, c.done) << c.received;
    EXPECT_EQ(p.TotalMB, c.total) << c.received;
  }
}

TEST(DownloadProgressTest, PublishesAtMostEveryPeriod) {
  using namespace std::chrono_literals;
  // Time points are passed in, so the test needs no sleeping and gives the same result on a slow
  // machine.
  auto t0 = ProgressThrottle::Clock::time_point{} + 1h;
  ProgressThrottle th(t0, kDownloadPublishEvery);
  EXPECT_FALSE(th.due(t0 + 100ms));
  EXPECT_FALSE(th.due(t0 + 250ms));  // "more than" the period
  // A true answer restarts the period. The next one is counted from 251 ms, so 400 ms is too early
  // (149 ms later) and 502 ms is due (251 ms later).
  EXPECT_TRUE(th.due(t0 + 251ms));
  EXPECT_FALSE(th.due(t0 + 400ms));
  EXPECT_TRUE(th.due(t0 + 502ms));
  int published = 0;
  // In steps of 10 ms the first step beyond 250 ms is 260 ms, so 2000 ms hold seven publications,
  // the last at 1820 ms, within the limit of 8.
  for (int ms = 0; ms <= 2000; ms += 10)
    published += th.due(t0 + 502ms + std::chrono::milliseconds(ms));
  EXPECT_LE(published, 8);  // 2 s at 4 per second
}

TEST_F(DownloadTest, ModelIsInstalledAndLogged) {
  std::string data(300000, 'm');
  std::string sha = host.put("model.bin", data);
  replaceDownloadCatalogForTesting({modelRow("m1", host.url("ok", "model.bin"), sha)});
  EXPECT_FALSE(installed("m1"));
  ASSERT_TRUE(srv.downloads.start("m1").ok());
  DownloadState d = finish();
  EXPECT_EQ(d.Error, "");
  EXPECT_EQ(d.Progress, 100);
  EXPECT_EQ(d.AssetID, "m1");
  EXPECT_EQ(d.Name, "Model m1");
  EXPECT_EQ(slurp(tmp.sub("data/models/m1.bin")), data);
  // The fixed name with .part and any other .part name are both checked, since the temporary name
  // is random.
  EXPECT_FALSE(exists(tmp.sub("data/models/m1.bin.part")));
  EXPECT_TRUE(partFiles().empty());
  EXPECT_TRUE(installed("m1"));
  EXPECT_TRUE(logged("开始下载组件：Model m1"));
  EXPECT_TRUE(logged("组件下载完成：Model m1"));
  auto reqs = host.requests();
  // One download makes a single request, with no separate probe for size or existence beforehand.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["userAgent"], "Kelloma-Server");
}

TEST_F(DownloadTest, RedirectAndBodyWithoutLengthSucceed) {
  std::string data(2 * kMiB + 5, 'x');
  std::string sha = host.put("big.bin", data);
  replaceDownloadCatalogForTesting({modelRow("r", host.url("redirect", "big.bin"), sha),
                                    modelRow("n", host.url("nolen", "big.bin"), sha)});
  // The rows run one after the other, because a second start is refused while a download is
  // running.
  for (const char* id : {"r", "n"}) {
    ASSERT_TRUE(srv.downloads.start(id).ok());
    DownloadState d = finish();
    EXPECT_EQ(d.Error, "") << id;
    EXPECT_EQ(d.Progress, 100) << id;
    EXPECT_TRUE(installed(id)) << id;
    // Without an announced length the total stays 0 and no percentage can be worked out on the
    // way. The final 100 checked above must therefore be set by completion and not by the byte
    // count.
    if (std::string(id) == "n") {
      EXPECT_EQ(d.TotalMB, 0);
    }
  }
}

// Progress moves with every piece written, so a slow link shows it before the buffer would fill.
TEST_F(DownloadTest, ProgressMovesWithEveryWrittenPiece) {
  std::string data(100 * 1024, 'p');  // less than one read buffer, sent in 4 KiB pieces
  std::string sha = host.put("slow.bin", data);
  replaceDownloadCatalogForTesting({modelRow("slow", host.url("slow", "slow.bin"), sha)});
  ASSERT_TRUE(srv.downloads.start("slow").ok());
  bool sawPart = false;
  // A download counts as running as soon as start() returns, so this first snapshot is enough to
  // enter the loop. Sampling every 5 ms then needs to catch just one value strictly between 0 and
  // 100.
  DownloadState d = state();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (d.Running && std::chrono::steady_clock::now() < until) {
    sawPart = sawPart || (d.Progress > 0 && d.Progress < 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    d = state();
  }
  EXPECT_FALSE(d.Running);
  EXPECT_EQ(d.Error, "");
  EXPECT_EQ(d.Progress, 100);
  EXPECT_TRUE(sawPart) << "no progress was published while the body arrived";
}

// Covers a wrong digest, an absent file, an error status and a body cut short. The cases share one
// server, so every failed download must also free the slot, or the next start in the loop would be
// refused.
TEST_F(DownloadTest, FailuresInstallNothingAndLeaveNoPartFile) {
  std::string data(200000, 'q');
  std::string sha = host.put("f.bin", data);
  struct Case {
    std::string id, url, sha, error;  // error: the whole text, or a part of it when prefixed "~"
  } cases[] = {
      {"digest", host.url("ok", "f.bin"), std::string(64, '0'), "~SHA-256"},
      {"missing", host.url("ok", "gone.bin"), sha, "HTTP 404"},
      {"status", host.url("status", "503/f.bin"), sha, "HTTP 503"},
      {"cut", host.url("cut", "f.bin"), sha, "~http"},
  };
  std::vector<DownloadAsset> rows;
  for (const Case& c : cases) rows.push_back(modelRow(c.id, c.url, c.sha));
  replaceDownloadCatalogForTesting(rows);
  for (const Case& c : cases) {
    ASSERT_TRUE(srv.downloads.start(c.id).ok()) << c.id;
    DownloadState d = finish();
    EXPECT_FALSE(d.Running);
    if (c.error[0] == '~') {
      EXPECT_NE(d.Error.find(c.error.substr(1)), std::string::npos) << c.id << ": " << d.Error;
    } else {
      EXPECT_EQ(d.Error, c.error) << c.id;
    }
    EXPECT_FALSE(installed(c.id)) << c.id;
    EXPECT_FALSE(exists(tmp.sub("data/models/" + c.id + ".bin.part"))) << c.id;
    EXPECT_TRUE(partFiles().empty()) << c.id;
    // The log line carries the same error text as the state, so the two cannot drift apart.
    EXPECT_TRUE(logged("下载失败 Model " + c.id + ": " + d.Error)) << c.id;
  }
}

// Entries keep only the part after the last separator: bin/Release/ggml.dll becomes ggml.dll, and
// bin/../../escape.txt becomes escape.txt inside the engine folder. Unpacking merges into what is
// there, replacing the file of the same name and leaving keep.txt alone.
TEST_F(DownloadTest, ZipEngineIsUnpackedFlat) {
  std::string zipPath = tmp.sub("engine.zip");
  makeZip(zipPath, {{"bin/Release/", ""},
                    {"bin/Release/whisper-cli.exe", "new-cli"},
                    {"bin/Release/ggml.dll", "dll"},
                    {"bin/../../escape.txt", "x"}});
  std::string zipData = slurp(zipPath);
  std::string sha = host.put("engine.zip", zipData);
  std::string eng = tmp.sub("data/engines/whisper-cpp");
  fs::create_directories(eng);
  std::ofstream(eng + "/keep.txt") << "old";
  std::ofstream(eng + "/whisper-cli.exe") << "old-cli";
  // The process id keeps the name checked in the shared temporary folder at the end from matching
  // a file of another test run.
  std::string id = fmt::format("zip{}", ::getpid());
  replaceDownloadCatalogForTesting({zipRow(id, host.url("ok", "engine.zip"), sha)});
  ASSERT_TRUE(srv.downloads.start(id).ok());
  DownloadState d = finish();
  EXPECT_EQ(d.Error, "");
  EXPECT_EQ(slurp(eng + "/whisper-cli.exe"), "new-cli");
  EXPECT_EQ(slurp(eng + "/ggml.dll"), "dll");
  EXPECT_EQ(slurp(eng + "/escape.txt"), "x");  // its folders are dropped like any other
  EXPECT_EQ(slurp(eng + "/keep.txt"), "old");
  EXPECT_FALSE(exists(eng + "/Release"));
  EXPECT_FALSE(exists(tmp.sub("data/engines/escape.txt")));
  EXPECT_TRUE(installed(id));
  EXPECT_FALSE(exists((fs::temp_directory_path() / ("kelloma_dl_" + id + ".zip")).string()));
}

// The archive waits for its digest check in a file of its own: made exclusively under a name
// nobody can predict in the private data directory, never through a link planted in the shared
// temporary folder, and unpacked from the file that was checked.
TEST_F(DownloadTest, ArchiveIsKeptInAPrivateFileOfItsOwn) {
  testing::ScopedEnv sharedTmp("TMPDIR", tmp.mkdir("shared-tmp"));
  // Bytes from a fixed generator barely compress, so the archive stays near 32 KiB, and they are
  // the same on every run. The unsigned arithmetic wraps by definition, and the top byte is taken
  // at each step.
  std::string noise;
  for (uint32_t x = 1; noise.size() < 32 * 1024;) {
    x = x * 1103515245u + 12345u;
    noise += static_cast<char>(x >> 24);
  }
  std::string zipPath = tmp.sub("engine.zip");
  makeZip(zipPath, {{"whisper-cli.exe", "cli"}, {"noise.bin", noise}});
  std::string sha = host.put("engine.zip", slurp(zipPath));
  std::string id = "private";
  std::string victim = tmp.write("victim.txt", "precious");
  // Anything written to the predictable name in the temporary folder would go through this link
  // and change victim.txt, which is compared at the end.
  testing::makeSymlink(victim, tmp.sub("shared-tmp/kelloma_dl_" + id + ".zip"));
  replaceDownloadCatalogForTesting({zipRow(id, host.url("hold", "engine.zip"), sha)});
  auto downloadFiles = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp.sub("data"))) {
      if (e.path().filename().string().starts_with("kelloma_dl_")) out.push_back(e.path());
    }
    return out;
  };

  ASSERT_TRUE(srv.downloads.start(id).ok());
  std::vector<fs::path> held;
  // Waits up to 10 s (500 rounds of 20 ms) for the archive to appear, and gives up early if the
  // download ends. The host holds the transfer back meanwhile, so the file can be examined before
  // it is unpacked and removed.
  for (int i = 0; i < 500 && held.empty() && state().Running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    held = downloadFiles();
  }
  ASSERT_EQ(held.size(), 1u) << "the archive is not kept in the data directory";
  EXPECT_NE(held[0].filename().string(), "kelloma_dl_" + id + ".zip");
  // Where the platform has no such permission bits there is no value to compare. Elsewhere 0600
  // means that only the owner can read or write the archive.
  if (auto bits = testing::permissionBits(pathText(held[0]))) {
    EXPECT_EQ(*bits, 0600u);
  }
  // A file named after the held one with .release added lets the host finish the transfer.
  host.put("engine.zip.release", "");

  DownloadState d = finish();
  EXPECT_EQ(d.Error, "");
  EXPECT_TRUE(installed(id));
  EXPECT_EQ(slurp(tmp.sub("data/engines/whisper-cpp/noise.bin")), noise);
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_TRUE(downloadFiles().empty());
}

// An engine archive as the catalogue serves one: the recognizer program, standing in for
// whisper-cli, with whatever lies beside it, below a folder of its own.
std::string engineArchive(TempDir& tmp) {
  std::string script =
      tmp.write("engine-src/whisper-cli",
                "#!/bin/sh\nexec '" + testing::pathForScripts(KELLOMA_FAKES_DIR "/whisper-cli") +
                    "' \"$@\"\n");
  // The owner needs the execute permission for the script to be run as a program.
  fs::permissions(script, fs::perms::owner_all);
  // Elsewhere the script itself; on Windows a program named whisper-cli.exe with its relay file.
  fs::path program = testing::standInProgram("whisper-cli", script, tmp.mkdir("engine-bin"));
  // A library beside it that does not compress, so the transfer takes long enough to be seen.
  std::string library;
  for (uint32_t x = 7; library.size() < 128 * 1024;) {
    x = x * 1103515245u + 12345u;
    library += static_cast<char>(x >> 24);
  }
  std::vector<std::pair<std::string, std::string>> entries{
      {"whisper-bin-x64/Release/", ""}, {"whisper-bin-x64/Release/ggml.dll", library}};
  // Takes everything beside the program, so a relay file travels with it. Only names and contents
  // go into the archive, not the execute permission set above, so the installed program must be
  // made runnable by the installation.
  for (const auto& e : fs::directory_iterator(program.parent_path())) {
    entries.push_back(
        {"whisper-bin-x64/Release/" + pathText(e.path().filename()), slurp(pathText(e.path()))});
  }
  std::string zipPath = tmp.sub("whisper-bin-x64.zip");
  makeZip(zipPath, entries);
  return slurp(zipPath);
}

// The whole way a user takes: the engine archive and the default model from the catalogue,
// the status turning ready, and a generation run by what was installed.
TEST_F(DownloadTest, InstalledEngineAndModelRunAGeneration) {
  testing::ScopedEnv tmpdir("TMPDIR", tmp.mkdir("tmp"));
  std::string archive = engineArchive(tmp);
  std::string engineSHA = host.put("whisper-bin-x64.zip", archive);
  std::string modelName = srv.engines.settings().WhisperModel;
  std::string modelSHA = host.put(modelName, "ggml model");
  std::string broken = archive;
  // Flips four bits of one byte in the middle. The length stays the same and only the digest tells
  // the two archives apart.
  broken[broken.size() / 2] ^= 0x55;
  host.put("broken.zip", broken);
  DownloadAsset engine = zipRow("engine", host.url("slow", "whisper-bin-x64.zip"), engineSHA);
  // The helper's default names the .exe. This must be set before the row is copied, so that the
  // corrupted row checks for the same program.
  engine.CheckRel = "engines/whisper-cpp/" + whisperProgramName();
  DownloadAsset corrupted = engine;
  corrupted.ID = "corrupted";
  corrupted.URL = host.url("ok", "broken.zip");
  DownloadAsset model = modelRow("model", host.url("ok", modelName), modelSHA);
  // The file takes the name from the engine settings, because the status looks for the configured
  // model and would not count one called model.bin.
  model.DestRel = model.CheckRel = "models/" + modelName;
  replaceDownloadCatalogForTesting({corrupted, engine, model});

  // A download that does not match its digest installs nothing.
  ASSERT_TRUE(srv.downloads.start("corrupted").ok());
  EXPECT_NE(finish().Error.find("SHA-256"), std::string::npos);
  // The folder may already exist from the fixture, so either an absent or an empty one proves that
  // nothing was unpacked.
  EXPECT_FALSE(exists(tmp.sub("data/engines/whisper-cpp")) &&
               !fs::is_empty(tmp.sub("data/engines/whisper-cpp")));
  EXPECT_FALSE(engineStatus(srv.engines).WhisperReady);

  ASSERT_TRUE(srv.downloads.start("engine").ok());
  bool sawProgress = false;
  // Polls by hand instead of calling finish(), which would drop the values in between. The row
  // uses the slow mode so that there are some to see.
  for (DownloadState d = state(); d.Running; d = state()) {
    sawProgress = sawProgress || (d.Progress > 0 && d.Progress < 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(state().Error, "");
  EXPECT_TRUE(sawProgress) << "the archive of " << archive.size() << " bytes showed no progress";
  ASSERT_TRUE(srv.downloads.start("model").ok());
  EXPECT_EQ(finish().Error, "");
  EXPECT_FALSE(exists(tmp.sub("data/engines/whisper-cpp/Release")));

  SubtitleEngineStatus status = engineStatus(srv.engines);
  EXPECT_TRUE(status.WhisperReady);
  EXPECT_EQ(fs::path(status.WhisperBinPath),
            fs::path(tmp.sub("data/engines/whisper-cpp")) / whisperProgramName());
  EXPECT_TRUE(status.ModelReady);
  EXPECT_TRUE(installed("engine"));
  EXPECT_TRUE(installed("model"));

  std::string video = tmp.sub("lib/short.mkv");
  fs::create_directories(tmp.sub("lib"));
  testing::makeToneVideo(video, 20, {{3, 5}});
  SubtitleConfig settings = srv.engines.settings();
  // Without translation the run needs only the recognizer and its model, the two components
  // installed here.
  settings.TranslateEnabled = false;
  GenerationTicket ticket;
  // Both callbacks do nothing, since only the result counts: the video is made with one span, {3,
  // 5}, and the run must report one cue.
  auto cues = runGenerateCore(
      srv.engines.generationPlan(video, settings), {}, ticket, 0, nullptr,
      [](int, const std::string&, const std::string&) {}, [](int, int) {});
  ASSERT_TRUE(cues.ok()) << cues.error().message();
  EXPECT_EQ(*cues, 1);
}

// Both slashes and backslashes separate folders, so a\..\..\win.txt becomes win.txt. What remains
// of the first two entries is ".." and ".", which cannot name a file, and they are skipped without
// failing the archive. Two entries that flatten to same.txt do not clash: the later one wins.
TEST(ExtractZipTest, SkipsEntriesThatCannotBeNamedInside) {
  TempDir tmp;
  std::string zipPath = tmp.sub("a.zip");
  makeZip(zipPath, {{"a/..", "dots"},
                    {"a/.", "dot"},
                    {"a\\..\\..\\win.txt", "win"},
                    {"one/same.txt", "first"},
                    {"two/same.txt", "second"}});
  std::string dest = tmp.sub("out/deep");
  ASSERT_TRUE(extractZipFlattened(std::fopen(zipPath.c_str(), "rb"), zipPath, dest).ok());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dest)) names.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"same.txt", "win.txt"}));
  EXPECT_EQ(slurp(dest + "/same.txt"), "second");
  EXPECT_FALSE(exists(tmp.sub("out/dots")));
  std::string bad = tmp.write("bad.zip", "not a zip");
  // An open file does not know its name, so the second argument supplies the one that the error
  // message must contain.
  Status notZip = extractZipFlattened(std::fopen(bad.c_str(), "rb"), "bad.zip", dest);
  ASSERT_FALSE(notZip.ok());
  EXPECT_NE(notZip.error().message().find("bad.zip"), std::string::npos);
}

TEST_F(DownloadTest, OneDownloadAtATime) {
  std::string data(64 * 1024, 'h');
  std::string sha = host.put("held.bin", data);
  std::string other = host.put("other.bin", "o");
  DownloadAsset elsewhere = modelRow("elsewhere", host.url("ok", "other.bin"), other);
  elsewhere.Available = false;
  replaceDownloadCatalogForTesting({modelRow("held", host.url("hold", "held.bin"), sha),
                                    modelRow("other", host.url("ok", "other.bin"), other),
                                    modelRow("unpinned", host.url("ok", "other.bin"), ""),
                                    elsewhere});
  ASSERT_TRUE(srv.downloads.start("held").ok());
  DownloadState d = state();
  EXPECT_TRUE(d.Running);
  // The host keeps the transfer waiting, so the download stays running for the refusals below
  // however slow the machine is.
  EXPECT_EQ(d.Progress, 0);
  // A running download is refused before anything the row itself would be refused for.
  for (const char* id : {"other", "unpinned", "elsewhere"}) {
    Status second = srv.downloads.start(id);
    ASSERT_FALSE(second.ok()) << id;
    EXPECT_EQ(second.error().message(), "已有组件正在下载中") << id;
  }
  // An unknown id is reported as such even while a download runs. The order of the checks is
  // therefore: known id, free slot, then the row's own digest and availability.
  EXPECT_EQ(srv.downloads.start("nope").error().message(), "未知组件: nope");
  host.put("held.bin.release", "");
  EXPECT_EQ(finish().Error, "");
  EXPECT_TRUE(installed("held"));
  ASSERT_TRUE(srv.downloads.start("other").ok());  // accepted again once finished
  EXPECT_EQ(finish().Error, "");
}

TEST_F(DownloadTest, CancelledTransferLeavesNothing) {
  std::string data(64 * 1024, 'c');
  std::string sha = host.put("c.bin", data);
  replaceDownloadCatalogForTesting({modelRow("c", host.url("hold", "c.bin"), sha)});
  // The download ends only with its downloader: gone once the transfer has begun.
  auto downloader = std::make_unique<ComponentDownloader>(srv.engines);
  ASSERT_TRUE(downloader->start("c").ok());
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waiting for the .part file makes sure that the cancellation hits a transfer with something to
  // clean up, not one that has yet to begin.
  while (partFiles().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(partFiles().empty()) << "the transfer never began";
  // Destruction must stop the transfer and wait for its end, because the checks below follow at
  // once without polling.
  downloader.reset();
  std::vector<std::string> lines = testing::logMessages(srv.log);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    // Finding the text at position 0 means that the line begins with it. The reason after the
    // colon is left open.
    return line.rfind("下载失败 Model c: ", 0) == 0;
  })) << "the download did not end as failed";
  EXPECT_FALSE(exists(tmp.sub("data/models/c.bin.part")));
  EXPECT_TRUE(partFiles().empty());
  EXPECT_FALSE(exists(tmp.sub("data/models/c.bin")));
}

TEST_F(DownloadTest, UnknownAndUnpinnedRowsAreRefused) {
  Status unknown = srv.downloads.start("nope");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "未知组件: nope");
  replaceDownloadCatalogForTesting({modelRow("unpinned", host.url("ok", "x.bin"), "")});
  // The file is there to be fetched, so the missing digest alone explains the refusal, and the
  // empty request list shows that it came before any transfer.
  host.put("x.bin", "x");
  Status unpinned = srv.downloads.start("unpinned");
  ASSERT_FALSE(unpinned.ok());
  EXPECT_NE(unpinned.error().message().find("SHA-256"), std::string::npos);
  EXPECT_FALSE(state().Running);
  EXPECT_TRUE(host.requests().empty());
}

// No replacement is set here, so the row comes from the built-in catalogue. The empty log shows
// that the refusal comes before the line announcing a download.
TEST_F(DownloadTest, BuiltInVulkanRowIsRefusedWithoutFetching) {
  Status st = srv.downloads.start("llama_vulkan");
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(state().Running);
  EXPECT_TRUE(srv.log.snapshot().empty());
}

}  // namespace
}  // namespace kelloma
