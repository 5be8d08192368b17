// What Windows reads from kelloma-server.exe itself before it runs a line of it: the application
// manifest (long paths, the native controls, DPI awareness), and the icon and version Explorer
// and Settings show.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/windows/wide.h"

namespace kelloma {
namespace {

// The bytes of the resource of that type and id in module; empty when it has none.
std::string_view resourceBytes(HMODULE module, LPCWSTR type, LPCWSTR id) {
  HRSRC found = ::FindResourceW(module, id, type);
  if (found == nullptr) return {};
  HGLOBAL loaded = ::LoadResource(module, found);
  if (loaded == nullptr) return {};
  return {static_cast<const char*>(::LockResource(loaded)), ::SizeofResource(module, found)};
}

TEST(ProgramResourcesTest, ManifestAndVersionAreBuiltIn) {
  HMODULE exe = ::LoadLibraryExW(toWide(KELLOMA_SERVER_BIN).c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(exe, nullptr) << KELLOMA_SERVER_BIN;

  std::string_view manifest = resourceBytes(exe, RT_MANIFEST, MAKEINTRESOURCEW(1));
  for (std::string_view part :
       {"<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true<",
        "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"", ">PerMonitorV2",
        "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"}) {
    EXPECT_NE(manifest.find(part), std::string_view::npos) << part << "\n" << manifest;
  }

  // VS_VERSIONINFO: three WORDs and the key L"VS_VERSION_INFO", then the fixed part on a 32-bit
  // boundary.
  std::string_view version = resourceBytes(exe, RT_VERSION, MAKEINTRESOURCEW(VS_VERSION_INFO));
  constexpr size_t kFixedAt = 40;
  ASSERT_GE(version.size(), kFixedAt + sizeof(VS_FIXEDFILEINFO));
  VS_FIXEDFILEINFO fixed;
  std::memcpy(&fixed, version.data() + kFixedAt, sizeof fixed);
  EXPECT_EQ(fixed.dwSignature, 0xFEEF04BDu);
  unsigned major = 0, minor = 0, patch = 0;
  ASSERT_EQ(std::sscanf(KELLOMA_VERSION, "%u.%u.%u", &major, &minor, &patch), 3);
  EXPECT_EQ(fixed.dwFileVersionMS, major << 16 | minor);
  EXPECT_EQ(fixed.dwFileVersionLS, patch << 16);
  EXPECT_EQ(fixed.dwFileType, static_cast<DWORD>(VFT_APP));
  std::wstring_view texts(reinterpret_cast<const wchar_t*>(version.data()),
                          version.size() / sizeof(wchar_t));
  for (const std::wstring& text : {std::wstring(L"ProductName"), std::wstring(L"Kelloma Server"),
                                   std::wstring(L"ProductVersion"), toWide(KELLOMA_VERSION)}) {
    EXPECT_NE(texts.find(text), std::wstring_view::npos) << fromWide(text);
  }
  EXPECT_FALSE(resourceBytes(exe, RT_GROUP_ICON, MAKEINTRESOURCEW(1)).empty()) << "no icon";
  ::FreeLibrary(exe);
}

}  // namespace
}  // namespace kelloma
