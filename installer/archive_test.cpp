/*
 * Runs Extract and RemoveFiles on real files below a fresh temporary folder. The fixture holds a
 * small manifest and builds ZIP payloads that match it, which a test can extend or replace to
 * provoke one particular refusal. The first test goes through the packing tool and OpenPayload,
 * while the others extract a bare ZIP. Besides the returned status, the tests look at what is left
 * on disk: modes, links, temporaries and files outside the installation.
 */
#include "installer/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "installer/pack/pack.h"
#include "server/internal/base/files.h"
#include "server/internal/base/random.h"

namespace tarvio::installer {
namespace {

namespace fs = std::filesystem;

// Each test gets its own manifest and folder, so a test may change manifest_ or leave files
// behind. The manifest includes a non-ASCII name, which exercises the UTF-8 path through
// libarchive.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("archive-" + base::HexEncode(*base::RandomBytes(6)));
    fs::create_directories(dir_);
    manifest_.ID = "com.tarvio.desktop";
    manifest_.Name = "Tarvio";
    manifest_.Exe = "Tarvio";
    manifest_.Files = {"Tarvio", "TarvioRuntime/bin/tool", "TarvioRuntime/说明.txt", "TarvioRuntime/data/a.txt"};
    manifest_.Dirs = {"TarvioRuntime", "TarvioRuntime/bin", "TarvioRuntime/data"};
  }
  void TearDown() override { fs::remove_all(dir_); }

  using Build = std::function<void(pack::ZipWriter&)>;
  // A ZIP with the manifest's files (contents "<name>\n"), changed by `edit`.
  std::string Zip(const Build& edit = nullptr, bool all = true) {
    // The counter gives each ZIP of a test its own name, so building a second one doesn't
    // overwrite the first.
    auto path = (dir_ / ("payload-" + std::to_string(zips_++) + ".zip")).string();
    auto zip = pack::ZipWriter::Create(path);
    EXPECT_TRUE(zip);
    if (all) {
      for (const auto& f : manifest_.Files) {
        int mode = f == "Tarvio" || f.ends_with("tool") ? 0755 : 0644;
        EXPECT_TRUE((*zip)->AddFile(f, f + "\n", mode));
      }
      EXPECT_TRUE((*zip)->AddFile(kUninstallerName, "uninstaller\n", 0755));
    }
    // Runs after the regular entries, so an edit adds to a complete payload unless `all` is false.
    if (edit) edit(**zip);
    EXPECT_TRUE((*zip)->Close());
    return path;
  }

  base::Status ExtractZip(const std::string& zip, const fs::path& into, const Progress& progress = nullptr) {
    int fd = ::open(zip.c_str(), O_RDONLY | O_CLOEXEC);
    // A bare ZIP has no program in front, so the section starts at 0 and covers the whole file.
    Section all{0, static_cast<int64_t>(fs::file_size(zip))};
    auto st = Extract(into.string(), fd, all, progress, manifest_);
    ::close(fd);
    return st;
  }

  // The placeholder lets a comparison of contents fail with a readable value when the file can't
  // be read.
  static std::string Read(const fs::path& p) { return base::ReadFile(p).value_or("<missing>"); }
  static std::vector<std::string> Temporaries(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      // Must match kTempMarker in archive.cpp, which isn't visible here; with another marker the
      // checks for leftovers would pass without finding anything.
      if (e.path().filename().string().find(".velk-") != std::string::npos) out.push_back(e.path().string());
    }
    return out;
  }

  fs::path dir_;
  Manifest manifest_;
  int zips_ = 0;
};

TEST_F(ArchiveTest, AnInstallerFileIsFoundCheckedAndExtractedWithWorkingModes) {
  // Through the packing tool and the footer, as the installer runs.
  auto stage = dir_ / "stage";
  for (const auto& f : manifest_.Files) {
    fs::create_directories((stage / f).parent_path());
    std::ofstream(stage / f) << f << "\n";
  }
  // Mode 0750 differs from the 0755 expected after extraction, which shows that an executable's
  // mode is normalized and not copied.
  fs::permissions(stage / "Tarvio", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  std::ofstream(dir_ / "uninstaller") << "uninstaller\n";
  // 4 bytes of ELF magic and 500 of filler make a program of 504 bytes, which is where the
  // payload's section is expected to begin.
  std::ofstream(dir_ / "program") << std::string("\x7f" "ELF", 4) << std::string(500, 'p');
  auto staged = pack::StageManifest(stage.string(), manifest_);
  ASSERT_TRUE(staged);
  // The list comes back in byte order: the Chinese name, second to last in manifest_, now follows
  // data/a.txt, because its first UTF-8 byte is greater than any ASCII letter.
  EXPECT_EQ(staged->Files, (std::vector<std::string>{"Tarvio", "TarvioRuntime/bin/tool", "TarvioRuntime/data/a.txt",
                                                     "TarvioRuntime/说明.txt"}));
  EXPECT_EQ(staged->Dirs, (std::vector<std::string>{"TarvioRuntime", "TarvioRuntime/bin", "TarvioRuntime/data"}));
  auto zip = (dir_ / "p.zip").string();
  ASSERT_TRUE(pack::WriteZip(stage.string(), (dir_ / "uninstaller").string(), zip));
  ASSERT_TRUE(pack::WriteInstaller((dir_ / "program").string(), zip, (dir_ / "installer").string()));

  auto payload = OpenPayload((dir_ / "installer").string());
  ASSERT_TRUE(payload) << payload.error().message();
  EXPECT_EQ((*payload)->section().offset, 504);
  std::vector<std::pair<int64_t, int64_t>> progress;
  auto into = dir_ / "Programs" / "Tarvio";
  auto st = Extract(into.string(), **payload, [&](int64_t done, int64_t total) { progress.emplace_back(done, total); },
                    *staged);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Read(into / "TarvioRuntime/说明.txt"), "TarvioRuntime/说明.txt\n");
  EXPECT_EQ(Read(into / kUninstallerName), "uninstaller\n");
  EXPECT_EQ(fs::status(into / "Tarvio").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(into / "TarvioRuntime/data/a.txt").permissions() & fs::perms::all,
            static_cast<fs::perms>(0644));
  // Uncompressed bytes: each file holds its name and a newline.
  int64_t total = 12;
  // Starting from the 12 bytes of the uninstaller, the files add 7, 23, 25 and 25, which makes 92.
  // size() counts bytes, so the two Chinese characters count as six.
  for (const auto& f : staged->Files) total += static_cast<int64_t>(f.size()) + 1;
  // One report for each of the four listed files and one for the uninstaller.
  ASSERT_EQ(progress.size(), 5u);
  EXPECT_EQ(progress.back(), std::make_pair(total, total));
  // Reduces to front().second == total: the first report must already carry the full total, not a
  // running one.
  EXPECT_EQ(progress.front().first, progress.front().second - (total - progress.front().first));
  EXPECT_TRUE(Temporaries(into).empty());
}

// The complete payloads with one extra entry fail at that entry, the last one read, so the missing
// folder afterwards shows that checking ends before writing begins.
TEST_F(ArchiveTest, APayloadThatIsNotExactlyTheManifestWritesNothing) {
  struct Case {
    std::string what;
    Build edit;
    bool all;
    std::string error;
  } cases[] = {
      {"folder entry", [](pack::ZipWriter& z) { ASSERT_TRUE(z.AddFolder("TarvioRuntime/extra/")); }, true,
       "unexpected installer payload \"TarvioRuntime/extra/\""},
      {"link entry", [](pack::ZipWriter& z) { ASSERT_TRUE(z.AddLink("TarvioRuntime/link", "/etc/passwd")); }, true,
       "unexpected installer payload \"TarvioRuntime/link\""},
      {"other case", [](pack::ZipWriter& z) { ASSERT_TRUE(z.AddFile("tarvio", "x")); }, true,
       "unexpected installer payload \"tarvio\""},
      {"duplicate", [](pack::ZipWriter& z) { ASSERT_TRUE(z.AddFile("Tarvio", "again")); }, true,
       "unexpected installer payload \"Tarvio\""},
      {"escape", [](pack::ZipWriter& z) { ASSERT_TRUE(z.AddFile("../evil", "x")); }, true,
       "unexpected installer payload \"../evil\""},
      {"three missing",
       [](pack::ZipWriter& z) {
         // Five names are expected, the four files and the uninstaller. Only Tarvio and the
         // uninstaller are present, which leaves three.
         ASSERT_TRUE(z.AddFile("Tarvio", "x"));
         ASSERT_TRUE(z.AddFile(kUninstallerName, "x"));
       },
       false, "installer payload is missing 3 files"},
  };
  for (const auto& c : cases) {
    // A folder of its own for each case, so one left by an earlier case can't affect the check
    // below.
    auto into = dir_ / ("into-" + c.what);
    auto st = ExtractZip(Zip(c.edit, c.all), into);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().message(), c.error) << c.what;
    EXPECT_FALSE(fs::exists(into)) << c.what;
  }
}

// Covers an update in place: a listed file is overwritten, an unlisted one is kept, and a link
// under a listed name gives way to a regular file.
TEST_F(ArchiveTest, OverAnOldInstallationListedFilesAreReplacedAndOthersStay) {
  auto into = dir_ / "inst";
  fs::create_directories(into / "TarvioRuntime" / "data");
  std::ofstream(into / "TarvioRuntime" / "data" / "a.txt") << "old";
  std::ofstream(into / "TarvioRuntime" / "old-only.txt") << "kept";
  // A listed name that is a link: the link is replaced, its target untouched.
  std::ofstream(dir_ / "target") << "target";
  fs::create_symlink(dir_ / "target", into / "Tarvio");
  ASSERT_TRUE(ExtractZip(Zip(), into));
  EXPECT_EQ(Read(into / "TarvioRuntime/data/a.txt"), "TarvioRuntime/data/a.txt\n");
  EXPECT_EQ(Read(into / "TarvioRuntime/old-only.txt"), "kept");
  EXPECT_FALSE(fs::is_symlink(into / "Tarvio"));
  EXPECT_EQ(Read(dir_ / "target"), "target");
}

TEST_F(ArchiveTest, ALinkLeadingOutOfTheFolderStopsTheExtraction) {
  auto into = dir_ / "inst";
  auto outside = dir_ / "outside";
  fs::create_directories(into);
  fs::create_directories(outside);
  // Tarvio lies directly in the installation folder and can still be placed; the next entry,
  // TarvioRuntime/bin/tool, has to pass through this link and must fail there.
  fs::create_directory_symlink(outside, into / "TarvioRuntime");
  auto st = ExtractZip(Zip(), into);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("TarvioRuntime"), std::string::npos) << st.error().message();
  EXPECT_TRUE(fs::is_empty(outside));
}

// CheckEntries compares names, types and sizes but reads no data, so the damage comes to light
// only in the second pass, after earlier entries were placed.
TEST_F(ArchiveTest, ACorruptedEntryLeavesNoTemporaryAndKeepsWhatWasPlaced) {
  auto zip = (dir_ / "corrupt.zip").string();
  {
    auto w = pack::ZipWriter::Create(zip);
    ASSERT_TRUE(w);
    for (const auto& f : manifest_.Files) {
      // data/a.txt is the last of the listed files, so the three before it are in place when it
      // fails.
      bool corrupt = f == "TarvioRuntime/data/a.txt";
      ASSERT_TRUE((*w)->AddFile(f, corrupt ? "CORRUPT-ME-PLEASE" : f + "\n", 0644, corrupt));
    }
    ASSERT_TRUE((*w)->AddFile(kUninstallerName, "u", 0755));
    ASSERT_TRUE((*w)->Close());
  }
  auto bytes = *base::ReadFile(zip);
  auto at = bytes.find("CORRUPT-ME-PLEASE");
  ASSERT_NE(at, std::string::npos);
  // Swapping one byte for another keeps the length and the offsets, so the ZIP structure stays
  // readable and only the entry's checksum no longer fits.
  bytes[at] = 'X';
  ASSERT_TRUE(base::WriteFileAtomic(zip, bytes));
  auto into = dir_ / "inst";
  auto st = ExtractZip(zip, into);
  ASSERT_FALSE(st);
  EXPECT_EQ(Read(into / "Tarvio"), "Tarvio\n");
  // The failed entry never reached its rename, so its final name doesn't exist.
  EXPECT_FALSE(fs::exists(into / "TarvioRuntime/data/a.txt"));
  EXPECT_TRUE(Temporaries(into).empty());
}

TEST_F(ArchiveTest, RemovalTakesTheManifestsFilesAndTheFoldersLeftEmpty) {
  EXPECT_TRUE(RemoveFiles((dir_ / "never-installed").string(), true, manifest_));

  auto into = dir_ / "inst";
  ASSERT_TRUE(ExtractZip(Zip(), into));
  // An unlisted file keeps data, TarvioRuntime and the installation folder from being empty, while
  // bin, which held just the tool, goes.
  std::ofstream(into / "TarvioRuntime" / "data" / "mine.txt") << "user's";
  ASSERT_TRUE(RemoveFiles(into.string(), true, manifest_));
  EXPECT_EQ(Read(into / "TarvioRuntime/data/mine.txt"), "user's");
  EXPECT_FALSE(fs::exists(into / "Tarvio"));
  EXPECT_FALSE(fs::exists(into / "TarvioRuntime/bin"));
  EXPECT_TRUE(fs::exists(into / kUninstallerName));

  fs::remove(into / "TarvioRuntime/data/mine.txt");
  // The listed files are gone since the first call, so this also shows that a missing file is no
  // error.
  ASSERT_TRUE(RemoveFiles(into.string(), false, manifest_));
  EXPECT_FALSE(fs::exists(into));
}

// The outside files bear the names that removal would hit if it followed the links: Tarvio through
// the file link and a.txt through the folder link.
TEST_F(ArchiveTest, RemovalNeverFollowsLinksOut) {
  auto into = dir_ / "inst";
  auto outside = dir_ / "outside";
  ASSERT_TRUE(ExtractZip(Zip(), into));
  fs::create_directories(outside);
  std::ofstream(outside / "a.txt") << "outside";
  std::ofstream(outside / "Tarvio") << "outside";
  // A listed file that is a link, and a listed folder that is a link out.
  fs::remove(into / "Tarvio");
  fs::create_symlink(outside / "Tarvio", into / "Tarvio");
  fs::remove_all(into / "TarvioRuntime" / "data");
  fs::create_directory_symlink(outside, into / "TarvioRuntime" / "data");
  auto st = RemoveFiles(into.string(), false, manifest_);
  // The linked data folder can't be opened inside the root, which counts as a failure, unlike a
  // folder that is missing.
  EXPECT_FALSE(st);
  // unlinkat removes the link itself, so the listed name is gone while its target stays.
  EXPECT_FALSE(fs::is_symlink(into / "Tarvio"));
  EXPECT_EQ(Read(outside / "Tarvio"), "outside");
  EXPECT_EQ(Read(outside / "a.txt"), "outside");
}

TEST_F(ArchiveTest, AFileThatCannotGoIsTheFirstErrorAfterTheRestIsRemoved) {
  auto into = dir_ / "inst";
  ASSERT_TRUE(ExtractZip(Zip(), into));
  // Tests run as root: a non-empty folder in a listed file's place cannot go.
  fs::remove(into / "TarvioRuntime/bin/tool");
  fs::create_directories(into / "TarvioRuntime/bin/tool/inside");
  auto st = RemoveFiles(into.string(), false, manifest_);
  ASSERT_FALSE(st);
  // Linux answers unlink on a folder with EISDIR, whose text ends the message.
  EXPECT_EQ(st.error().message(), "remove TarvioRuntime/bin/tool: Is a directory");
  EXPECT_FALSE(fs::exists(into / "Tarvio"));
  EXPECT_FALSE(fs::exists(into / "TarvioRuntime/data"));
  EXPECT_FALSE(fs::exists(into / kUninstallerName));
  EXPECT_TRUE(fs::exists(into / "TarvioRuntime/bin/tool/inside"));
}

TEST_F(ArchiveTest, TheUninstallersNameInAnyCaseIsNoInstallerFile) {
  for (std::string name : {"Uninstall", "uninstall", "UNINSTALL"}) {
    manifest_.Files.push_back(name + std::string(paths::kExeSuffix));
    EXPECT_FALSE(ExtractZip(Zip(), dir_ / "x")) << name;
    // Without the manifest check this call would succeed, as folder x doesn't exist and a missing
    // folder is no error.
    EXPECT_FALSE(RemoveFiles((dir_ / "x").string(), true, manifest_)) << name;
    manifest_.Files.pop_back();
  }
}

}  // namespace
}  // namespace tarvio::installer
