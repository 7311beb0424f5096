/*
 * Creates and removes desktop entries for an installed program and has that program register or
 * unregister its notifications. shortcuts works out the target and link paths, passes each link to
 * shortcut, then runs the target once under a deadline. shortcut writes what linkText builds, and
 * before deleting it reads the file back through linkTarget. execProgram undoes execValue, and
 * removal depends on that: a target that did not survive the round trip would no longer be
 * recognised.
 */
#include "installer/shell.h"

#include <filesystem>

#include "installer/folders.h"
#include "server/internal/base/files.h"
#include "server/internal/base/process.h"
#include "server/internal/base/text.h"

namespace tarvio::installer {
namespace {

// The escapes of a desktop entry's string values.
std::string escapeValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  // Readers ignore space after the equals sign, so a leading one must be escaped; once it is
  // visible, the spaces behind it are kept.
  if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
  return out;
}

std::string unescapeValue(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A lone backslash at the end is kept as it is, and an unknown escape below yields its bare
    // character.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (char c = text[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      default: out += c;
    }
  }
  return out;
}

std::string notificationFlag(bool remove, const std::string& start_link) {
  return remove ? "--velk-unregister-toast" : "--velk-register-toast=" + start_link;
}

}  // namespace

base::Status withCOM(const std::function<base::Status()>& fn) { return fn(); }

// Two layers of escaping, applied in this order: first the quoting of Exec arguments, then the
// string escapes of any value. For /o/$HOME the first gives "/o/\$HOME" and the second doubles the
// backslash, giving "/o/\\$HOME".
std::string execValue(std::string_view program) {
  std::string arg = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
    arg += c == '%' ? std::string("%%") : std::string(1, c);
  }
  arg += '"';
  return escapeValue(arg);
}

// Undoes the layers in reverse: string escapes, then quotes, then doubled percent signs. Arguments
// after the program are ignored, so /usr/bin/app %U gives /usr/bin/app.
std::optional<std::string> execProgram(std::string_view exec) {
  std::string line = unescapeValue(exec);
  std::string program;
  size_t i = 0;
  if (!line.empty() && line[0] == '"') {
    for (i = 1; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      program += line[i];
    }
    if (i == line.size()) return std::nullopt;  // unterminated
  } else {
    program = line.substr(0, line.find(' '));
  }
  std::string out;
  for (size_t j = 0; j < program.size(); ++j) {
    out += program[j];
    if (program[j] == '%' && j + 1 < program.size() && program[j + 1] == '%') ++j;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string linkText(std::string_view name, std::string_view target) {
  std::string folder = std::filesystem::path(target).parent_path().string();
  return "[Desktop Entry]\nType=Application\nName=" + escapeValue(name) + "\nExec=" + execValue(target) +
         "\nPath=" + escapeValue(folder) + "\nIcon=" + escapeValue(target) + "\nTerminal=false\n";
}

// Takes the first Exec line of the [Desktop Entry] group; other groups, such as actions, can have
// an Exec of their own.
std::string linkTarget(std::string_view text) {
  bool in_entry = false;
  for (const auto& line : base::SplitLines(text)) {
    if (line.starts_with("[")) {
      in_entry = line == "[Desktop Entry]";
    } else if (in_entry && line.starts_with("Exec=")) {
      return execProgram(std::string_view(line).substr(5)).value_or("");
    }
  }
  return "";
}

base::Status shortcut(const std::string& link, const std::string& target, bool remove, PathStyle style) {
  std::filesystem::path path(link);
  std::error_code ec;
  if (!remove) {
    if (auto made = base::MakeDirs(path.parent_path(), 0755); !made) return made;
    base::AtomicWriteOptions options;
    options.mode = 0755;
    return base::WriteFileAtomic(path, linkText(path.stem().string(), target), options);
  }
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return base::Ok();
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  if (!sameDirectory(linkTarget(*text), target, style)) return base::Ok();  // another program's link
  // remove returns false without an error when the file has meanwhile vanished, and that counts as
  // done.
  if (!std::filesystem::remove(path, ec) && ec) {
    return base::Fail(base::ErrorKind::kOther, "remove " + link + ": " + ec.message());
  }
  return base::Ok();
}

// On removal this must run while the program still exists, or the unregister run has nothing to
// start.
base::Status shortcuts(const std::string& dir, bool desktop, bool remove, const Manifest& manifest,
                       const ShellSetting& setting) {
  std::string target = joinPath(dir, manifest.Exe, setting.style);
  std::string link_name = manifest.Name + std::string(kLinkSuffix);
  auto start_menu = startMenuFolder(setting.env);
  if (!start_menu) return base::Fail(start_menu.error());
  std::string start_link = joinPath(*start_menu, link_name, setting.style);
  if (auto made = shortcut(start_link, target, remove, setting.style); !made) return made;
  // Removal looks for the desktop link even when desktop is false, since an earlier install may
  // have made one.
  if (desktop || remove) {
    auto desktop_dir = desktopFolder(setting.env);
    if (!desktop_dir) return base::Fail(desktop_dir.error());
    if (auto made = shortcut(joinPath(*desktop_dir, link_name, setting.style), target, remove, setting.style);
        !made) {
      return made;
    }
  }
  // The app registers itself; whatever becomes of that run, the links stand.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), setting.notification_deadline);
  base::RunOptions options;
  options.wait_delay = std::chrono::milliseconds(500);
  (void)base::RunProcess(ctx,
                         base::Command{.argv = {target, notificationFlag(remove, start_link)},
                                       .dir = parentPath(target, setting.style)},
                         options);
  return base::Ok();
}

}  // namespace tarvio::installer
