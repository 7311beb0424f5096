/*
 * Turns the installer's arguments into options, stopping at the first one it can't accept.
 * Switches are handled left to right, so a repeated one overrides the earlier value, and "/D="
 * ends the parse because the rest of the line is the folder. For that folder the raw command line,
 * when it has the switch, takes precedence over the split arguments, which no longer show the
 * original spacing and quotes.
 */
#include "installer/options.h"

#include "installer/pathnames.h"
#include "server/internal/base/text.h"
#include "server/internal/base/utf8.h"

namespace tarvio::installer {
namespace {

bool hasPrefixAnyCase(std::string_view arg, std::string_view prefix) {
  return arg.size() >= prefix.size() && sameText(arg.substr(0, prefix.size()), prefix, PathStyle::kWindows);
}

// Decimal or "0x" hex, so "2052" and "0x804" give the same ID. The sign check comes after the
// prefix is removed and so covers "0x-1" too; 0 is refused because it stands for "not given" in
// the options.
std::optional<uint16_t> parseLanguage(std::string_view text) {
  int base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  auto value = base::ParseInt(text, base, 32);
  if (!value || *value <= 0 || *value > 0xFFFF) return std::nullopt;
  return uint16_t(*value);
}

}  // namespace

Arguments arguments(const std::vector<std::string>& args, std::string_view raw) {
  Arguments out;
  auto fail = [&](std::string message) {
    out.status = base::Fail(base::ErrorKind::kInvalidInput, std::move(message));
    // Returns a copy with the options set so far, so a caller can still honour an earlier "/S"
    // when reporting the error.
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (sameText(arg, "/S", PathStyle::kWindows)) {
      out.options.silent = true;
    } else if (sameText(arg, "/RELAUNCH", PathStyle::kWindows)) {
      out.options.relaunch = true;
    } else if (hasPrefixAnyCase(arg, "/LANG=")) {
      auto language = parseLanguage(std::string_view(arg).substr(6));
      if (!language) return fail("/LANG needs a Windows UI language ID, such as 2052");
      out.options.language = *language;
    } else if (hasPrefixAnyCase(arg, "/D=")) {
      std::string folder = arg.substr(3);
      // "/D=/opt/My", "Apps", "/S" becomes "/opt/My Apps /S"; the last word is part of the folder
      // and doesn't turn on silent mode.
      for (size_t j = i + 1; j < args.size(); ++j) folder += " " + args[j];
      if (auto from_raw = rawDirectory(raw)) folder = *from_raw;
      if (folder.empty()) return fail("/D needs an installation directory");
      out.options.directory = folder;
      return out;
    } else if (arg.starts_with(kUninstallFromFlag)) {
      out.options.uninstallFrom = arg.substr(kUninstallFromFlag.size());
    } else {
      return fail("unknown installer argument " + base::Quote(arg));
    }
  }
  return out;
}

std::optional<std::string> rawDirectory(std::string_view raw) {
  for (size_t i = 0; i + 3 <= raw.size(); ++i) {
    bool starts = i == 0 || raw[i - 1] == ' ' || raw[i - 1] == '"';
    if (!starts || raw[i] != '/' || (raw[i + 1] != 'D' && raw[i + 1] != 'd') || raw[i + 2] != '=') continue;
    std::string_view rest = base::TrimSpace(raw.substr(i + 3));
    // A quote before the slash wraps the whole switch, so just its closing quote is left to drop;
    // otherwise the quotes may surround the folder alone.
    if (i > 0 && raw[i - 1] == '"') {
      if (rest.ends_with('"')) rest.remove_suffix(1);
    } else if (rest.starts_with('"')) {
      rest.remove_prefix(1);
      if (rest.ends_with('"')) rest.remove_suffix(1);
    }
    return std::string(rest);
  }
  return std::nullopt;
}

std::string rawCommandLine() { return ""; }

}  // namespace tarvio::installer
