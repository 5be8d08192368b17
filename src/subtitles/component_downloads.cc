/*
 * Holds the catalogue of downloadable components and the steps that turn a fetched file into an
 * installed one. ComponentDownloader picks a row from downloadCatalog, asks downloadRefusal
 * whether it may be fetched, reports through downloadProgress and hands the finished file to
 * checkAndInstall. That compares the digest first, and only then moves a plain file into place or
 * unpacks an archive with its folders flattened. The only state shared between calls is the
 * replacement catalogue for tests, which has its own lock.
 */
#include "subtitles/component_downloads.h"

#include <zip.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "platform/file_io.h"
#include "platform/file_system.h"
#include "platform/private_file.h"
#include "util/mutex.h"
#include "util/paths.h"

namespace kelloma {
namespace {

constexpr const char* kGitHub = "https://github.com";
constexpr const char* kHuggingFace = "https://huggingface.co";

// The engine archives of the catalogue are Windows builds. Elsewhere their rows stay listed but
// cannot be installed: an engine program on the search path, or named in the settings, is used.
#ifdef _WIN32
constexpr bool kEngineArchivesRunHere = true;
#else
constexpr bool kEngineArchivesRunHere = false;
#endif

// A row's URL and digest belong together: checkAndInstall refuses a file whose digest differs, so
// a new URL needs its new digest. Both whisper engine rows unpack into the same folder, so the one
// installed later replaces files of the same name.
std::vector<DownloadAsset> builtInCatalog() {
  const std::string gh = kGitHub, hf = kHuggingFace;
  return {
      {"whisper_cuda", "asr_engine", "whisper.cpp CUDA 12.4 (NVIDIA GPU)", "701 MB", "MIT",
       gh + "/ggml-org/whisper.cpp/releases/download/b5907/whisper-bin-win-cuda-12.4.0-x64.zip",
       "engines/whisper-cpp", true, "engines/whisper-cpp/whisper-cli.exe",
       "34f872ce724ca1ff0a4afca481853e5ee74250f8cb22153e499f953562846039", kEngineArchivesRunHere},
      {"whisper_cpu", "asr_engine", "whisper.cpp CPU x64", "9 MB", "MIT",
       gh + "/ggml-org/whisper.cpp/releases/download/b5907/whisper-bin-x64.zip",
       "engines/whisper-cpp", true, "engines/whisper-cpp/whisper-cli.exe",
       "ecca07b277d943e9b9f4712856a144b857271a6b333104e511e1988e80db582b", kEngineArchivesRunHere},
      {"silero_vad", "vad", "Silero VAD v6.2.0", "0.9 MB", "MIT",
       hf + "/ggml-org/whisper-vad/resolve/main/ggml-silero-v6.2.0.bin",
       "models/ggml-silero-v6.2.0.bin", false, "models/ggml-silero-v6.2.0.bin",
       "2aa269b785eeb53a82983a20501ddf7c1d9c48e33ab63a41391ac6c9f7fb6987"},
      {"model_large_v3_q5", "asr_model", "Whisper Large-v3 Q5_0 (Recommended)", "1.03 GB", "MIT",
       hf + "/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-q5_0.bin",
       "models/ggml-large-v3-q5_0.bin", false, "models/ggml-large-v3-q5_0.bin",
       "d75795ecff3f83b5faa89d1900604ad8c780abd5739fae406de19f23ecd98ad1"},
      {"model_turbo_q5", "asr_model", "Whisper Large-v3-Turbo Q5_0 (Fast)", "547 MB", "MIT",
       hf + "/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo-q5_0.bin",
       "models/ggml-large-v3-turbo-q5_0.bin", false, "models/ggml-large-v3-turbo-q5_0.bin",
       "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2"},
      {"model_kotoba_v2_q5", "asr_model", "Kotoba Whisper v2.0 Q5_0 (JA)", "513 MB", "MIT",
       hf + "/kotoba-tech/kotoba-whisper-v2.0-ggml/resolve/main/ggml-kotoba-whisper-v2.0-q5_0.bin",
       "models/ggml-kotoba-whisper-v2.0-q5_0.bin", false,
       "models/ggml-kotoba-whisper-v2.0-q5_0.bin",
       "4a3b92192b5d3578ff854a5876213e2e27af0c2d357492c2d14271e82c303658"},
      // No digest of this archive is known yet, so the row cannot be downloaded.
      {"llama_vulkan", "llm_engine", "llama.cpp Vulkan (NVIDIA/AMD/Intel)", "37 MB", "MIT",
       gh + "/ggml-org/llama.cpp/releases/download/b13017/llama-b13017-bin-win-vulkan-x64.zip",
       "engines/llama-cpp", true, "engines/llama-cpp/llama-server.exe", "", kEngineArchivesRunHere},
      {"model_qwen3_8b", "llm_model", "Qwen3-8B Q4_K_M (Local Translation)", "4.8 GB", "Apache-2.0",
       hf + "/Qwen/Qwen3-8B-GGUF/resolve/main/Qwen3-8B-Q4_K_M.gguf", "models/Qwen3-8B-Q4_K_M.gguf",
       false, "models/Qwen3-8B-Q4_K_M.gguf",
       "d98cdcbd03e17ce47681435b5150e34c1417f50b5c0019dd560e4882c5745785"},
  };
}

// Guards only the replacement rows; the built-in list is built afresh on each call and needs no
// lock.
Mutex catalogMu;
// Allocated once and never freed, so the rows stay valid even while static objects are being
// destroyed at exit.
std::vector<DownloadAsset>& catalogOverride() REQUIRES(catalogMu) {
  static auto* rows = new std::vector<DownloadAsset>;
  return *rows;
}

// The final element of an archive entry's name, with either separator.
std::string finalElement(const std::string& entry) {
  // Splits at the last slash or backslash, whichever comes later: "Release\bin/a.dll" gives
  // "a.dll". A name without a separator is returned whole.
  size_t cut = entry.find_last_of("/\\");
  return cut == std::string::npos ? entry : entry.substr(cut + 1);
}

struct ZipCloser {
  // Closes the archive without writing anything back, which also releases its source and so closes
  // the stream beneath it.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Copies one archive entry into target (created or emptied, mode 0755).
Status copyEntry(zip_t* z, zip_uint64_t index, const std::string& entryName,
                 const std::string& target) {
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(z, index, 0));
  // A failed open leaves its reason on the archive, whereas a failed read below leaves it on the
  // entry's own handle.
  if (!in) return Error(fmt::format("open {}: {}", entryName, zip_strerror(z)));
  auto out = NewFile::create(target, 0755);
  if (!out) return out.error();
  // Copying in blocks of 64 KiB keeps memory use independent of the entry's unpacked size.
  std::vector<char> buf(65536);
  Status result;
  for (;;) {
    zip_int64_t n = zip_fread(in.get(), buf.data(), buf.size());
    if (n < 0) {
      result = Error(fmt::format("read {}: {}", entryName, zip_file_strerror(in.get())));
      break;
    }
    if (n == 0) break;
    result = out->write(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (!result.ok()) break;
  }
  // The file is closed after a failed copy too, but a close error is reported only when the copy
  // succeeded, so the first cause is the one returned.
  if (Status closed = out->close(); !closed.ok() && result.ok()) result = closed;
  return result;
}

}  // namespace

ordered_json toJSON(const SubtitleAssetStatus& a) {
  return ordered_json{{"id", a.ID},
                      {"category", a.Category},
                      {"name", a.Name},
                      {"sizeHint", a.SizeHint},
                      {"license", a.License},
                      {"installed", a.Installed},
                      {"available", a.Available}};
}

// Empty texts are left out of the object, so a reader must accept missing "assetId", "name" and
// "error" keys; the numbers and the running flag are present every time.
ordered_json toJSON(const DownloadState& d) {
  ordered_json j;
  j["running"] = d.Running;
  if (!d.AssetID.empty()) j["assetId"] = d.AssetID;
  if (!d.Name.empty()) j["name"] = d.Name;
  j["progress"] = d.Progress;
  j["doneMb"] = d.DoneMB;
  j["totalMb"] = d.TotalMB;
  if (!d.Error.empty()) j["error"] = d.Error;
  return j;
}

std::vector<DownloadAsset> downloadCatalog() {
  {
    MutexLock lock(catalogMu);
    // Returns a copy made under the lock, so a caller may move rows out of it, as
    // ComponentDownloader::start does.
    if (!catalogOverride().empty()) return catalogOverride();
  }
  return builtInCatalog();
}

// An empty list brings the built-in catalogue back, because downloadCatalog treats no rows as no
// replacement.
void replaceDownloadCatalogForTesting(std::vector<DownloadAsset> rows) {
  MutexLock lock(catalogMu);
  catalogOverride() = std::move(rows);
}

// Returns the text to show, or nothing when the row may be downloaded. Availability is tested
// before the digest: the llama_vulkan row, which has no digest, gets the install-it-yourself text
// outside Windows and the missing-digest text on Windows.
std::optional<std::string> downloadRefusal(const DownloadAsset& row) {
  if (!row.Available) {
    if (row.Category != "asr_engine" && row.Category != "llm_engine") {
      return fmt::format("组件 {} 没有适用于本系统的安装包", row.Name);
    }
    bool llm = row.Category == "llm_engine";
    return fmt::format(
        "组件 {} 没有适用于本系统的安装包。请自行安装 {}：放在可执行文件搜索路径中，或在字幕设置 "
        "{}（config.json）中填写它的路径",
        row.Name, llm ? "llama-server" : "whisper-cli", llm ? "llamaBin" : "whisperBin");
  }
  if (row.SHA256.empty()) {
    return fmt::format("组件 {} 尚无可校验的 SHA-256 摘要，为安全起见暂不提供下载", row.Name);
  }
  return std::nullopt;
}

Status checkAndInstall(const DownloadAsset& asset, PrivateFile file, const std::string& sha256,
                       const std::string& dest) {
  // Compared as plain text, so both digests must use the same letter case. A mismatch returns
  // before anything at dest is touched.
  if (sha256 != asset.SHA256) {
    return Error(fmt::format("下载文件校验失败：SHA-256 为 {}，应为 {}", sha256, asset.SHA256));
  }
  // For a plain file dest is the file itself; for an archive it is the folder to unpack into.
  if (!asset.IsZip) return file.moveTo(dest);
  // Unpacked from the file that was checked, never from whatever its name leads to now.
  auto stream = file.readStream();
  if (!stream) return stream.error();
  // The stream now belongs to the callee, which closes it on failure as well; the path serves only
  // for error messages.
  return extractZipFlattened(*stream, file.path(), dest);
}

std::string dataPath(const std::string& dataDir, const std::string& rel) {
  // "/" is this platform's separator already.
  return joinPath(dataDir, rel);
}

// With 3 of 8 MiB received this gives 37 percent, as integer division drops the rest; multiplying
// before dividing keeps it from being 0 until the end. Without an announced size, the percentage
// and total keep their initial values.
DownloadProgress downloadProgress(int64_t received, int64_t announced) {
  DownloadProgress p;
  p.DoneMB = received / kMiB;
  if (announced > 0) {
    p.Progress = static_cast<int>(received * 100 / announced);
    p.TotalMB = announced / kMiB;
  }
  return p;
}

Status extractZipFlattened(std::FILE* archive, const std::string& name,
                           const std::string& destination) {
  zip_error_t ze;
  zip_error_init(&ze);
  // The source owns the stream from here on and closes it with the archive.
  zip_source_t* src = zip_source_filep_create(archive, 0, -1, &ze);
  // Without a source nothing has taken over the stream, so it is closed here.
  if (src == nullptr) std::fclose(archive);
  std::unique_ptr<zip_t, ZipCloser> z(src ? zip_open_from_source(src, ZIP_RDONLY, &ze) : nullptr);
  if (!z) {
    // Opening takes ownership of the source only when it succeeds; after a failure it must be
    // freed here, which also closes the stream.
    if (src != nullptr) zip_source_free(src);
    // The message is built before zip_error_fini, since the text it copies belongs to the error
    // object.
    Error e(fmt::format("open zip {}: {}", name, zip_error_strerror(&ze)));
    zip_error_fini(&ze);
    return e;
  }
  zip_error_fini(&ze);
  if (Status st = createDirectories(destination, 0755); !st.ok()) return st;
  const std::string dest = cleanPath(destination);
  // The closing slash makes the test below match whole folder names: "/data/x/" does not match
  // "/data/x2/a". The root already ends in one, and a second would match no cleaned path.
  const std::string prefix = dest == "/" ? dest : dest + "/";
  zip_int64_t count = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), 0);
    if (raw == nullptr) continue;
    std::string entry = raw;
    if (!entry.empty() && (entry.back() == '/' || entry.back() == '\\')) continue;  // a folder
    std::string name = finalElement(entry);
    // Such names would stand for the destination folder or its parent instead of a file in it.
    if (name.empty() || name == "." || name == "..") continue;
    std::string target = cleanPath(joinPath(dest, name));
    if (target.compare(0, prefix.size(), prefix) != 0) continue;
    // Flattening can give two entries the same target, and then the later one replaces the
    // earlier. The first error ends the unpacking, with the files already written left in place.
    if (Status st = copyEntry(z.get(), static_cast<zip_uint64_t>(i), entry, target); !st.ok())
      return st;
  }
  return Status::Ok();
}

}  // namespace kelloma
