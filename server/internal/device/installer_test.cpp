/*
 * Builds packages in memory with libarchive, writes them to an upload folder and installs them
 * through InstallAPK against a fake adb that records what it was asked to do. The fixture points
 * TMPDIR at a folder of its own and checks after each test that nothing is left there. Tests
 * therefore look at three things: the result or error, the commands and files adb saw, and the
 * folders on disk. The ApkRules tests need no phone and call the selection, parsing and message
 * functions directly.
 */
#include "server/internal/device/installer.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/internal/base/random.h"
#include "server/internal/device/apk_rules.h"
#include "testing/fake-adb/harness.h"

namespace tarvio::device {
namespace {

using fakeadb::Json;
namespace fs = std::filesystem;

constexpr const char* kSerial = "R58M";

struct Member {
  std::string name;
  std::string data;
};

// A ZIP made with libarchive's writer, members deflated.
std::string Zip(const std::vector<Member>& members) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a, "zip:compression=deflate");
  // The finished archive has to fit in these 64 MiB. Larger contents are fine as long as they
  // deflate well, as the 64 MiB run of one letter below does.
  std::vector<char> buf(64 << 20);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
    archive_write_header(a, e);
    archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  // Closing writes the central directory, so the bytes may be taken from buf just after this, not
  // before.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// AndroidManifest.xml is the one member the installer looks for in a part. The tag makes parts
// differ in content.
std::string Apk(const std::string& tag = "apk") { return Zip({{"AndroidManifest.xml", "<manifest " + tag + "/>"}}); }

uint32_t Le32(const std::string& z, size_t at) {
  // Each char goes through uint8_t first; a byte of 0x80 or more would otherwise be sign-extended
  // and spill into the higher bytes.
  return uint32_t(uint8_t(z[at])) | uint32_t(uint8_t(z[at + 1])) << 8 | uint32_t(uint8_t(z[at + 2])) << 16 |
         uint32_t(uint8_t(z[at + 3])) << 24;
}
void PutLe32(std::string& z, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) z[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Records a smaller uncompressed size for `name` wherever the archive keeps it.
std::string LieAboutSize(std::string z, const std::string& name, uint32_t recorded) {
  // Looks at every offset for a central directory header, whose fixed part is 46 bytes; the bound
  // keeps all fixed-field reads inside the string.
  for (size_t at = 0; at + 46 <= z.size(); ++at) {
    if (Le32(z, at) != 0x02014b50) continue;
    uint16_t name_len = uint8_t(z[at + 28]) | uint8_t(z[at + 29]) << 8;
    // The name follows the fixed part, and its length is the 16-bit value at offset 28.
    if (z.substr(at + 46, name_len) != name) continue;
    uint32_t real = Le32(z, at + 24);
    PutLe32(z, at + 24, recorded);
    size_t local = Le32(z, at + 42);
    // A writer that streams may leave this field without the real size, so it is changed just when
    // it holds it.
    if (Le32(z, local + 22) == real) PutLe32(z, local + 22, recorded);
    // A data descriptor after the data repeats the sizes.
    uint32_t compressed = Le32(z, at + 20);
    uint16_t lname = uint8_t(z[local + 26]) | uint8_t(z[local + 27]) << 8;
    uint16_t lextra = uint8_t(z[local + 28]) | uint8_t(z[local + 29]) << 8;
    // The descriptor lies past the local header's 30 fixed bytes, its name, its extra field and
    // the compressed data. The local lengths are read separately because the extra field can
    // differ from the directory's.
    size_t desc = local + 30 + lname + lextra + compressed;
    // Signature, checksum and compressed size take 4 bytes each, which puts the uncompressed size
    // at offset 12. The deflated data stays untouched and still expands to its real length.
    if (desc + 16 <= z.size() && Le32(z, desc) == 0x08074b50 && Le32(z, desc + 12) == real) {
      PutLe32(z, desc + 12, recorded);
    }
  }
  return z;
}

// Gives each test its own root with "tmp" for the installer and "uploads" for the packages, and
// one phone that is ready to install.
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Six random bytes give twelve hex digits, so test processes running side by side don't share
    // a root.
    root_ = fs::temp_directory_path() / ("tarvio-install-" + base::HexEncode(*base::RandomBytes(6)));
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "uploads");
    const char* old = std::getenv("TMPDIR");
    // Copied at once, because the pointer from getenv may not survive the setenv that follows.
    if (old) old_tmpdir_ = old;
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    // These values drive the selection: three ABIs with arm64-v8a first, the language zh, and a
    // density of 440.
    fake_.AddPhone(kSerial, {{"props",
                              {{"ro.product.cpu.abilist", "arm64-v8a,armeabi-v7a,armeabi"},
                               {"persist.sys.locale", "zh-CN"}}},
                             {"density", 440}});
  }
  void TearDown() override {
    // Runs after each test, so a test that puts files into tmp itself has to clear them before it
    // ends.
    EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << "the temporary folder was left";
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(root_);
  }

  std::string Upload(const std::string& bytes) {
    // Numbered from 1 within a test, which is why expectations can name upload-1.apk. The folder
    // is outside tmp, so uploads don't disturb the check in TearDown.
    fs::path p = root_ / "uploads" / ("upload-" + std::to_string(++n_) + ".apk");
    // The unnamed stream is destroyed at the end of the statement, so the bytes are in the file
    // before the path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  // Always passes "app.apk" as display name and refuses downgrades, so the flags adb sees are just
  // -r.
  base::Result<InstallResult> Install(const std::string& bytes, const std::string& serial = kSerial) {
    std::string path = Upload(bytes);
    return InstallAPK(base::Context::Background(), serial, "", path, static_cast<int64_t>(bytes.size()), "app.apk",
                      false);
  }
  // Needs at least one recorded install; tests that expect none ask whether "installs" exists
  // instead.
  Json LastInstall() { return fake_.Phone(kSerial)["installs"].back(); }

  fs::path root_;
  std::optional<std::string> old_tmpdir_;
  fakeadb::FakeAdb fake_;
  int n_ = 0;
};

TEST_F(InstallerTest, APlainApkIsInstalledFromTheUpload) {
  auto r = Install(Apk());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ToJson(*r)["kind"], "apk");
  EXPECT_EQ(r->summary, "普通 APK");
  EXPECT_EQ(r->files, std::vector<std::string>{"app.apk"});
  Json install = LastInstall();
  EXPECT_EQ(install["flags"], Json({"-r"}));
  // The path is that of the upload itself: a plain APK is not copied to the temporary folder.
  EXPECT_EQ(install["files"][0], (root_ / "uploads" / "upload-1.apk").string());
}

TEST_F(InstallerTest, SplitsThatFitThePhoneAreInstalledTogether) {
  std::vector<Member> members;
  // Of these seven, armeabi_v7a is dropped because arm64_v8a comes first in the phone's list, and
  // xhdpi because 440 is nearer to 480 (xxhdpi) than to 320.
  for (const char* q : {"master", "arm64_v8a", "armeabi_v7a", "xhdpi", "xxhdpi", "en", "zh"}) {
    members.push_back({std::string("splits/base-") + q + ".apk", Apk(q)});
  }
  members.push_back({"toc.pb", "toc"});
  auto r = Install(Zip(members));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->kind, "apks");
  EXPECT_EQ(r->summary, "拆分包，装了 5 个文件：基础包、arm64_v8a、xxhdpi、en、zh");
  EXPECT_EQ(r->files, (std::vector<std::string>{"splits/base-master.apk", "splits/base-arm64_v8a.apk",
                                                "splits/base-xxhdpi.apk", "splits/base-en.apk", "splits/base-zh.apk"}));
  Json install = LastInstall();
  ASSERT_EQ(install["files"].size(), 5u);
  // Five chosen parts are numbered 0 to 4 without gaps, although two members between them were
  // skipped.
  for (size_t i = 0; i < 5; ++i) {
    fs::path p = install["files"][i].get<std::string>();
    EXPECT_EQ(p.filename(), "part-0" + std::to_string(i) + ".apk");
    // The folder is already gone here, so the check works on the recorded path and not on the
    // disk.
    EXPECT_TRUE(p.parent_path().filename().string().starts_with(fmt::format("tarvio-apk-splits-{}-", ::getpid())))
        << p;
  }
  EXPECT_EQ(fake_.Commands().back()[0], "install-multiple");
}

// What a crashed server left in the temporary folder goes at the next start;
// what a running one (this process) is still using stays.
TEST_F(InstallerTest, LeftoverPackagesOfEndedServersAreRemoved) {
  // Yields an id that belonged to a real process. The child leaves through _exit, so it runs none
  // of the test program's cleanup.
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  // The wait is needed: an ended child that has not been collected still answers signal 0 and
  // would count as running.
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  fs::path tmp = root_ / "tmp";
  auto file = [&](const std::string& name) { std::ofstream(tmp / name) << "x"; };
  std::string gone = std::to_string(ended), live = std::to_string(::getpid());
  file("tarvio-apk-" + gone + "-a1b2c3.apk");
  fs::create_directories(tmp / ("tarvio-apk-splits-" + gone + "-a1b2c3"));
  // A file inside the folder shows that removal works on a folder that is not empty.
  file("tarvio-apk-splits-" + gone + "-a1b2c3/part-00.apk");
  file("tarvio-apk-" + live + "-d4e5f6.apk");
  fs::create_directories(tmp / ("tarvio-apk-splits-" + live + "-d4e5f6"));
  // Not ours, or of no process: an older name, a name without its dash, another program's.
  for (const std::string& name :
       {std::string("tarvio-apk-x1y2z3.apk"), "tarvio-apk-" + gone + "x.apk", "other-" + gone + "-1"}) {
    file(name);
  }
  RemoveLeftoverPackages(tmp);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp)) left.insert(e.path().filename().string());
  // Both entries of the live process and the three foreign names stay, so the two that carry the
  // ended id are the ones removed.
  EXPECT_EQ(left, (std::set<std::string>{"tarvio-apk-" + live + "-d4e5f6.apk", "tarvio-apk-splits-" + live + "-d4e5f6",
                                         "tarvio-apk-x1y2z3.apk", "tarvio-apk-" + gone + "x.apk",
                                         "other-" + gone + "-1"}));
  EXPECT_TRUE(UploadTempPattern(tmp).starts_with((tmp / ("tarvio-apk-" + live + "-")).string()));
  // Empties tmp for the check in TearDown.
  for (const auto& e : fs::directory_iterator(tmp)) fs::remove_all(e.path());
}

TEST_F(InstallerTest, PackageKinds) {
  struct Case {
    const char* name;
    std::vector<Member> members;
    std::string kind;  // empty: refused with `message`
    std::string message;
  };
  // The huge manifest is valid JSON padded with 2 MiB of spaces, so its size, above the 1 MiB
  // limit, is what gets it refused. The obb case differs from the accepted one by a single entry
  // in expansions.
  const std::vector<Case> cases = {
      {"apks with only universal.apk", {{"toc.pb", "t"}, {"universal.apk", Apk()}}, "apks", ""},
      {"xapk, empty expansions", {{"manifest.json", R"({"expansions": []})"}, {"app.apk", Apk()}}, "xapk", ""},
      {"xapk with obb",
       {{"manifest.json", R"({"expansions": [{"file": "main.obb"}]})"}, {"app.apk", Apk()}},
       "",
       "这个 .xapk 带游戏数据文件（obb），暂不支持。只支持不带数据文件的 .xapk"},
      {"xapk with a huge manifest",
       {{"manifest.json", "{\"split_apks\": [], \"pad\": \"" + std::string(2 << 20, ' ') + "\"}"}, {"a.apk", Apk()}},
       "",
       "这个 .xapk 的 manifest.json 读不出来，文件可能损坏"},
      {"apkm", {{"info.json", "{}"}, {"base.apk", Apk()}, {"split_config.zh.apk", Apk("zh")}}, "apkm", ""},
      {"app bundle",
       {{"BundleConfig.pb", "x"}, {"base/manifest/AndroidManifest.xml", "x"}},
       "",
       "这是 .aab（应用商店用的上传格式），不能直接装到手机上；支持 .apk、.apks、.xapk、.apkm"},
      {"not a zip", {}, "", "这不是安装包：文件不是有效的压缩包，可能没传完或已损坏"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No members stands for bytes that begin like a ZIP but have no directory, so opening them
    // fails.
    auto r = Install(c.members.empty() ? std::string("PK\x03\x04 truncated") : Zip(c.members));
    if (c.kind.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
      EXPECT_TRUE(IsAPKPackageError(r.error()));
      EXPECT_EQ(r.error().kind(), base::ErrorKind::kInvalidInput);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->kind, c.kind);
    }
  }
  // The two cases after the .apkm are refused before adb is used, so its two-part install is still
  // the last command.
  EXPECT_EQ(fake_.Commands().back()[0], "install-multiple");  // the .apkm: base and zh
}

TEST_F(InstallerTest, MemberNamesNeverBecomePaths) {
  // Joined to the splits folder, "../../x.apk" would land in root_ itself, and "/abs/y.apk" would
  // replace the path altogether.
  for (const char* name : {"../../x.apk", "/abs/y.apk"}) {
    SCOPED_TRACE(name);
    auto r = Install(Zip({{name, Apk()}, {"notes.txt", "hi"}}));
    ASSERT_TRUE(r) << r.error().message();
    // The result still shows the archive's own name, while adb receives part-00.apk.
    EXPECT_EQ(r->files, std::vector<std::string>{name});
    EXPECT_EQ(fs::path(LastInstall()["files"][0].get<std::string>()).filename(), "part-00.apk");
  }
  std::vector<std::string> left;
  // Lists the whole root, not just tmp, so a file that had climbed out of the splits folder would
  // show up.
  for (const auto& e : fs::recursive_directory_iterator(root_)) left.push_back(fs::relative(e.path(), root_));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"tmp", "uploads", "uploads/upload-1.apk", "uploads/upload-2.apk"}));
}

// Bytes this process has written so far, to files and pipes alike.
int64_t WrittenBytes() {
  // Each line is a key with its colon and a number, which the loop reads in pairs. wchar counts
  // bytes handed to write calls, whether or not they have reached a disk.
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  ADD_FAILURE() << "no wchar in /proc/self/io";
  return 0;
}

TEST_F(InstallerTest, AMemberHoldingMoreThanItRecordsIsRefused) {
  // 64 MiB that deflate to almost nothing, recorded as 100 bytes.
  std::string big = Apk() + std::string(64 << 20, 'z');
  // info.json makes this a container, so base.apk has to be unpacked. The size check sees 100
  // bytes and lets it pass, which leaves the refusal to the copying step.
  std::string zip = LieAboutSize(Zip({{"base.apk", big}, {"info.json", "{}"}}), "base.apk", 100);
  std::string path = Upload(zip);
  // Taken after the upload is on disk, so its bytes are not counted.
  int64_t before = WrittenBytes();
  auto r = InstallAPK(base::Context::Background(), kSerial, "", path, static_cast<int64_t>(zip.size()), "app.apk", false);
  int64_t written = WrittenBytes() - before;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "解包 base.apk 失败");
  EXPECT_TRUE(IsAPKPackageError(r.error()));
  EXPECT_FALSE(fake_.Phone(kSerial).contains("installs"));
  // The copy stops at the record instead of filling the temporary folder.
  EXPECT_LT(written, 4 << 20);
}

TEST_F(InstallerTest, PhoneAndAdbFailures) {
  fake_.PatchPhone(kSerial, {{"install_result", "Failure [INSTALL_FAILED_OLDER_SDK: Requires newer sdk version #34]"}});
  auto old = Install(Apk());
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(), "安装失败：这个安装包要求的 Android 版本比这台手机高");
  // The phone refused a well-formed package, so the error must not carry the package code.
  EXPECT_FALSE(IsAPKPackageError(old.error()));

  // This output lacks the word Success, so InstallAPK treats it as a failure and shows it as the
  // reason.
  fake_.Respond({.cmd = {"install"}, .prefix = true, .out = "Performing Streamed Install\n"});
  auto quiet = Install(Apk());
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().message(), "安装失败：Performing Streamed Install");

  fake_.PatchPhone(kSerial, {{"state", "unauthorized"}});
  // A proper container, so it passes classification and the phone's state is what stops it, before
  // any folder is made.
  auto locked = Install(Zip({{"toc.pb", "t"}, {"splits/base-master.apk", Apk()}}));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), "这台手机现在不能装：状态是“unauthorized”。检查 USB 线和手机上的调试授权");

  // A package fault is found before the phone is looked at.
  auto none = Install("not a zip at all", "ABSENT");
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsAPKPackageError(none.error()));
}

TEST(ApkRules, QualifiersRolesAndTokens) {
  struct Case {
    const char* qualifier;
    const char* role;
    const char* token;
  };
  // A trailing _2 is dropped for a density or an ABI but kept for a master, and the _64 of x86_64
  // is no such suffix. Language tokens are lowered: pt_BR becomes pt_br.
  for (const auto& c : std::vector<Case>{{"xxhdpi_2", "density", "xxhdpi"},
                                         {"master_2", "master", "master_2"},
                                         {"arm64_v8a_2", "abi", "arm64_v8a"},
                                         {"x86_64", "abi", "x86_64"},
                                         {"tcf", "unknown", "tcf"},
                                         {"release", "unknown", "release"},
                                         {"x1", "unknown", "x1"},
                                         {"pt_BR", "lang", "pt_br"},
                                         {"fil", "lang", "fil"}}) {
    EXPECT_EQ(apkRole(c.qualifier), c.role) << c.qualifier;
    EXPECT_EQ(configToken(c.qualifier), c.token) << c.qualifier;
  }
}

TEST(ApkRules, SelectionForThePhone) {
  auto part = [](std::string token, std::string role) {
    return apkPart{"splits/base-" + token + ".apk", "base", role, token};
  };
  // 400 lies 80 from both xhdpi (320) and xxhdpi (480), which makes the tie resolved below.
  apkProfile phone{{"x86_64", "x86"}, 400, {"pt", "en"}};
  std::vector<apkPart> parts{{"splits/base-master.apk", "base", "master", ""}, part("xhdpi", "density"),
                             part("xxhdpi", "density"), part("pt_br", "lang"), part("fr", "lang")};
  auto chosen = chooseParts(parts, phone);
  ASSERT_TRUE(chosen);
  // pt_br fits a phone that lists just pt, and fr is left out because the phone has no such
  // language.
  EXPECT_EQ(installSummary("apks", *chosen), "拆分包，装了 3 个文件：基础包、xxhdpi、pt_br");  // a tie goes up

  // One ABI part is enough to make the CPU matter: the same list without it was accepted above.
  parts.push_back(part("arm64_v8a", "abi"));
  auto cpu = chooseParts(parts, phone);
  ASSERT_FALSE(cpu);
  EXPECT_EQ(cpu.error().message(), "这个包里没有适合这台手机 CPU 的版本：手机是 x86_64、x86，包里只有 arm64_v8a");
  // A phone whose ABIs could not be read is refused as well, with 未知 in place of the list.
  auto unknown = chooseParts(parts, apkProfile{{}, 480, {"en"}});
  EXPECT_EQ(unknown.error().message(), "这个包里没有适合这台手机 CPU 的版本：手机是 未知，包里只有 arm64_v8a");
  auto headless = chooseParts({part("xhdpi", "density")}, phone);
  EXPECT_EQ(headless.error().message(), "这个包里没有基础包（base / master），装不了");
}

TEST(ApkRules, ClassificationByNames) {
  // Stands in for ReadManifest where the case doesn't depend on the manifest's contents.
  auto no_manifest = [] { return base::Result<std::string>(std::string("{}")); };
  auto only_configs = installParts({"splits/base-xxhdpi.apk"}, no_manifest);
  ASSERT_TRUE(only_configs);  // chooseParts refuses it for want of a master
  // Without the splits/ folder, a lone config part is not taken for a package, and the message
  // lists what the archive holds.
  auto loose = installParts({"config.xxhdpi.apk", "readme.txt"}, no_manifest);
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error().message(),
            "认不出这是什么安装包：里面没有 AndroidManifest.xml，也没有 .apks / .xapk / .apkm 标记或可安装的 .apk。"
            "压缩包里有：config.xxhdpi.apk、readme.txt");
  auto plain = installParts({"app-release.apk", "config.zh.apk"}, no_manifest);
  ASSERT_TRUE(plain);
  // The name is divided at the dash: "app" is the module and "release" the token, and a token that
  // is no known qualifier makes the part a master.
  EXPECT_EQ(plain->parts[0], (apkPart{"app-release.apk", "app", "master", "release"}));
  EXPECT_EQ(plain->parts[1], (apkPart{"config.zh.apk", "base", "lang", "zh"}));
  // The manifest names base.apk but the member list doesn't, so the lack is found from names
  // alone, before any unpacking.
  auto missing = installParts({"manifest.json"}, [] {
    return base::Result<std::string>(std::string(R"({"split_apks": [{"file": "base.apk", "id": "base"}]})"));
  });
  EXPECT_EQ(missing.error().message(), "这个 .xapk 缺文件：base.apk，文件可能损坏");
}

TEST(ApkRules, TheUnpackedLimitCountsRecordedSizes) {
  // The first two add up to exactly 2 GiB, the limit; the third, a single byte, goes over it.
  std::vector<ZipMember> members{{"a.apk", int64_t{1} << 30}, {"b.apk", int64_t{1} << 30}, {"c.apk", 1}};
  EXPECT_TRUE(checkUnpackedSize({"a.apk", "b.apk"}, members));
  auto over = checkUnpackedSize({"a.apk", "b.apk", "c.apk"}, members);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "这个包解开后太大（超过 2048 MB 的限制）");
  EXPECT_EQ(checkUnpackedSize({"d.apk"}, members).error().message(), "包里缺少文件：d.apk");
}

TEST(ApkRules, ProfileAndFailureTexts) {
  // The override is what the phone really uses, so it wins over the physical value. With neither
  // line present, 480 is assumed.
  EXPECT_EQ(parseDensity("Physical density: 440\nOverride density: 480\n"), 480);
  EXPECT_EQ(parseDensity("Physical density: 440\n"), 440);
  EXPECT_EQ(parseDensity("nothing\n"), 480);
  // Dashes become underscores to match the split names, and the empty item after the last comma is
  // dropped.
  EXPECT_EQ(parseABIs(" arm64-v8a, armeabi-v7a ,"), (std::vector<std::string>{"arm64_v8a", "armeabi_v7a"}));
  std::set<std::string> langs;
  addLanguages("zh-CN\n", langs);
  addLanguages("pt_BR", langs);
  // The region is cut off with either separator, so zh-CN gives zh and pt_BR gives pt.
  EXPECT_EQ(langs, (std::set<std::string>{"pt", "zh"}));
  EXPECT_EQ(explainInstallFailure("  "), "adb 没有说明原因");
  EXPECT_EQ(explainInstallFailure("Failure [INSTALL_PARSE_FAILED_NOT_APK]"),
            "手机读不懂这个安装包：文件可能损坏，或不是给 Android 用的");
  std::string long_text = std::string(100, 'a') + std::string(300, 'b');
  // Of 400 characters the last 300 are kept, so a long output is cut at its start and its end
  // survives.
  EXPECT_EQ(explainInstallFailure(long_text), std::string(300, 'b'));
}

}  // namespace
}  // namespace tarvio::device
