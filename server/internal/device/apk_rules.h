#pragma once
// The package installer's rules, apart from archives and phones: what kind of
// package a list of archive members is, the role and token of a split's
// qualifier, which splits fit a phone, and adb's failures in words.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "server/internal/base/error.h"

namespace tarvio::device {

// One APK member of a container.
struct apkPart {
  std::string member;  // the archive path, exactly as stored
  std::string module;  // "base" for the base module
  std::string role;    // "master", "abi", "density", "lang" or "unknown"
  std::string token;   // normalised qualifier; empty for a plain master
  bool operator==(const apkPart&) const = default;
};

struct PackageContents {
  std::string kind;  // "apk", "apks", "xapk" or "apkm"
  std::vector<apkPart> parts;
};

// What the installer needs of a phone.
struct apkProfile {
  std::vector<std::string> abis;  // underscore form, the phone's order
  int density = 480;
  std::set<std::string> languages;
};

std::string apkRole(const std::string& qualifier);
std::string configToken(const std::string& qualifier);

// Classifies by member names alone; `read_manifest` gives manifest.json of an
// .xapk (or the error that it cannot be read).
base::Result<PackageContents> installParts(const std::vector<std::string>& names,
                                           const std::function<base::Result<std::string>()>& read_manifest);
base::Result<std::vector<apkPart>> chooseParts(const std::vector<apkPart>& parts, const apkProfile& phone);
std::string explainInstallFailure(const std::string& adb_text);
// "普通 APK", "完整包（单个 APK）" or "拆分包，装了 N 个文件：…".
std::string installSummary(const std::string& kind, const std::vector<apkPart>& installed);

// The phone's profile from its getprop and wm outputs.
std::vector<std::string> parseABIs(const std::string& abilist);
int parseDensity(const std::string& wm_density);
void addLanguages(const std::string& locale_prop, std::set<std::string>& out);

}  // namespace tarvio::device
