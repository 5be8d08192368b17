/*
 * Checks where the speech and translation engines find their programs and models, and when a
 * configuration counts as usable. Fixture tests build engines over a temporary data directory,
 * plant files there or on a replaced PATH, and compare what the resolvers return. The readiness
 * test combines those lookups with the ffmpeg path and the remote addresses. The last test starts
 * the real server to see that startup makes the folders.
 */
#include "subtitles/subtitle_engines.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/fs_path.h"
#include "support/fake_engines.h"
#include "support/linux_only.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace kelloma {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

class SubtitleEnginesTest : public ::testing::Test {
 protected:
  SubtitleEnginesTest() { engines = make("/usr/bin/ffmpeg"); }

  // Engines in the temporary data directory with ffmpeg at ffmpegPath, their folders made.
  std::unique_ptr<SubtitleEngines> make(const std::string& ffmpegPath) {
    SubtitleDeps deps;
    deps.ffmpegPath = ffmpegPath;
    auto made =
        std::make_unique<SubtitleEngines>(withDataFolders(std::move(deps), tmp.sub("data")));
    // A test may call make() again on the same data directory, as ReadinessRules does, so this
    // also runs over existing folders with models in them.
    made->makeFolders();
    return made;
  }

  // An executable file at rel inside the temporary folder.
  std::string program(const std::string& rel) {
    std::string path = tmp.write(rel, "#!/bin/sh\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Declared before engines, so it is constructed first and destroyed last.
  TempDir tmp;
  std::unique_ptr<SubtitleEngines> engines;
};

TEST_F(SubtitleEnginesTest, MakesItsFoldersInTheDataDirectory) {
  EXPECT_EQ(engines->subsDir, tmp.sub("data/subs"));
  EXPECT_EQ(engines->engDir, tmp.sub("data/engines"));
  EXPECT_EQ(engines->modelDir, tmp.sub("data/models"));
  for (const auto* dir : {&engines->subsDir, &engines->engDir, &engines->modelDir}) {
    EXPECT_TRUE(std::filesystem::is_directory(fsPath(*dir))) << *dir;
  }
}

TEST_F(SubtitleEnginesTest, EngineProgramsAreFoundInOrder) {
  struct Engine {
    std::string folder, file;
    std::string SubtitleConfig::*setting;
    std::string (SubtitleEngines::*resolve)(const SubtitleConfig&) const;
  };
  // The programs carry the system's executable suffix ("whisper-cli.exe" on Windows).
  for (const Engine& e : {Engine{"whisper-cpp", whisperProgramName(), &SubtitleConfig::WhisperBin,
                                 &SubtitleEngines::resolveWhisperBin},
                          Engine{"llama-cpp", llamaProgramName(), &SubtitleConfig::LlamaBin,
                                 &SubtitleEngines::resolveLlamaBin}}) {
    SCOPED_TRACE(e.file);
    TempDir bin;
    ScopedEnv path("PATH", bin.path());
    SubtitleConfig cfg;
    // Sources are added from weakest to strongest while the earlier ones stay in place: PATH, the
    // unpacked engine folder, the configured file. Each new result thus proves precedence over the
    // one before. The setting first names a missing file, which shows that a bad path falls
    // through to the next source.
    cfg.*e.setting = tmp.sub("nowhere/" + e.file);
    EXPECT_EQ((engines.get()->*e.resolve)(cfg), "");

    std::string onPath = bin.write(e.file, "#!/bin/sh\n");
    ::chmod(onPath.c_str(), 0755);
    EXPECT_EQ((engines.get()->*e.resolve)(cfg), onPath);

    std::string unpacked = program("data/engines/" + e.folder + "/" + e.file);
    EXPECT_EQ((engines.get()->*e.resolve)(cfg), unpacked);

    std::string chosen = program("chosen/" + e.file);
    cfg.*e.setting = chosen;
    EXPECT_EQ((engines.get()->*e.resolve)(cfg), chosen);

    std::filesystem::remove_all(tmp.sub("data/engines/" + e.folder));
  }
}

TEST_F(SubtitleEnginesTest, ModelPaths) {
  std::string inModels = tmp.write("data/models/my-model.bin", "m");
  tmp.mkdir("data/models/folder-model");
  tmp.write("elsewhere/other.bin", "m");
  struct Case {
    std::string name, want;
  } cases[] = {
      {"my-model.bin", inModels},
      {" my-model.bin ", inModels},
      {"\u3000my-model.bin\u00a0", inModels},
      {"\u3000\u3000", ""},
      {"folder-model", tmp.sub("data/models/folder-model")},  // any kind of entry counts
      {"missing.bin", ""},
      {"", ""},
      {"   ", ""},
      {tmp.sub("elsewhere/other.bin"), tmp.sub("elsewhere/other.bin")},
      // An absolute path is taken as it is, even when the models folder has that name.
      {tmp.sub("gone/my-model.bin"), ""},
      // A relative name is looked up in the models folder only, not in the working directory.
      {"other.bin", ""},
  };
  // other.bin lies in the new working directory, so a lookup there would find it. The working
  // directory is process-wide and this one is temporary, so it must be restored; EXPECT, unlike
  // ASSERT, still reaches that line after a mismatch.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.sub("elsewhere"));
  for (const auto& c : cases) {
    EXPECT_EQ(engines->resolveModelPath(c.name), c.want) << "'" << c.name << "'";
  }
  std::filesystem::current_path(cwd);
}

TEST_F(SubtitleEnginesTest, ReadinessRules) {
  std::string whisper = program("bin/whisper-cli");
  std::string llama = program("bin/llama-server");
  tmp.write("data/models/w.bin", "m");
  tmp.write("data/models/l.gguf", "m");
  // This folder is never created, so an engine installed on the machine cannot stand in for the
  // absent program below.
  ScopedEnv path("PATH", tmp.sub("empty"));

  SubtitleConfig local;
  local.WhisperBin = whisper;
  local.WhisperModel = "w.bin";
  local.LlamaBin = llama;
  local.LlamaModel = "l.gguf";
  EXPECT_TRUE(engines->speechEngineUsable(local));
  EXPECT_TRUE(engines->translationUsable(local));

  // Each negative case restarts from the complete setup and breaks one field, so a false result
  // has one cause.
  SubtitleConfig c = local;
  c.WhisperModel = "absent.bin";
  EXPECT_FALSE(engines->speechEngineUsable(c));
  c = local;
  c.WhisperBin = tmp.sub("absent");
  EXPECT_FALSE(engines->speechEngineUsable(c));
  c = local;
  c.LlamaModel = "absent.gguf";
  EXPECT_FALSE(engines->translationUsable(c));
  c = local;
  c.TranslateEnabled = false;
  EXPECT_FALSE(engines->translationUsable(c));

  SubtitleConfig remote;
  remote.ASREngine = "openai_http";
  remote.TranslateMode = "openai_http";
  EXPECT_FALSE(engines->speechEngineUsable(remote));
  EXPECT_FALSE(engines->translationUsable(remote));
  // Port 1 is not expected to answer: readiness rests on the address being set, not on a reply.
  remote.ASRApiURL = "http://127.0.0.1:1/v1";
  remote.TranslateURL = "http://127.0.0.1:1/v1";
  EXPECT_TRUE(engines->speechEngineUsable(remote));
  EXPECT_TRUE(engines->translationUsable(remote));

  // Without ffmpeg no speech engine is usable.
  auto withoutFfmpeg = make("");
  EXPECT_FALSE(withoutFfmpeg->speechEngineUsable(local));
  EXPECT_FALSE(withoutFfmpeg->speechEngineUsable(remote));
}

TEST(SubtitleEnginesStartup, ServerMakesTheSubtitleFolders) {
  testing::ServerProcess server;
  for (const char* dir : {"subs", "engines", "models"}) {
    std::string path = server.dataDir() + "/" + dir;
    EXPECT_TRUE(std::filesystem::is_directory(fsPath(path))) << path;
    // The mode is compared only where permissionBits yields a value.
    if (auto bits = testing::permissionBits(path)) {
      EXPECT_EQ(*bits, 0755u) << path;
    }
  }
}

}  // namespace
}  // namespace kelloma
