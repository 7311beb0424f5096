#pragma once
// The words the installer shows, per Windows language ID (LANGID; its low
// 10 bits are the primary language), and the rules that pick them: a
// product that names no translation of itself shows English.

#include <cstdint>
#include <string>
#include <string_view>

#include "installer/manifest.h"
#include "server/internal/base/env.h"

namespace tarvio::installer {

struct Words {
  std::string Install, Uninstall, Browse, Desktop, Open, Running, Done, Working;
  bool operator==(const Words&) const = default;
};

struct DialogWords : Words {
  std::string Cancel, Close;
};

inline constexpr uint32_t kRtlLayout = 0x2000;

uint16_t primaryLanguage(uint16_t language);
const Words& englishWords();

Words catalogWords(uint16_t language, const Manifest& manifest);
DialogWords installerWords(uint16_t language, const Manifest& manifest);
// kRtlLayout when Install begins with a right-to-left letter (U+0590..U+08FF).
uint32_t layoutFlag(const Words& words);

// The Names entry for exactly the language, else for its primary language,
// else Name.
std::string displayName(uint16_t language, const Manifest& manifest);

// Running with its "%s" replaced by the name, as text.
std::string runningText(const Words& words, std::string_view name);

// The user's interface language from LC_ALL, LC_MESSAGES or LANG ("C" and
// unknown languages give 0x0409).
uint16_t userLanguage(const base::EnvLookup& env);

}  // namespace tarvio::installer
