// The Windows desktop helpers: the autostart value in the Run key, and the folder picker run
// through the PowerShell stand-in of tests/fakes.
#include "platform/desktop.h"

#include <windows.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/file_io.h"
#include "platform/fs_path.h"
#include "support/fake_engines.h"
#include "support/process_watch.h"
#include "support/scoped_env.h"
#include "support/stand_in_program.h"
#include "support/stand_in_tools.h"
#include "support/temp_dir.h"

namespace kelloma {
namespace {

using testing::ScopedEnv;

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

struct StoredValue {
  DWORD type = 0;
  std::wstring data;  // as stored, the terminating zero included
};

// The current user's hive is, for this process, a scratch key of its own with an empty Run key
// in it, so that a run on a real Windows leaves the user's own autostart alone.
class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = L"Software\\KellomaTests\\" + std::to_wstring(::GetCurrentProcessId());
    ::RegDeleteTreeW(HKEY_CURRENT_USER, scratch_.c_str());
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, scratch_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &hive_, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(::RegOverridePredefKey(HKEY_CURRENT_USER, hive_), ERROR_SUCCESS);
    ASSERT_EQ(
        ::RegCreateKeyExW(hive_, kRunKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &run_, nullptr),
        ERROR_SUCCESS);
  }
  void TearDown() override {
    if (run_ != nullptr) ::RegCloseKey(run_);
    ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    if (hive_ != nullptr) ::RegCloseKey(hive_);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, scratch_.c_str());
    // Stays while another test process still has its key there.
    ::RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\KellomaTests");
  }

  // Stores the value as another program would: bytes of UTF-16 text, its zero included or not.
  void store(DWORD type, const std::wstring& bytes) {
    ASSERT_EQ(::RegSetValueExW(run_, L"KellomaServer", 0, type,
                               reinterpret_cast<const BYTE*>(bytes.data()),
                               static_cast<DWORD>(bytes.size() * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  std::optional<StoredValue> stored() {
    StoredValue v;
    DWORD size = 0;
    if (::RegQueryValueExW(run_, L"KellomaServer", nullptr, &v.type, nullptr, &size) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    v.data.resize(size / sizeof(wchar_t));
    ::RegQueryValueExW(run_, L"KellomaServer", nullptr, nullptr,
                       reinterpret_cast<BYTE*>(v.data.data()), &size);
    EXPECT_EQ(size % sizeof(wchar_t), 0u);
    return v;
  }

  std::wstring scratch_;
  HKEY hive_ = nullptr;
  HKEY run_ = nullptr;
};

TEST_F(AutostartTest, EnableWritesTheQuotedExecutableAndDisablingTwiceSucceeds) {
  EXPECT_FALSE(getAutostartEnabled());
  ASSERT_TRUE(setAutostartEnabled(true));
  EXPECT_TRUE(getAutostartEnabled());

  wchar_t self[32768];
  DWORD n = ::GetModuleFileNameW(nullptr, self, 32768);
  ASSERT_GT(n, 0u);
  auto value = stored();
  ASSERT_TRUE(value);
  EXPECT_EQ(value->type, static_cast<DWORD>(REG_SZ));
  // The whole quoted path and exactly one terminating zero: the length given was the text's.
  EXPECT_EQ(value->data, L"\"" + std::wstring(self, n) + L"\"" + L'\0');

  ASSERT_TRUE(setAutostartEnabled(false));
  EXPECT_FALSE(getAutostartEnabled());
  EXPECT_FALSE(stored());
  Status again = setAutostartEnabled(false);
  EXPECT_TRUE(again) << again.error().message();
  EXPECT_FALSE(getAutostartEnabled());
}

// Any value of that name counts, whichever program it names, unless it holds no text.
TEST_F(AutostartTest, StoredValuesReadByWhetherTheyHoldText) {
  const struct {
    const char* name;
    DWORD type;
    std::wstring bytes;
    bool on;
  } cases[] = {
      {"empty text", REG_SZ, std::wstring(1, L'\0'), false},
      {"no data at all", REG_SZ, L"", false},
      {"older installation elsewhere", REG_SZ,
       L"\"D:\\旧版\\kelloma-server.exe\"" + std::wstring(1, L'\0'), true},
      {"one character", REG_SZ, std::wstring(L"x") + L'\0', true},
      {"written with another type", REG_EXPAND_SZ,
       L"\"%LOCALAPPDATA%\\Kelloma\\kelloma-server.exe\"" + std::wstring(1, L'\0'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.type, c.bytes);
    EXPECT_EQ(getAutostartEnabled(), c.on);
  }
  // Turning autostart off removes any of them.
  ASSERT_TRUE(setAutostartEnabled(false));
  EXPECT_FALSE(stored());
}

TEST_F(AutostartTest, MissingRunKeyReadsOffAndCannotBeOpened) {
  ::RegCloseKey(run_);
  run_ = nullptr;
  ASSERT_EQ(::RegDeleteTreeW(hive_, L"Software\\Microsoft"), ERROR_SUCCESS);
  EXPECT_FALSE(getAutostartEnabled());
  for (bool enabled : {true, false}) {
    Status st = setAutostartEnabled(enabled);
    ASSERT_FALSE(st) << enabled;
    EXPECT_EQ(st.error().message(), "registry open failed (2)");  // ERROR_FILE_NOT_FOUND
  }
}

// The picker's powershell.exe, alone on the search path, is the stand-in; the knobs go to it
// through its control file.
class PickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::standInProgram("powershell", std::string(KELLOMA_FAKES_DIR) + "/powershell", bin);
  }
  void control(nlohmann::json knobs) {
    knobs["record"] = testing::pathForScripts(runs);
    ASSERT_TRUE(writeFileAtomic(controlFile, knobs.dump()));
  }

  testing::TempDir tmp;
  std::string bin = tmp.mkdir("bin");
  std::string runs = tmp.sub("runs.jsonl");
  std::string controlFile = tmp.sub("control.json");
  ScopedEnv path{"PATH", bin};
  ScopedEnv knobs{"FAKE_POWERSHELL_CONTROL", controlFile};
};

// What the picker makes of each way the dialog ends; the stand-in refuses (status 64) any command
// line or script other than the one the picker is meant to run.
TEST_F(PickerTest, Outcomes) {
  struct Case {
    const char* name;
    nlohmann::json knobs;
    bool installed;
    std::string path;   // the folder picked, when the outcome is no error
    std::string error;  // else the error
  } cases[] = {
      {"chosen folder with Chinese characters",
       {{"chosen", "D:\\影片\\VR 收藏"}},
       true,
       "D:\\影片\\VR 收藏",
       ""},
      {"cancelled", {{"mode", "cancel"}}, true, "", ""},
      {"failing",
       {{"mode", "fail"}, {"exit_code", 1}},
       true,
       "",
       "folder picker failed: exit status 1"},
      {"missing", nlohmann::json::object(), false, "",
       "folder picker unavailable: powershell not found"},
  };
  std::string nowhere = tmp.mkdir("empty");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(fsPath(runs));
    control(c.knobs);
    ScopedEnv searchPath("PATH", c.installed ? bin : nowhere);
    auto picked = pickFolderDialog();
    auto ran = testing::readJSONLines(runs);
    if (c.error.empty()) {
      ASSERT_TRUE(picked) << picked.error().message() << "\n" << nlohmann::json(ran).dump();
      EXPECT_EQ(*picked, c.path);
    } else {
      ASSERT_FALSE(picked);
      EXPECT_EQ(picked.error().message(), c.error);
    }
    EXPECT_EQ(ran.size(), c.installed ? 1u : 0u);
  }
}

// The request that opened the picker went away: the dialog closes and the call fails.
TEST_F(PickerTest, StopClosesTheDialog) {
  control({{"mode", "stall"}});
  std::stop_source stop;
  auto picked = std::async(std::launch::async, [&] { return pickFolderDialog(stop.get_token()); });
  bool started = testing::waitUntil([&] { return !testing::readJSONLines(runs).empty(); });
  stop.request_stop();  // also when the check fails, so that the picker's thread can end
  ASSERT_TRUE(started);
  auto result = picked.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "folder picker closed: the request ended");
  EXPECT_TRUE(testing::waitUntilNoneMention(bin));
}

}  // namespace
}  // namespace kelloma
