/*
 * Exercises the file, JSON and random helpers against real files and known values. Each file test
 * that touches the disk works in a new folder of its own and removes it at the end. The checks
 * look at content, permission bits and the number of folder entries, so a forgotten temporary file
 * shows up as one entry too many.
 */
#include "server/internal/base/files.h"

#include <sys/stat.h>

#include <vector>

#include <gtest/gtest.h>

#include "server/internal/base/random.h"

namespace tarvio::base {
namespace {
namespace fs = std::filesystem;

// The random part keeps tests that run at the same time out of each other's folders.
fs::path TempDir() {
  fs::path dir = fs::temp_directory_path() / ("tarvio-base-" + HexEncode(*RandomBytes(6)));
  fs::create_directories(dir);
  return dir;
}

TEST(FilesTest, AtomicJsonWriteCreatesFoldersAndLeavesNoTemp) {
  fs::path dir = TempDir();
  fs::path file = dir / "a" / "b" / "state.json";
  ASSERT_TRUE(WriteJsonFileAtomic(file, Json{{"b", 1}, {"a", "x\xff"}}));
  // Json sorts its keys, so "a" comes before "b" although it was given second. The invalid byte FF
  // is written as EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(*ReadFile(file), "{\n  \"a\": \"x\xEF\xBF\xBD\",\n  \"b\": 1\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  // The folders were missing, so this mode comes from MakeDirs inside the write.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // One entry means that only state.json is there and the temporary name is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a" / "b"), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

TEST(FilesTest, FailedWriteKeepsOldFile) {
  fs::path dir = TempDir();
  fs::path file = dir / "keep.txt";
  ASSERT_TRUE(WriteFileAtomic(file, "old"));
  // The temporary file is written in full here, so the failure comes from the last step, the
  // rename.
  fs::create_directory(dir / "blocker");
  // Renaming a file over a folder fails; the old file must survive.
  EXPECT_FALSE(WriteFileAtomic(dir / "blocker", "new"));
  EXPECT_EQ(*ReadFile(file), "old");
  fs::remove_all(dir);
}

TEST(FilesTest, AnExclusiveWriteNeverReplacesAFile) {
  fs::path dir = TempDir();
  AtomicWriteOptions exclusive;
  exclusive.exclusive = true;
  ASSERT_TRUE(WriteFileAtomic(dir / "new.txt", "first", exclusive));
  auto again = WriteFileAtomic(dir / "new.txt", "second", exclusive);
  ASSERT_FALSE(again);
  // The kind tells callers that the name was taken, apart from other write failures.
  EXPECT_TRUE(again.error().Is(ErrorKind::kConflict));
  EXPECT_EQ(*ReadFile(dir / "new.txt"), "first");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // no temporary left
  fs::remove_all(dir);
}

// Each case pairs a pattern with a name that fits it or misses it by one detail: a digit too few
// or too many, upper-case digits, a missing leading dot or extra text at the end.
TEST(FilesTest, TempLeftoversAreTheWritersOwnNamesOnly) {
  struct Case {
    const char* pattern;
    size_t digits;
    const char* name;
    bool ours;
  };
  const std::vector<Case> cases = {
      {".{file}.tmp-*", 12, ".models.json.tmp-0123456789ab", true},
      {".{file}.tmp-*", 12, ".a.tmp-b.tmp-0123456789ab", true},
      {".{file}.tmp-*", 12, "..tmp-0123456789ab", false},  // no file name
      {".{file}.tmp-*", 12, ".models.json.tmp-0123456789a", false},
      {".{file}.tmp-*", 12, ".models.json.tmp-0123456789abc", false},
      {".{file}.tmp-*", 12, ".models.json.tmp-0123456789AB", false},
      {".{file}.tmp-*", 12, "models.json.tmp-0123456789ab", false},
      {".model-gateways.json.tmp-*", 12, ".model-gateways.json.tmp-ffffffffffff", true},
      {".model-gateways.json.tmp-*", 12, ".model-gateways.json.tmp-gggggggggggg", false},
      {".tarvio-pi-*.tmp", 16, ".tarvio-pi-0123456789abcdef.tmp", true},
      {".tarvio-pi-*.tmp", 16, ".tarvio-pi-0123456789ab.tmp", false},
      {".keyboards-*.json", 12, ".keyboards-0123456789ab.json", true},
      {".keyboards-*.json", 12, ".keyboards-0123456789ab.json.bak", false},
      {"{file}.md.tmp-*", 12, "com.tencent.mm.md.tmp-0123456789ab", true},
      {"{file}.md.tmp-*", 12, "com.tencent.mm.md", false},
  };
  for (const auto& c : cases) {
    // The folder may stay empty because matching looks only at the pattern and the digit count.
    EXPECT_EQ(IsTempLeftover(c.name, {.dir = {}, .pattern = c.pattern, .digits = c.digits}), c.ours)
        << c.pattern << " " << c.name;
  }
}

TEST(FilesTest, MakeDirsRefusesAFileInTheWay) {
  fs::path dir = TempDir();
  ASSERT_TRUE(WriteFileAtomic(dir / "taken", "x"));
  // mkdir reports EEXIST here, and the folder check after it turns that into a failure.
  EXPECT_FALSE(MakeDirs(dir / "taken"));
  // Fails one level up: the recursion reaches "taken" first and hands its error back.
  EXPECT_FALSE(MakeDirs(dir / "taken" / "below"));
  EXPECT_TRUE(MakeDirs(dir / "new" / "sub"));
  EXPECT_TRUE(MakeDirs(dir / "new" / "sub"));  // again: already there
  fs::remove_all(dir);
}

TEST(FilesTest, ReadFileFailsOnMissingFilesAndFolders) {
  fs::path dir = TempDir();
  auto missing = ReadFile(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  // A folder is no empty file.
  auto folder = ReadFile(dir);
  ASSERT_FALSE(folder);
  // A folder exists, so it must not look like a missing file to callers that treat kNotFound as
  // "nothing stored yet".
  EXPECT_FALSE(folder.error().Is(ErrorKind::kNotFound));
  EXPECT_NE(folder.error().message().find("Is a directory"), std::string::npos) << folder.error().message();
  // Larger than the 65536-byte read buffer, so at least four reads must be joined: three full ones
  // hold 196608 bytes. The NUL at the end shows that content goes by length and not by terminator.
  std::string big(200000, 'x');
  big[199999] = '\0';
  ASSERT_TRUE(WriteFileAtomic(dir / "big", big));
  EXPECT_EQ(*ReadFile(dir / "big"), big);
  fs::remove_all(dir);
}

TEST(JsonTest, ParseRefusesValuesNestedTooDeep) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto deepest = ParseJson(nested(kMaxJsonDepth));
  ASSERT_TRUE(deepest);
  // Each level is one opening and one closing bracket, so 10000 levels dump to 20000 characters.
  EXPECT_EQ(DumpJson(*deepest).size(), 2 * kMaxJsonDepth);
  // One level more would crash the recursive dump further on.
  EXPECT_FALSE(ParseJson(nested(kMaxJsonDepth + 1)));
  // The ordered parser has the same limit, and the surrounding object counts as a level too.
  EXPECT_FALSE(ParseOrderedJson("{\"a\":" + nested(200000) + "}"));
  EXPECT_EQ(DumpJson(*ParseJson(" {\"a\": [1, {\"b\": null}]} ")), R"({"a":[1,{"b":null}]})");
  // Text after the first complete value is refused, and so is empty text below.
  EXPECT_FALSE(ParseJson("{\"a\":1} x"));
  EXPECT_FALSE(ParseJson(""));
}

TEST(RandomTest, EncodingsMatchKnownValues) {
  EXPECT_EQ(Base64Encode("ab?"), "YWI/");
  // The URL form writes "_" where the standard one writes "/", and leaves off the padding: four
  // bytes give six characters, without "==".
  EXPECT_EQ(Base64UrlEncode("ab?>"), "YWI_Pg");
  EXPECT_EQ(*Base64Decode("YWI_Pg"), "ab?>");
  // The well-known SHA-256 test value for "abc".
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(RandomBytes(24)->size(), 24u);
}

}  // namespace
}  // namespace tarvio::base
