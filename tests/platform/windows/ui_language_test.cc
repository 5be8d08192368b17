/*
 * Runs language ids through languageIsChinese: ids with low ten bits equal to 0x04 must pass
 * whatever the region, and 0x0000 and the near miss 0x0005 must not.
 */
#include "platform/windows/ui_language.h"

#include <utility>

#include <gtest/gtest.h>

namespace kelloma {
namespace {

TEST(UILanguage, ChineseForAnyChineseLanguage) {
  const std::pair<uint16_t, bool> cases[] = {
      {0x0804, true},  {0x0404, true},  {0x0C04, true},  {0x1004, true}, {0x0411, false},
      {0x0409, false}, {0x0809, false}, {0x0000, false}, {0x7C04, true}, {0x0005, false},
  };
  for (auto [lang, chinese] : cases) EXPECT_EQ(languageIsChinese(lang), chinese) << lang;
}

}  // namespace
}  // namespace kelloma
