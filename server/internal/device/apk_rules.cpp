/*
 * Decides from an archive's member names what kind of install package it is, which APKs inside can
 * be installed, and which of them suit a given phone. installParts recognises the format and
 * labels each APK with a module, a role and a token; chooseParts then filters those labels by the
 * phone's CPU types, density and languages. The three parsers near the end turn the phone's
 * property text into values spelled the way the tokens are, and the match depends on that. The
 * remaining functions word the result or a failure for the user. Nothing here runs adb or opens
 * the archive: the manifest comes through a callback.
 */
#include "server/internal/device/apk_rules.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "server/internal/base/json.h"
#include "server/internal/base/utf8.h"

namespace tarvio::device {

using base::ErrorKind;
using base::Fail;
using base::Result;

namespace {

// Density names and their dpi. A name that is not listed here does not get the role "density" and
// is not compared with the phone.
const std::map<std::string, int> kDensities = {{"ldpi", 120},  {"mdpi", 160},   {"tvdpi", 213},  {"hdpi", 240},
                                               {"xhdpi", 320}, {"xxhdpi", 480}, {"xxxhdpi", 640}};
// Spelled with underscores, as in split names; parseABIs brings the phone's "arm64-v8a" to the
// same form.
const std::set<std::string> kABIs = {"arm64_v8a", "armeabi_v7a", "armeabi", "x86", "x86_64", "mips", "mips64", "riscv64"};
// First pieces that are not languages. Without this, "tcf_astc" would pass apkRole's test of two
// or three letters.
const std::set<std::string> kNeverLanguage = {"tcf", "tier", "countryset", "device"};

std::unexpected<base::Error> Refuse(std::string message) { return Fail(ErrorKind::kInvalidInput, std::move(message)); }

std::string Lower(std::string s) {
  // The cast matters for non-ASCII names: tolower is undefined for negative char values.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool EndsWithApk(const std::string& name) { return Lower(name).ends_with(".apk"); }

// Without the numbered-copy suffix "_<digits>".
std::string Stripped(const std::string& q) {
  // "xxhdpi_2" becomes "xxhdpi", but "x86_64" also becomes "x86". Where the exact name matters,
  // callers must therefore try the full text before the stripped one.
  static const RE2 copy("_\\d+$");
  std::string out = q;
  RE2::Replace(&out, copy, "");
  return out;
}

bool HasCopySuffix(const std::string& q) { return Stripped(q) != q; }

std::string FirstPiece(const std::string& q) { return q.substr(0, q.find('_')); }

bool KnownConfig(const std::string& q) { return kABIs.contains(q) || kDensities.contains(q); }

// "dir/base-arm64_v8a.apk" -> "dir/base-arm64_v8a": the extension of the last element goes.
std::string WithoutExtension(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot in a folder name does not count: "v1.2/base" is returned whole.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
  return path.substr(0, dot);
}

// Splits at the first dash: "base-arm64_v8a" gives "base" and "arm64_v8a", and "base" alone gives
// an empty qualifier.
std::pair<std::string, std::string> ModuleAndQualifier(const std::string& stem) {
  size_t dash = stem.find('-');
  if (dash == std::string::npos) return {stem, ""};
  return {stem.substr(0, dash), stem.substr(dash + 1)};
}

// For names that carry no module, so the part is filed under "base" and chosen together with the
// base APK.
apkPart Config(const std::string& member, const std::string& qualifier) {
  return {member, "base", apkRole(qualifier), configToken(qualifier)};
}

apkPart Master(const std::string& member, const std::string& module) { return {member, module, "master", ""}; }

std::vector<apkPart> apksParts(const std::vector<std::string>& names) {
  std::vector<apkPart> out;
  for (const auto& name : names) {
    if (!name.starts_with("splits/") || !EndsWithApk(name)) continue;
    auto [module, qualifier] = ModuleAndQualifier(WithoutExtension(name.substr(7)));
    // apkRole would call an empty qualifier "unknown" and chooseParts would then drop the part, so
    // it is made a master here.
    if (qualifier.empty()) {
      out.push_back(Master(name, module));
    } else {
      out.push_back({name, module, apkRole(qualifier), configToken(qualifier)});
    }
  }
  return out;
}

bool TopLevel(const std::string& name) { return name.find('/') == std::string::npos; }

Result<std::vector<apkPart>> xapkParts(const std::vector<std::string>& names, const std::set<std::string>& members,
                                       const std::function<Result<std::string>()>& read_manifest) {
  static const char* kUnreadable = "这个 .xapk 的 manifest.json 读不出来，文件可能损坏";
  auto text = read_manifest();
  if (!text) return Refuse(kUnreadable);
  auto manifest = base::ParseJson(*text);
  if (!manifest || !manifest->is_object()) return Refuse(kUnreadable);
  // A null, {} or [] passes as "no data files"; whatever else stands here is refused, because the
  // data files would not be installed.
  if (auto e = manifest->find("expansions"); e != manifest->end() && !e->is_null()) {
    if (!((e->is_object() || e->is_array()) && e->empty())) {
      return Refuse("这个 .xapk 带游戏数据文件（obb），暂不支持。只支持不带数据文件的 .xapk");
    }
  }
  std::vector<apkPart> out;
  auto splits = manifest->value("split_apks", base::Json());
  if (splits.is_array() && !splits.empty()) {
    for (const auto& entry : splits) {
      // A malformed entry or a file that is not a string becomes "", which the membership check
      // below then reports as a missing file.
      std::string file = entry.is_object() && entry.value("file", base::Json()).is_string() ? entry["file"] : "";
      std::string id = entry.is_object() && entry.value("id", base::Json()).is_string() ? entry["id"] : "";
      if (!members.contains(file)) return Refuse(fmt::format("这个 .xapk 缺文件：{}，文件可能损坏", file));
      // "config.arm64_v8a" is a split for "arm64_v8a". Other ids name a module and are installed
      // as its master, with an empty id standing for the base.
      if (id.starts_with("config.")) {
        out.push_back(Config(file, id.substr(7)));
      } else {
        out.push_back(Master(file, id.empty() ? "base" : id));
      }
    }
    return out;
  }
  std::vector<std::string> top;
  for (const auto& name : names) {
    if (TopLevel(name) && EndsWithApk(name)) top.push_back(name);
  }
  // Without a split list, a single APK at the top level is unambiguous; with none or several there
  // is no telling what to install.
  if (top.size() == 1) return std::vector<apkPart>{Master(top[0], "base")};
  return Refuse("这个 .xapk 里没有列出要安装的 APK（manifest.json 里没有 split_apks）");
}

std::vector<apkPart> apkmParts(const std::vector<std::string>& names) {
  std::vector<apkPart> out;
  for (const auto& name : names) {
    if (!TopLevel(name) || !EndsWithApk(name)) continue;
    // 17 is the length of "split_config." plus ".apk", so the qualifier cannot be empty:
    // "split_config.en.apk" has 19 characters and yields "en".
    if (name.starts_with("split_config.") && name.ends_with(".apk") && name.size() > 17) {
      out.push_back(Config(name, name.substr(13, name.size() - 17)));
    } else {
      // Other APKs each become the master of a module named after the file. The extension check
      // above ignores case but this one does not, so "x.APK" keeps its extension in the module
      // name.
      out.push_back(Master(name, name.ends_with(".apk") ? name.substr(0, name.size() - 4) : name));
    }
  }
  return out;
}

std::vector<apkPart> looseParts(const std::vector<std::string>& names) {
  std::vector<apkPart> out;
  bool master = false;
  for (const auto& name : names) {
    if (name.ends_with("/") || !EndsWithApk(name)) continue;
    std::string stem = WithoutExtension(name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1));
    apkPart part;
    if (stem.starts_with("split_config.")) {
      part = Config(name, stem.substr(13));
    } else if (stem.starts_with("config.")) {
      part = Config(name, stem.substr(7));
    } else {
      auto [module, qualifier] = ModuleAndQualifier(stem);
      std::string role = apkRole(qualifier);
      // Loose files have arbitrary names, so the language rule is narrower than apkRole's:
      // "app-pro" would be a language there but is a master here. "app-release" is a master too.
      if (role != "master" && role != "abi" && role != "density") {
        role = !qualifier.empty() && FirstPiece(qualifier).size() == 2 ? "lang" : "master";
      }
      part = {name, module, role, configToken(qualifier)};
    }
    master = master || part.role == "master";
    out.push_back(std::move(part));
  }
  // Config splits cannot be installed without a master, so the empty list makes installParts treat
  // the archive as unrecognised.
  if (!master) return {};
  return out;
}

std::string Listing(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out;
  // Shows at most 12 names; one longer than 60 bytes is cut to 57 and an ellipsis, which keeps the
  // error message short.
  for (size_t i = 0; i < names.size() && i < 12; ++i) {
    std::string name = names[i].size() > 60 ? names[i].substr(0, 57) + "…" : names[i];
    if (!out.empty()) out += "、";
    out += name;
  }
  return out;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += "、";
    out += item;
  }
  return out;
}

}  // namespace

std::string apkRole(const std::string& qualifier) {
  std::string q = Lower(qualifier);
  // Takes "master" and numbered copies such as "master_2", but not a longer word that merely
  // begins this way.
  if (q.starts_with("master") && (q == "master" || HasCopySuffix(q))) return "master";
  std::string stripped = Stripped(q);
  if (kABIs.contains(q) || kABIs.contains(stripped)) return "abi";
  if (kDensities.contains(stripped)) return "density";
  std::string first = FirstPiece(q);
  bool letters = std::all_of(first.begin(), first.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  // all_of is true for an empty piece, so the length test is what rejects an empty qualifier.
  // "pt_br" is judged by "pt".
  if ((first.size() == 2 || first.size() == 3) && letters && !kNeverLanguage.contains(first)) return "lang";
  return "unknown";
}

std::string configToken(const std::string& qualifier) {
  std::string q = Lower(qualifier);
  // The full text goes first, because stripping "x86_64" would yield "x86" and select the wrong
  // CPU type.
  if (KnownConfig(q)) return q;
  std::string stripped = Stripped(q);
  if (KnownConfig(stripped)) return stripped;
  // Languages keep their full text, so "en_2" stays as it is; chooseParts compares just its first
  // piece.
  return q;
}

Result<PackageContents> installParts(const std::vector<std::string>& stored,
                                     const std::function<Result<std::string>()>& read_manifest) {
  std::vector<std::string> names = stored;
  // Sorting makes the order of the parts independent of the order in the archive.
  std::sort(names.begin(), names.end());
  std::set<std::string> members(names.begin(), names.end());
  auto any_prefix = [&](std::string_view prefix) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(prefix); });
  };
  // The order of these checks decides the format. A manifest at the top level means the file is
  // itself an APK, so the list of inner parts is empty.
  if (members.contains("AndroidManifest.xml")) return PackageContents{"apk", {}};
  if (members.contains("BundleConfig.pb") || any_prefix("base/")) {
    return Refuse("这是 .aab（应用商店用的上传格式），不能直接装到手机上；支持 .apk、.apks、.xapk、.apkm");
  }
  const std::vector<apkPart> universal{Master("universal.apk", "base")};
  if (members.contains("toc.pb") || any_prefix("splits/")) {
    // Splits are preferred to universal.apk, which is used only when there are no APKs under
    // splits/.
    auto parts = apksParts(names);
    if (!parts.empty()) return PackageContents{"apks", parts};
    if (members.contains("universal.apk")) return PackageContents{"apks", universal};
    return Refuse("这个 .apks 里没有 splits/ 里的 APK：可能只有给旧手机用的完整包，暂不支持");
  }
  if (members.contains("manifest.json")) {
    auto parts = xapkParts(names, members, read_manifest);
    if (!parts) return Fail(parts.error());
    return PackageContents{"xapk", *parts};
  }
  if (members.contains("info.json") && members.contains("base.apk")) return PackageContents{"apkm", apkmParts(names)};
  if (members.contains("universal.apk")) return PackageContents{"apks", universal};
  // Must stay last: it accepts archives by their .apk names alone and would claim formats that
  // have a marker of their own.
  if (auto parts = looseParts(names); !parts.empty()) return PackageContents{"apks", parts};
  return Refuse(fmt::format(
      "认不出这是什么安装包：里面没有 AndroidManifest.xml，也没有 .apks / .xapk / .apkm 标记或可安装的 .apk。压缩包里有：{}",
      Listing(names)));
}

Result<std::vector<apkPart>> chooseParts(const std::vector<apkPart>& parts, const apkProfile& phone) {
  std::vector<std::string> modules;
  for (const auto& p : parts) {
    // Modules keep the order of their first appearance, and the parts are returned module by
    // module in that order.
    if (std::find(modules.begin(), modules.end(), p.module) == modules.end()) modules.push_back(p.module);
  }
  std::vector<apkPart> out;
  for (const auto& module : modules) {
    std::vector<const apkPart*> mine;
    for (const auto& p : parts) {
      if (p.module == module) mine.push_back(&p);
    }
    // Copies this module's parts of one role that pass the test. Role "unknown" is not asked for
    // below, so such parts are left out.
    auto append = [&](const std::string& role, const std::function<bool(const apkPart&)>& keep) {
      for (const apkPart* p : mine) {
        if (p->role == role && keep(*p)) out.push_back(*p);
      }
    };
    append("master", [](const apkPart&) { return true; });
    std::set<std::string> abi_tokens;
    for (const apkPart* p : mine) {
      if (p->role == "abi") abi_tokens.insert(p->token);
    }
    if (!abi_tokens.empty()) {
      // The phone's list is in order of preference and the first match wins: with arm64_v8a,
      // armeabi_v7a on the phone and only armeabi_v7a and x86 in the package, armeabi_v7a is
      // taken.
      auto chosen = std::find_if(phone.abis.begin(), phone.abis.end(),
                                 [&](const std::string& abi) { return abi_tokens.contains(abi); });
      // Refuses the whole package even if other modules fit. A module without CPU splits does not
      // get here.
      if (chosen == phone.abis.end()) {
        return Refuse(fmt::format("这个包里没有适合这台手机 CPU 的版本：手机是 {}，包里只有 {}",
                                  phone.abis.empty() ? "未知" : Joined(phone.abis),
                                  Joined(std::vector<std::string>(abi_tokens.begin(), abi_tokens.end()))));
      }
      append("abi", [&](const apkPart& p) { return p.token == *chosen; });
    }
    std::string best;
    int best_dpi = 0;
    for (const apkPart* p : mine) {
      if (p->role != "density" || !kDensities.contains(p->token)) continue;
      int dpi = kDensities.at(p->token);
      int distance = std::abs(dpi - phone.density), best_distance = std::abs(best_dpi - phone.density);
      // Takes the nearest density and, on a tie, the higher: at 400 dpi both 320 and 480 are 80
      // away, so 480 wins. The empty test is needed because best_dpi starts at 0: at 100 dpi a
      // lone 240 is 140 away, farther than 0 is, and would not be picked.
      if (best.empty() || distance < best_distance || (distance == best_distance && dpi > best_dpi)) {
        best = p->token;
        best_dpi = dpi;
      }
    }
    // Compares tokens, so numbered copies of the chosen density come along.
    if (!best.empty()) append("density", [&](const apkPart& p) { return p.token == best; });
    // With "pt" on the phone, both "pt" and "pt_br" are taken. A missing language is not an error.
    append("lang", [&](const apkPart& p) { return phone.languages.contains(FirstPiece(p.token)); });
  }
  if (std::none_of(out.begin(), out.end(), [](const apkPart& p) { return p.role == "master"; })) {
    return Refuse("这个包里没有基础包（base / master），装不了");
  }
  return out;
}

std::string explainInstallFailure(const std::string& adb_text) {
  static const std::pair<const char*, const char*> kCodes[] = {
      {"INSTALL_FAILED_VERSION_DOWNGRADE",
       "手机上已经装了更新的版本。要装旧版本，勾选“允许降级”再试（普通应用在大多数手机上仍会被系统拒绝，需要先卸载新版本）"},
      {"INSTALL_FAILED_USER_RESTRICTED",
       "手机拒绝了安装，或者没有人在手机上确认。小米手机会在屏幕上弹出“继续安装”，要在 5 分钟内点；也可以在开发者选项里打开“USB "
       "安装”"},
      {"INSTALL_FAILED_INSUFFICIENT_STORAGE", "手机存储空间不够"},
      {"INSTALL_FAILED_UPDATE_INCOMPATIBLE",
       "手机上已经有这个应用，但签名和这个安装包不一样，没法覆盖安装。先在手机上卸载旧的（会清掉它的数据）再装"},
      {"INSTALL_FAILED_OLDER_SDK", "这个安装包要求的 Android 版本比这台手机高"},
      {"INSTALL_FAILED_NO_MATCHING_ABIS", "这个安装包没有适合这台手机 CPU 的版本"},
      {"INSTALL_FAILED_ALREADY_EXISTS", "手机上已经装了这个应用"},
      {"INSTALL_FAILED_INVALID_APK", "安装包无效或已损坏"},
      {"INSTALL_FAILED_TEST_ONLY", "这是测试用的安装包，系统不允许直接安装"},
      {"INSTALL_FAILED_VERIFICATION_FAILURE", "手机的安全检查没有放行这个安装包"},
      {"INSTALL_FAILED_MISSING_SPLIT", "拆分包缺了手机需要的部分：这个包可能不完整，或者不是为这台手机生成的"},
  };
  std::string text(base::TrimSpace(adb_text));
  // The first code found anywhere in adb's text decides, so the table's order matters if the text
  // holds several.
  for (const auto& [code, words] : kCodes) {
    if (text.find(code) != std::string::npos) return words;
  }
  if (text.find("INSTALL_PARSE_FAILED") != std::string::npos) return "手机读不懂这个安装包：文件可能损坏，或不是给 Android 用的";
  if (text.empty()) return "adb 没有说明原因";
  // Keeps the last 300 bytes. The cut can fall inside a multi-byte character, which ToValidUTF8
  // then repairs.
  return text.size() > 300 ? base::ToValidUTF8(text.substr(text.size() - 300)) : text;
}

std::string installSummary(const std::string& kind, const std::vector<apkPart>& installed) {
  if (kind == "apk") return "普通 APK";
  // A package of another kind that came down to one file is described as a complete one.
  if (installed.size() == 1) return "完整包（单个 APK）";
  std::vector<std::string> labels;
  for (const auto& p : installed) {
    if (p.role == "master") {
      labels.push_back(p.module == "base" ? "基础包" : p.module);
    } else {
      labels.push_back(p.token);
    }
  }
  return fmt::format("拆分包，装了 {} 个文件：{}", installed.size(), Joined(labels));
}

std::vector<std::string> parseABIs(const std::string& abilist) {
  std::vector<std::string> out;
  size_t start = 0;
  // With <=, an empty text or a trailing comma gives one last empty piece, which is dropped; start
  // then passes the end and the loop stops. The order is kept, since chooseParts reads it as
  // preference.
  while (start <= abilist.size()) {
    size_t comma = abilist.find(',', start);
    if (comma == std::string::npos) comma = abilist.size();
    std::string piece(base::TrimSpace(std::string_view(abilist).substr(start, comma - start)));
    std::replace(piece.begin(), piece.end(), '-', '_');
    if (!piece.empty()) out.push_back(piece);
    start = comma + 1;
  }
  return out;
}

int parseDensity(const std::string& wm_density) {
  static const RE2 number(R"(^(\d+))");
  // The outer loop runs over labels, so an override wins wherever its line stands: physical 420
  // and override 480 give 480. An unusable override falls back to the physical value.
  for (const char* label : {"Override density:", "Physical density:"}) {
    size_t start = 0;
    while (start < wm_density.size()) {
      size_t end = wm_density.find('\n', start);
      if (end == std::string::npos) end = wm_density.size();
      std::string_view line = base::TrimSpace(std::string_view(wm_density).substr(start, end - start));
      start = end + 1;
      if (!line.starts_with(label)) continue;
      std::string rest(base::TrimSpace(line.substr(std::string_view(label).size())));
      int64_t dpi = 0;
      // A number too large for int64_t makes the match fail, and the upper bound keeps the cast to
      // int in range.
      if (RE2::PartialMatch(rest, number, &dpi) && dpi > 0 && dpi < 100000) return static_cast<int>(dpi);
    }
  }
  // Used when neither label has a usable number; it equals xxhdpi in the table above.
  return 480;
}

// Adds to the set without clearing it, so several properties can be collected in turn.
// "zh-Hans-CN" adds "zh" and "pt_BR" adds "pt"; blank text adds nothing.
void addLanguages(const std::string& locale_prop, std::set<std::string>& out) {
  std::string_view text = base::TrimSpace(locale_prop);
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::string word(text.substr(start, i - start));
    std::replace(word.begin(), word.end(), '_', '-');
    std::string lang = Lower(word.substr(0, word.find('-')));
    if (!lang.empty()) out.insert(lang);
  }
}

}  // namespace tarvio::device
