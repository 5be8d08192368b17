// The library benchmark. "make DIR [SCALE]" builds a synthetic library of SCALE times 20 000
// videos in 2 000 folders
// under DIR/lib (sparse files of realistic sizes, multi-part films, subtitle files beside some
// videos, one 2 GiB video for streaming) and a home folder DIR/home whose data directory holds
// the configuration, warm metadata and state caches and generated subtitles for some videos.
// "measure PORT DIR PID" times the listing endpoints of the server running on that home against a
// bare walk of the same tree (directory reads and file stats only) and prints each as a ratio to
// the walk, then the server's resident size. "index PORT DIR PID" waits for the server's index of
// the library, times the indexed answers against the walk, then how soon changes show in them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/config_file.h"
#include "http/url_encoding.h"
#include "library/library_paths.h"
#include "platform/secret_protection.h"
#include "subtitles/sub_cache.h"
#include "support/http_client.h"
#include "util/json.h"
#include "util/paths.h"

namespace kelloma {
namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kGiB = kMiB << 10;
const char* const kRootId = "bench";
// The folder listed in the folder benchmark: 1 000 videos side by side.
const char* const kBigFolder = "Big Collection";
// The video streamed by the streaming benchmark, relative to the root.
const char* const kStreamVideo = "Category 00/Film 0000 8K/F0000_8K_60fps.mp4";

struct Maker {
  std::string lib;
  std::mt19937_64 rng{20231215};
  json meta = json::object();
  json state = json::object();
  int videos = 0;
  int folders = 0;
  std::vector<std::string> generated;  // videos given generated subtitles in the cache

  int64_t between(int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
  }

  void folder(const std::string& rel) {
    std::filesystem::create_directories(joinPath(lib, rel));
    ++folders;
  }

  void setTime(const std::string& abs, int64_t when) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ::utimensat(AT_FDCWD, abs.c_str(), times, 0);
  }

  // A sparse file of size bytes; its metadata goes into the warm cache when it is a video.
  void file(const std::string& rel, int64_t size, bool video) {
    std::string abs = joinPath(lib, rel);
    int fd = ::open(abs.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, size) != 0) {
      std::perror(abs.c_str());
      std::exit(1);
    }
    ::close(fd);
    int64_t mtime = 1600000000 + between(0, 100000000);
    setTime(abs, mtime);
    if (!video) return;
    ++videos;
    bool vr = between(0, 2) == 0;
    meta[stateKey(kRootId, rel)] = ordered_json{{"width", vr ? 7680 : 3840},
                                                {"height", vr ? 3840 : 2160},
                                                {"durationSec", double(size / (2 * kMiB))},
                                                {"size", size},
                                                {"modUnix", mtime}};
    if (videos % 101 == 0) generated.push_back(abs);
    if (videos % 97 == 0) {
      state[stateKey(kRootId, rel)] = ordered_json{
          {"progressMs", between(10000, 600000)}, {"durationMs", 1200000}, {"updatedAt", mtime}};
    }
  }

  void subtitle(const std::string& rel) {
    std::ofstream(joinPath(lib, rel)) << "1\n00:00:01,000 --> 00:00:02,000\nHello\n\n";
  }
};

// scale repeats the categories' films and collections: 1 gives 20 000 videos, 5 about 100 000.
void make(const std::string& dir, int scale) {
  Maker m;
  m.lib = joinPath(dir, "lib");
  std::filesystem::remove_all(m.lib);
  std::filesystem::remove_all(joinPath(dir, "home"));
  std::filesystem::create_directories(m.lib);

  m.folder(kBigFolder);
  for (int i = 0; i < 1000; ++i) {
    std::string rel = fmt::format("{}/Clip {:04} Beach Walk [4K].mp4", kBigFolder, i);
    m.file(rel, m.between(50 * kMiB, 400 * kMiB), true);
    if (i % 10 == 0) m.subtitle(fmt::format("{}/Clip {:04} Beach Walk [4K].srt", kBigFolder, i));
  }
  // 19 categories hold 600 single films, 400 three-part films and 980 collections of 17 or 18
  // clips: 2 000 folders and 20 000 videos in all.
  const int kCategories = 19, kSingles = 600 * scale, kMultis = 400 * scale,
            kCollections = 980 * scale;
  for (int c = 0; c < kCategories; ++c) m.folder(fmt::format("Category {:02}", c));
  int n = 0;
  auto category = [&] { return fmt::format("Category {:02}", n++ % kCategories); };
  for (int i = 0; i < kSingles; ++i) {
    std::string f = fmt::format("{}/Film {:04} 8K", category(), i);
    m.folder(f);
    int64_t size = i == 0 ? 2 * kGiB : m.between(1 * kGiB, 8 * kGiB);
    m.file(fmt::format("{}/F{:04}_8K_60fps.mp4", f, i), size, true);
    if (i % 3 == 0) m.file(f + "/cover.jpg", 200000, false);
    if (i % 4 == 0) m.subtitle(fmt::format("{}/F{:04}_8K_60fps.srt", f, i));
  }
  for (int i = 0; i < kMultis; ++i) {
    std::string f = fmt::format("{}/Saga {:04} (2019)", category(), i);
    m.folder(f);
    for (int part = 1; part <= 3; ++part) {
      m.file(fmt::format("{}/Saga {:04} CD{}.mkv", f, i, part), m.between(700 * kMiB, 1400 * kMiB),
             true);
    }
    if (i % 5 == 0) m.file(f + "/Saga sample.mp4", 20 * kMiB, true);  // filtered out as extra
  }
  for (int i = 0; i < kCollections; ++i) {
    std::string f = fmt::format("{}/Collection {:04}", category(), i);
    m.folder(f);
    // 17 120 clips at scale 1, beside the 80 samples of the films above.
    int clips = i % 980 < 460 ? 18 : 17;
    for (int k = 0; k < clips; ++k) {
      std::string name = fmt::format("Holiday {:04} Scene {:04} 1080p", i, k);
      m.file(fmt::format("{}/{}.mp4", f, name), m.between(60 * kMiB, 600 * kMiB), true);
      if (k % 6 == 0) m.subtitle(fmt::format("{}/{}.srt", f, name));
    }
    if (i % 4 == 0) m.file(f + "/notes.txt", 100, false);
  }

  std::string dataDir = joinPath(dir, "home/.local/share/kelloma");
  std::filesystem::create_directories(dataDir);
  ServerConfig cfg;
  cfg.HostName = "bench";
  cfg.Roots.push_back(FolderConfig{kRootId, "Bench", m.lib});
  auto text = encodeServerConfig(cfg, SecretProtector(dataDir));
  std::ofstream(joinPath(dataDir, "config.json")) << *text;
  // About 200 videos with generated subtitles: a cache that is not empty makes listings look
  // up every video's fingerprint.
  for (const auto& video : m.generated) {
    std::string cacheDir = cacheDirForFile(joinPath(dataDir, "subs"), video)->Dir;
    std::filesystem::create_directories(cacheDir);
    std::ofstream(joinPath(cacheDir, "cues.orig.json")) << "[]";
  }
  std::ofstream(joinPath(dataDir, "meta.json")) << m.meta.dump();
  std::ofstream(joinPath(dataDir, "state.json")) << m.state.dump(2);
  std::printf("library: %d videos in %d folders under %s\n", m.videos, m.folders, m.lib.c_str());
  std::printf("stream video: %s\n", joinPath(m.lib, kStreamVideo).c_str());
}

// Reads every folder and stats every entry below dir, skipping hidden names as the library does.
int64_t walk(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  int64_t files = 0;
  std::vector<std::string> subdirs;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' || e->d_name[0] == '$') continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      subdirs.push_back(joinPath(dir, e->d_name));
    } else {
      ++files;
    }
  }
  ::closedir(d);
  for (const auto& s : subdirs) files += walk(s);
  return files;
}

double timeMs(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// CPU time used so far by the calling thread.
double threadCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// CPU time used so far by the process pid (user and system), at the kernel's tick resolution.
double processCpuMs(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');  // the command name may hold spaces
  if (paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks * 1e3 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Paired {
  double ms = 0;        // median wall time of fn
  double refMs = 0;     // median wall time of the reference
  double ratio = 0;     // median of the wall-time ratios of runs taken side by side
  double cpuMs = 0;     // the server's CPU time per run of fn (mean)
  double refCpuMs = 0;  // the reference's CPU time per run (mean)
};

// Runs fn and its reference alternately, after one warm-up of each, so that a machine whose load
// changes during the benchmark moves both figures of a pair alike. CPU times are the second view:
// on a machine busy with other work they move far less than wall times.
Paired paired(int runs, int serverPid, const std::function<void()>& ref,
              const std::function<void()>& fn) {
  ref();
  fn();
  std::vector<double> ms, refMs, ratios;
  double cpu = 0, refCpu = 0;
  for (int i = 0; i < runs; ++i) {
    double refStart = threadCpuMs();
    refMs.push_back(timeMs(ref));
    refCpu += threadCpuMs() - refStart;
    double start = processCpuMs(serverPid);
    ms.push_back(timeMs(fn));
    cpu += processCpuMs(serverPid) - start;
    ratios.push_back(ms.back() / refMs.back());
  }
  return Paired{median(ms), median(refMs), median(ratios), cpu / runs, refCpu / runs};
}

// Waits until the process pid has used no CPU for a second (at most a minute): work that the
// measured requests started in the background (a statistics scan after the admin status) is over.
void waitIdle(int pid) {
  for (int i = 0; i < 60; ++i) {
    const double before = processCpuMs(pid);
    ::sleep(1);
    if (processCpuMs(pid) == before) return;
  }
}

std::string rssOf(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return line.substr(6);
  }
  return "?";
}

int measure(int port, const std::string& dir, int pid, int runs) {
  std::string lib = joinPath(dir, "lib");
  std::printf(
      "library bench (medians of %d warm runs, each beside a bare walk of the same tree:\n"
      "directory reads and file stats only)\n",
      runs);
  bool ok = true;
  auto endpoint = [&](const char* label, const std::string& target, const std::string& tree) {
    size_t bytes = 0;
    int status = 0;
    int64_t files = 0;
    Paired p = paired(
        runs, pid, [&] { files = walk(tree); },
        [&] {
          auto r = testing::httpGet(port, target);
          status = r.status;
          bytes = r.body.size();
        });
    bool met = p.ratio <= 3.0;
    ok = ok && met && status == 200;
    std::printf("  %-32s %8.1f ms  walk of %6lld files %7.1f ms  %5.2fx walk  %s\n", label, p.ms,
                static_cast<long long>(files), p.refMs, p.ratio,
                met ? "goal met (<= 3x)" : "GOAL MISSED (> 3x)");
    std::printf("  %-32s (status %d, %zu bytes; CPU: server %.1f ms, walk %.1f ms, %.2fx)\n", "",
                status, bytes, p.cpuMs, p.refCpuMs, p.cpuMs / p.refCpuMs);
  };
  endpoint("/api/ping", "/api/ping", lib);
  endpoint("/api/list root=all", "/api/list?root=all", lib);
  endpoint("/api/list folder of 1000 videos",
           fmt::format("/api/list?root={}&path={}", kRootId, "Big+Collection"),
           joinPath(lib, kBigFolder));
  std::printf("  resident size, idle after listing: %s\n", rssOf(pid).c_str());
  return ok ? 0 : 2;
}

// The first root's member of the admin status.
json rootStatus(int port) {
  auto r = testing::httpGet(port, "/api/admin/status");
  if (r.status != 200) return json();
  return json::parse(r.body)["roots"][0];
}

int64_t pingCount(int port) {
  auto r = testing::httpGet(port, "/api/ping");
  if (r.status != 200) return -1;
  return json::parse(r.body)["roots"][0]["videoCount"].get<int64_t>();
}

// The videoCount of the folder entry named name in the listing of the folder at rel; -1 when
// it is not listed.
int64_t listedCount(int port, const std::string& rel, const std::string& name) {
  auto r =
      testing::httpGet(port, fmt::format("/api/list?root={}&path={}", kRootId, queryEscape(rel)));
  // A refused listing must not pass for a folder that is not listed.
  if (r.status != 200)
    throw std::runtime_error(fmt::format("listing {}: status {}", rel, r.status));
  const json listing = json::parse(r.body);  // kept: a range-for over a temporary's member dangles
  for (const auto& e : listing["entries"]) {
    if (e["name"] == name) return e.value("videoCount", int64_t{0});
  }
  return -1;
}

// Milliseconds until done holds, polled every 10 ms; -1 after a minute.
double msUntil(const std::function<bool()>& done) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (done()) return ms;
    if (ms > 60000) return -1;
    ::usleep(10000);
  }
}

// Times the indexed answers against a bare walk, then how soon changes on disk show in the counts.
// The server runs on the library that "make DIR SCALE" built; its index is waited for first.
int measureIndex(int port, const std::string& dir, int pid, int runs) {
  std::string lib = joinPath(dir, "lib");
  double waited = timeMs([&] {
    while (rootStatus(port)["index"] != "watching") ::usleep(20000);
  });
  std::printf("index ready %.0f ms after the measurement began; one walk takes %.0f ms\n", waited,
              timeMs([&] { (void)walk(lib); }));
  bool ok = true;
  auto endpoint = [&](const char* label, const std::string& target, double goal) {
    size_t bytes = 0;
    int status = 0;
    Paired p = paired(
        runs, pid, [&] { (void)walk(lib); },
        [&] {
          auto r = testing::httpGet(port, target);
          status = r.status;
          bytes = r.body.size();
        });
    bool met = p.ratio <= goal && status == 200;
    ok = ok && met;
    std::printf("  %-28s %8.2f ms  walk %7.1f ms  %6.3fx walk  %s (<= %.2fx)  %zu bytes\n", label,
                p.ms, p.refMs, p.ratio, met ? "goal met" : "GOAL MISSED", goal, bytes);
  };
  endpoint("/api/ping", "/api/ping", 0.05);
  endpoint("/api/admin/status", "/api/admin/status", 0.05);
  endpoint("/api/list top folder", fmt::format("/api/list?root={}", kRootId), 0.05);
  endpoint("/api/list root=all", "/api/list?root=all", 0.5);
  std::printf("  resident size after listing all: %s", rssOf(pid).c_str());
  waitIdle(pid);
  std::printf(", once idle: %s\n", rssOf(pid).c_str());

  const int64_t count = pingCount(port);
  // A listing reads the folder it lists from the disk: only counts show the index's state.
  auto fresh = [&](const char* label, double goalMs, const std::function<void()>& change,
                   const std::function<bool()>& done) {
    double ms = timeMs(change);
    double until = msUntil(done);
    bool met = until >= 0 && ms + until <= goalMs;
    ok = ok && met;
    std::printf("  %-36s %7.0f ms (change itself %.0f ms)  %s (<= %.0f ms)\n", label, ms + until,
                ms, met ? "goal met" : "GOAL MISSED", goalMs);
  };
  // A collection folder deep in the tree (which ones a category holds depends on the scale).
  std::string deep;
  for (const auto& e : std::filesystem::directory_iterator(joinPath(lib, "Category 03"))) {
    if (e.path().filename().string().starts_with("Collection")) deep = e.path().string();
  }
  fresh(
      "new video deep in the tree", 2000,
      [&] { std::ofstream(joinPath(deep, "New Arrival.mp4")) << "x"; },
      [&] { return pingCount(port) == count + 1; });
  fresh(
      "folder of 1 000 videos removed", 3000,
      [&] { std::filesystem::remove_all(joinPath(lib, kBigFolder)); },
      [&] { return pingCount(port) == count + 1 - 1000; });
  // 10 000 files moved one by one between two new folders of one category.
  const std::string from = joinPath(lib, "Category 04/Moving A");
  const std::string to = joinPath(lib, "Category 04/Moving B");
  std::filesystem::create_directories(from);
  std::filesystem::create_directories(to);
  for (int i = 0; i < 10000; ++i) std::ofstream(joinPath(from, fmt::format("m{:05}.mp4", i)));
  if (msUntil([&] { return listedCount(port, "Category 04", "Moving A") == 10000; }) < 0) {
    std::printf("  the 10 000 new files were not counted within a minute\n");
    ok = false;
  }
  fresh(
      "10 000 files moved, settled", 10000,
      [&] {
        for (int i = 0; i < 10000; ++i) {
          const std::string name = fmt::format("m{:05}.mp4", i);
          std::filesystem::rename(joinPath(from, name), joinPath(to, name));
        }
      },
      [&] {
        return listedCount(port, "Category 04", "Moving A") == -1 &&
               listedCount(port, "Category 04", "Moving B") == 10000;
      });
  std::printf("  root kept: %s\n", rootStatus(port)["index"].dump().c_str());
  return ok ? 0 : 2;
}

}  // namespace
}  // namespace kelloma

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is taken
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "make" && (argc == 3 || argc == 4)) {
    kelloma::make(argv[2], argc == 4 ? std::max(1, std::atoi(argv[3])) : 1);
    return 0;
  }
  if (cmd == "index" && (argc == 5 || argc == 6)) {
    return kelloma::measureIndex(std::atoi(argv[2]), argv[3], std::atoi(argv[4]),
                                 argc == 6 ? std::atoi(argv[5]) : 5);
  }
  if (cmd == "measure" && (argc == 5 || argc == 6)) {
    return kelloma::measure(std::atoi(argv[2]), argv[3], std::atoi(argv[4]),
                            argc == 6 ? std::atoi(argv[5]) : 5);
  }
  std::fprintf(stderr,
               "usage: %s make DIR [SCALE]\n       %s measure PORT DIR SERVER_PID [RUNS]\n"
               "       %s index PORT DIR SERVER_PID [RUNS]\n",
               argv[0], argv[0], argv[0]);
  return 1;
}
