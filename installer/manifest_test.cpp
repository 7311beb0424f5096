/*
 * Pins down how a manifest is read from JSON, which paths it may list and which rules reject it.
 * Good() supplies a manifest that passes validation, and the validation table changes at most one
 * field of a fresh copy per row, so an error can come from that change alone. The decoding table
 * starts from raw JSON instead. Both tables compare whole messages, so rewording an error in the
 * manifest code means editing them too.
 */
#include "installer/manifest.h"

#include <functional>

#include <gtest/gtest.h>

namespace tarvio::installer {
namespace {

// Must validate as it stands, which the first row of the validation table checks. Exe has to match
// an entry of Files, and the nested file gives the duplicate rule a path with a folder in it.
// Later rows spell these paths again, so renaming one here breaks them.
Manifest Good() {
  Manifest m;
  m.ID = "com.tarvio.desktop";
  m.Name = "Tarvio";
  m.Version = "0.1.5";
  m.Exe = "Tarvio";
  m.Files = {"Tarvio", "TarvioRuntime/a.txt"};
  m.Dirs = {"TarvioRuntime"};
  return m;
}

// The first document mixes key spellings, a null list, a file type without a name and an unknown
// key, and must still decode. The table after it gives one wrong type or range per row.
TEST(ManifestTest, DecodingMatchesKeysInAnyCaseAndChecksTypes) {
  auto m = DecodeManifest(
      R"({"id":"com.x","NAME":"X","Version":"1","exe":"X","Uninstall":true,"files":["X"],"Dirs":null,)"
      R"("FileTypes":[{"progid":"X.File","Extensions":["x"]}],"Names":[{"Language":1033,"Text":"X"}],"Other":5})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->ID, "com.x");
  EXPECT_EQ(m->Name, "X");
  EXPECT_TRUE(m->Uninstall);
  EXPECT_EQ(m->Files, std::vector<std::string>{"X"});
  EXPECT_TRUE(m->Dirs.empty());
  ASSERT_EQ(m->FileTypes.size(), 1u);
  EXPECT_EQ(m->FileTypes[0].ProgID, "X.File");
  ASSERT_EQ(m->Names.size(), 1u);
  EXPECT_EQ(m->Names[0].Language, 1033);

  // The message names the innermost key: a bad number inside Names is reported as Language, while
  // a bad element of Files, having no key of its own, is reported as Files.
  struct Case {
    std::string json;
    std::string error;
  } bad[] = {
      {R"({"ID":5})", "decode installer manifest: ID: want a string"},
      {R"({"Command":"yes"})", "decode installer manifest: Command: want a boolean"},
      {R"({"Files":"a"})", "decode installer manifest: Files: want a list"},
      {R"({"Files":[1]})", "decode installer manifest: Files: want a string"},
      {R"({"Names":[{"Language":65536}]})", "decode installer manifest: Language: want a number from 0 to 65535"},
      {R"({"Names":[{"Language":-1}]})", "decode installer manifest: Language: want a number from 0 to 65535"},
      {R"({"Names":[{"Language":1.5}]})", "decode installer manifest: Language: want a number from 0 to 65535"},
      {R"({"FileTypes":[3]})", "decode installer manifest: FileTypes: want an object"},
      {R"([])", "decode installer manifest: manifest: want an object"},
      {R"({)", "decode installer manifest: not JSON"},
  };
  for (const auto& c : bad) {
    auto r = DecodeManifest(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.error) << c.json;
  }
  // The largest value a uint16_t holds. One more, 65536, would wrap to 0 if it were narrowed
  // before the range check, which is why the table above expects an error for it.
  EXPECT_EQ(DecodeManifest(R"({"Names":[{"Language":65535}]})")->Names[0].Language, 65535);
  // Encoding gives it back.
  auto round = DecodeManifest(EncodeManifest(*m));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->Files, m->Files);
  EXPECT_EQ(round->Names[0].Text, "X");
}

TEST(ManifestTest, ValidPaths) {
  // "..a" and "b.." pass because the rule is about a whole element being "..", not about dots at
  // its start or end.
  for (std::string ok : {"a", "a/b", "a b/c.d", "..a/b..", "中文/名字"}) EXPECT_TRUE(ValidPath(ok)) << ok;
  // The explicit length 3 keeps the NUL inside the string; built from the bare literal it would
  // end after "a" and be a valid path.
  for (std::string bad : std::vector<std::string>{"", ".", "..", "/a", "a/", "a//b", "a/./b", "a/../b", "a\\b", "c:x", std::string("a\0b", 3)}) {
    EXPECT_FALSE(ValidPath(bad)) << bad;
  }
}

TEST(ManifestTest, ValidationRulesInOrder) {
  // An empty error means the changed manifest must still validate. Exe "TarvioRuntime/a.txt" is a
  // listed file and still fails, so the executable has to sit at the top, and "../x" gets the
  // identity error because that rule runs before the search through Files.
  struct Case {
    std::function<void(Manifest&)> change;
    std::string error;
  } cases[] = {
      {[](Manifest&) {}, ""},
      {[](Manifest& m) { m.ID = ""; }, "invalid installer identity or executable"},
      {[](Manifest& m) { m.ID = "a/b"; }, "invalid installer identity or executable"},
      {[](Manifest& m) { m.ID = "a\\b"; }, "invalid installer identity or executable"},
      {[](Manifest& m) { m.Name = ""; }, "invalid installer identity or executable"},
      {[](Manifest& m) { m.Name = std::string("a\0b", 3); }, "invalid installer identity or executable"},
      {[](Manifest& m) { m.Exe = "TarvioRuntime/a.txt"; }, "invalid installer identity or executable"},
      {[](Manifest& m) { m.Exe = "../x"; }, "invalid installer identity or executable"},
      {[](Manifest& m) { m.Files.push_back("a//b"); }, "invalid or duplicate installer file \"a//b\""},
      {[](Manifest& m) { m.Files.push_back("tarvioruntime/A.TXT"); },
       "invalid or duplicate installer file \"tarvioruntime/A.TXT\""},
      {[](Manifest& m) { m.Files.push_back(kUninstallerName); },
       "invalid or duplicate installer file \"" + kUninstallerName + "\""},
      {[](Manifest& m) { m.Files.push_back("UNINSTALL"); }, "invalid or duplicate installer file \"UNINSTALL\""},
      {[](Manifest& m) { m.Files.push_back("a\tb"); }, ""},
      {[](Manifest& m) { m.Files.push_back("bad\\name"); }, "invalid or duplicate installer file \"bad\\\\name\""},
      {[](Manifest& m) { m.Exe = "tarvio"; }, ""},
      {[](Manifest& m) { m.Exe = "Other"; }, "installer payload has no application executable"},
      {[](Manifest& m) { m.Dirs.push_back("a/../b"); }, "invalid installer directory \"a/../b\""},
      {[](Manifest& m) { m.FileTypes = {{"", "n", {}}}; }, "invalid installer ProgID"},
      {[](Manifest& m) { m.FileTypes = {{"A\\B", "n", {}}}; }, "invalid installer ProgID"},
      {[](Manifest& m) { m.FileTypes = {{"A.B", "n", {"flow"}}}; }, ""},
      {[](Manifest& m) { m.FileTypes = {{"A.B", "n", {".flow"}}}; }, "invalid installer extension"},
      {[](Manifest& m) { m.FileTypes = {{"A.B", "n", {""}}}; }, "invalid installer extension"},
      {[](Manifest& m) { m.FileTypes = {{"A.B", "n", {"a/b"}}}; }, "invalid installer extension"},
      {[](Manifest& m) { m.URLSchemes = {"tarvio"}; }, ""},
      {[](Manifest& m) { m.URLSchemes = {""}; }, "invalid installer URL scheme"},
      {[](Manifest& m) { m.URLSchemes = {std::string("a\0", 2)}; }, "invalid installer URL scheme"},
  };
  for (const auto& c : cases) {
    Manifest m = Good();
    c.change(m);
    auto st = m.Validate();
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
  }
  // The ID becomes the last element of the registry path, so a backslash in it would add a key
  // level.
  EXPECT_EQ(Good().UninstallKey(), "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\com.tarvio.desktop");
}

}  // namespace
}  // namespace tarvio::installer
