/*
 * Writes the uninstall entry and the file type and URL scheme classes of an installation, and
 * takes the classes out again by their records. Each declaration is written together with a copy
 * of its open command under the uninstall key; that copy later decides whether the class may be
 * deleted or now belongs to another program. registerDeclarations begins with removeDeclarations,
 * so a reinstall replaces the old commands. The functions share no state but the registry.
 * installationDirectory picks the folder that the registering functions are given.
 */
#include "installer/entries.h"

#include <filesystem>

#include "installer/folders.h"

namespace tarvio::installer {
namespace {

// Ends in a backslash so that a class name can follow directly; kOpenCommand begins with one and
// follows a class key.
const std::string kClasses = "Software\\Classes\\";
const std::string kOpenCommand = "\\shell\\open\\command";

std::string quotedText(std::string_view text) { return "\"" + std::string(text) + "\""; }

struct Commands {
  std::string file, url, icon;
};

// With dir /opt/tarvio and Exe bin/Tarvio, file becomes "/opt/tarvio/bin/Tarvio" "%1", and url is
// the same with -- before "%1". These texts are also compared later to tell who owns a class, so
// their quotes and spacing matter beyond starting the program.
Commands commandsFor(std::string_view dir, const Manifest& manifest, PathStyle style) {
  std::string exe = quotedText(joinPath(dir, manifest.Exe, style));
  return {exe + " \"%1\"", exe + " -- \"%1\"", exe + ",0"};
}

// Writes each (key, value name, text) in order; the first error ends it.
base::Status writeAll(Registry& registry,
                      std::initializer_list<std::tuple<std::string, std::string_view, std::string>> rows) {
  for (const auto& [key, name, text] : rows) {
    if (auto written = registry.writeText(key, name, text); !written) return written;
  }
  return base::Ok();
}

// Returns Ok for a foreign class without writing anything, so it gets no record and a later
// removal passes it by. Otherwise the record key's default value keeps the command and each
// extension becomes a value name beside it, the layout removeFileType reads back.
base::Status declareFileType(Registry& registry, const FileType& type, const Commands& commands,
                             const std::string& record, PathStyle style) {
  std::string key = kClasses + type.ProgID;
  auto foreign = foreignDeclaration(registry, key, commands.file, style);
  if (!foreign) return base::Fail(foreign.error());
  if (*foreign) return base::Ok();
  std::string recorded = record + "\\FileTypes\\" + type.ProgID;
  auto written = writeAll(registry, {{key, "", type.Name},
                                     {key + "\\DefaultIcon", "", commands.icon},
                                     {key + kOpenCommand, "", commands.file},
                                     {recorded, "", commands.file}});
  if (!written) return written;
  for (const auto& ext : type.Extensions) {
    // The ProgID is added as a value name under OpenWithProgids, which leaves the extension's
    // default class as it is.
    written = writeAll(registry, {{kClasses + "." + ext + "\\OpenWithProgids", type.ProgID, ""},
                                  {recorded, ext, ""}});
    if (!written) return written;
  }
  return base::Ok();
}

base::Status declareScheme(Registry& registry, const std::string& scheme, const Commands& commands,
                           const Manifest& manifest, PathStyle style) {
  std::string key = kClasses + scheme;
  auto foreign = foreignDeclaration(registry, key, commands.url, style);
  if (!foreign) return base::Fail(foreign.error());
  if (*foreign) return base::Ok();
  // Windows knows a URL scheme by the presence of the URL Protocol value, so its text can be
  // empty. The record is one value per scheme, named by the scheme and holding the command, where
  // a file type has a key of its own.
  return writeAll(registry, {{key, "", "URL:" + manifest.Name},
                             {key, "URL Protocol", ""},
                             {key + "\\DefaultIcon", "", commands.icon},
                             {key + kOpenCommand, "", commands.url},
                             {manifest.UninstallKey() + "\\URLSchemes", scheme, commands.url}});
}

// True when the class still opens with the recorded command.
bool stillOurs(Registry& registry, const std::string& class_name, const std::string& recorded, PathStyle style) {
  // A missing record and a missing open command both read as empty text and would match. Without
  // the first test, removal could delete a class that has no command at all.
  return !recorded.empty() &&
         sameText(recorded, registry.readString(kClasses + class_name + kOpenCommand, ""), style);
}

// Deletes the record last, so an error on the way leaves it for another attempt. When another
// program has taken the class over, the class and its extension entries stay and just the record
// goes.
base::Status removeFileType(Registry& registry, const std::string& prog_id, const std::string& record,
                            PathStyle style) {
  std::string recorded_key = record + "\\" + prog_id;
  if (stillOurs(registry, prog_id, registry.readString(recorded_key, ""), style)) {
    auto extensions = registry.keyNames(recorded_key, true);
    if (!extensions) return base::Fail(extensions.error());
    for (const auto& ext : *extensions) {
      // The nameless value is the key's default; it holds the command and is no extension.
      if (ext.empty()) continue;
      std::string ext_key = kClasses + "." + ext;
      if (auto deleted = registry.deleteValue(ext_key + "\\OpenWithProgids", prog_id); !deleted) return deleted;
      // Inner key first: the extension's key can become empty only once OpenWithProgids below it
      // is gone.
      registry.deleteEmptyKey(ext_key + "\\OpenWithProgids");
      registry.deleteEmptyKey(ext_key);
    }
    if (auto deleted = registry.deleteTree(kClasses + prog_id); !deleted) return deleted;
  }
  return registry.deleteTree(recorded_key);
}

}  // namespace

base::Status registerUninstall(Registry& registry, std::string_view dir, std::string_view path_dir,
                               const Manifest& manifest, PathStyle style) {
  std::string key = manifest.UninstallKey();
  std::string uninstall = quotedText(joinPath(dir, kUninstallerName, style));
  // DisplayIcon and the install location are bare paths, while the two uninstall strings are
  // command lines and need quotes for folders with spaces.
  auto written = writeAll(registry, {{key, "DisplayName", manifest.Name},
                                     {key, "DisplayVersion", manifest.Version},
                                     {key, "DisplayIcon", joinPath(dir, manifest.Exe, style)},
                                     {key, kInstallLocation, std::string(dir)},
                                     {key, "UninstallString", uninstall},
                                     {key, "QuietUninstallString", uninstall + " /S"}});
  if (!written) return written;
  if (!manifest.Publisher.empty()) {
    if (auto w = registry.writeText(key, "Publisher", manifest.Publisher); !w) return w;
  }
  // An empty path_dir has to delete an earlier value, because the uninstaller takes the recorded
  // folder off the Path.
  auto recorded = path_dir.empty() ? registry.deleteValue(key, kPathAddedDir)
                                   : registry.writeText(key, kPathAddedDir, path_dir);
  if (!recorded) return recorded;
  if (auto w = registry.writeDword(key, "NoModify", 1); !w) return w;
  return registry.writeDword(key, "NoRepair", 1);
}

// A class key without an open command reads as empty text, differs from a real command and so
// counts as foreign. A failed lookup is passed on as an error; taken for a missing key, it would
// let the caller write over the class.
base::Result<bool> foreignDeclaration(Registry& registry, std::string_view class_key, std::string_view command,
                                      PathStyle style) {
  auto exists = registry.keyExists(class_key);
  if (!exists) return base::Fail(exists.error());
  if (!*exists) return false;
  std::string current = registry.readString(std::string(class_key) + kOpenCommand, "");
  return !sameText(current, command, style);
}

base::Status registerDeclarations(Registry& registry, std::string_view dir, const Manifest& manifest,
                                  PathStyle style) {
  // Must come before the declaring. After a move from /opt/tarvio to /home/u/Tarvio the old
  // command would differ from the new one, make our own class look foreign and leave it pointing
  // at the old folder.
  if (auto removed = removeDeclarations(registry, manifest, style); !removed) return removed;
  Commands commands = commandsFor(dir, manifest, style);
  for (const auto& type : manifest.FileTypes) {
    if (auto declared = declareFileType(registry, type, commands, manifest.UninstallKey(), style); !declared) {
      return declared;
    }
  }
  for (const auto& scheme : manifest.URLSchemes) {
    if (auto declared = declareScheme(registry, scheme, commands, manifest, style); !declared) return declared;
  }
  // Nothing here caches associations, so there is no one to tell.
  return base::Ok();
}

// Goes by the records, not by the manifest's lists, so a type or scheme that a newer manifest no
// longer names is removed too. File types are recorded as subkeys and schemes as values, hence the
// different last argument to keyNames.
base::Status removeDeclarations(Registry& registry, const Manifest& manifest, PathStyle style) {
  std::string file_types = manifest.UninstallKey() + "\\FileTypes";
  auto prog_ids = registry.keyNames(file_types, false);
  if (!prog_ids) return base::Fail(prog_ids.error());
  for (const auto& prog_id : *prog_ids) {
    if (auto removed = removeFileType(registry, prog_id, file_types, style); !removed) return removed;
  }
  registry.deleteEmptyKey(file_types);

  std::string schemes_key = manifest.UninstallKey() + "\\URLSchemes";
  auto schemes = registry.keyNames(schemes_key, true);
  if (!schemes) return base::Fail(schemes.error());
  for (const auto& scheme : *schemes) {
    if (stillOurs(registry, scheme, registry.readString(schemes_key, scheme), style)) {
      if (auto deleted = registry.deleteTree(kClasses + scheme); !deleted) return deleted;
    }
    // Dropped even when the class was taken over, since the record no longer describes anything of
    // ours.
    if (auto deleted = registry.deleteValue(schemes_key, scheme); !deleted) return deleted;
  }
  registry.deleteEmptyKey(schemes_key);
  return base::Ok();
}

base::Result<std::string> installationDirectory(Registry& registry, std::string_view directory,
                                                const Manifest& manifest, const base::EnvLookup& env,
                                                PathStyle style) {
  std::string dir(directory);
  if (dir.empty()) dir = registry.readString(manifest.UninstallKey(), kInstallLocation);
  if (dir.empty()) {
    // Without a data folder the default lies below the working folder.
    auto data = localAppData(env);
    dir = joinPath(data ? *data : "", "Programs/" + manifest.Name, style);
  }
  std::error_code ec;
  auto absolute = std::filesystem::absolute(dir, ec);
  if (ec) return base::Fail(base::ErrorKind::kOther, ec.message());
  std::string cleaned = cleanPath(absolute.string(), style);
  // A root is its own parent. The comparison needs the cleaned path: /.. has another parent by its
  // text, but cleans to / and is then refused.
  if (parentPath(cleaned, style) == cleaned) {
    return base::Fail(base::ErrorKind::kInvalidInput, "cannot install into a volume root");
  }
  return cleaned;
}

}  // namespace tarvio::installer
