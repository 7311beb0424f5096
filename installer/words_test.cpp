/*
 * Checks which words, name and text direction the installer picks for a language. Each table row
 * pairs a language ID with the translations a product names and the words expected back. The rows
 * hang together through the low 10 bits of the ID, because a regional variant may borrow a product
 * name given for a sibling region. The last test covers the step before that, turning locale
 * variables into such an ID.
 */
#include "installer/words.h"

#include <gtest/gtest.h>

namespace tarvio::installer {
namespace {

// Each name ends in its ID in decimal, so 0x0804 becomes "Tarvio-2052" and a test can tell which
// entry was chosen.
Manifest Named(std::vector<uint16_t> languages) {
  Manifest manifest;
  manifest.Name = "Tarvio";
  for (auto language : languages) manifest.Names.push_back({language, "Tarvio-" + std::to_string(language)});
  return manifest;
}

// The first two rows name only English, so Chinese and Japanese users get English words. 0x1004
// and 0x0804 share the primary language 0x04, so one name serves both, yet 0x0C04 still gets
// traditional characters. The 0x0436 row is named by the product and still shows English.
TEST(WordsTest, ChoiceTable) {
  struct Case {
    uint16_t language;
    std::vector<uint16_t> names;
    std::string install, desktop, cancel;
    uint32_t layout;
  } cases[] = {
      {0x0804, {1033}, "Install", "Create a desktop shortcut", "Cancel", 0},
      {0x0411, {1033}, "Install", "Create a desktop shortcut", "Cancel", 0},
      {0x1004, {0x0804}, "安装", "创建桌面快捷方式", "取消", 0},
      {0x0C04, {0x0804}, "安裝", "建立桌面捷徑", "取消", 0},
      {0x0416, {0x0816}, "Instalar", "Criar atalho na área de trabalho", "Cancelar", 0},
      {0x040D, {0x040D}, "התקנה", "Create a desktop shortcut", "ביטול", kRtlLayout},
      {0x0401, {0x0401}, "تثبيت", "Create a desktop shortcut", "إلغاء", kRtlLayout},
      {0x0429, {0x0429}, "نصب", "Create a desktop shortcut", "لغو", kRtlLayout},
      {0x1C1A, {0x041A}, "Instaliraj", "Create a desktop shortcut", "Odustani", 0},
      {0x0C1A, {0x0C1A}, "Инсталирај", "Create a desktop shortcut", "Откажи", 0},
      {0x0407, {0x0407}, "Installieren", "Desktopverknüpfung erstellen", "Abbrechen", 0},
      {0x0436, {0x0436}, "Install", "Create a desktop shortcut", "Cancel", 0},
  };
  for (const auto& c : cases) {
    auto words = installerWords(c.language, Named(c.names));
    EXPECT_EQ(words.Install, c.install) << c.language;
    EXPECT_EQ(words.Desktop, c.desktop) << c.language;
    EXPECT_EQ(words.Cancel, c.cancel) << c.language;
    EXPECT_EQ(layoutFlag(words), c.layout) << c.language;
  }
  auto japanese = installerWords(0x0411, Named({0x0411}));
  EXPECT_EQ(japanese.Running, "%s は実行中です。終了して続行しますか？");
  EXPECT_EQ(japanese.Close, "閉じる");
  EXPECT_EQ(installerWords(0x0409, Named({1033})).Browse, "Choose folder…");
}

TEST(WordsTest, DisplayNameAndRunningText) {
  Manifest manifest = Named({0x0804, 0x0409});
  EXPECT_EQ(displayName(0x0804, manifest), "Tarvio-2052");
  EXPECT_EQ(displayName(0x1004, manifest), "Tarvio-2052");
  // Neither entry has primary language 0x11, so the plain Name is used.
  EXPECT_EQ(displayName(0x0411, manifest), "Tarvio");
  Words words = englishWords();
  // The name carries its own "%s" and "%d", which must come out unchanged: the inserted text is
  // neither scanned again nor used as a format.
  EXPECT_EQ(runningText(words, "100%s %d"), "100%s %d is running. Close it and continue?");
}

// LC_ALL wins over LC_MESSAGES, which wins over LANG. The "@latin" suffix counts too, since it
// selects the script.
TEST(WordsTest, UserLanguageFromTheLocale) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    uint16_t want;
  } cases[] = {
      {{{"LANG", "zh_CN.UTF-8"}}, 0x0804}, {{{"LANG", "zh_TW.UTF-8"}}, 0x0404},
      {{{"LANG", "pt_BR"}}, 0x0416},       {{{"LANG", "C"}}, 0x0409},
      {{}, 0x0409},                          {{{"LANG", "de_DE.UTF-8"}}, 0x0407},
      {{{"LC_ALL", "ja_JP.UTF-8"}, {"LC_MESSAGES", "fr_FR"}, {"LANG", "de_DE"}}, 0x0411},
      {{{"LC_MESSAGES", "fr_FR"}, {"LANG", "de_DE"}}, 0x040C},
      {{{"LANG", "sr_RS@latin"}}, 0x241A},
  };
  for (const auto& c : cases) EXPECT_EQ(userLanguage(base::MapEnv(c.env)), c.want);
}

}  // namespace
}  // namespace tarvio::installer
