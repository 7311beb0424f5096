#include "server/internal/pi/lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarvio::pi {
namespace {
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A source that hands out the text in pieces of at most `piece` bytes.
RecordLineReader::Source Pieces(std::string text, size_t piece) {
  auto pos = std::make_shared<size_t>(0);
  return [text = std::move(text), piece, pos](char* buf, size_t n) -> base::Result<size_t> {
    size_t take = std::min({n, piece, text.size() - *pos});
    std::copy_n(text.data() + *pos, take, buf);
    *pos += take;
    return take;
  };
}

std::vector<std::string> AllLines(RecordLineReader& reader, std::string* failure = nullptr) {
  std::vector<std::string> lines;
  for (;;) {
    auto next = reader.Next();
    if (!next) {
      if (failure) *failure = next.error().message();
      return lines;
    }
    if (!*next) return lines;
    lines.push_back(**next);
  }
}

TEST(RecordLineReaderTest, SplitsOnLineFeedOnlyAndDropsAnUnfinishedLastLine) {
  // U+2028 and U+2029 are not line breaks; a carriage return stays for the decoder.
  const std::string text = "{\"a\":\"x\xE2\x80\xA8y\xE2\x80\xA9z\"}\n\n{\"b\":1}\r\n{\"partial\":";
  for (size_t piece : {1, 3, 64, 100000}) {
    RecordLineReader reader(Pieces(text, piece));
    EXPECT_THAT(AllLines(reader),
                ElementsAre("{\"a\":\"x\xE2\x80\xA8y\xE2\x80\xA9z\"}\n", "\n", "{\"b\":1}\r\n"))
        << "piece " << piece;
  }
}

TEST(RecordLineReaderTest, TheLimitCountsTheLineFeed) {
  const size_t limit = 100;
  std::string exact(limit - 1, 'x');
  exact += "\n";
  std::string over(limit, 'y');
  over += "\n";
  RecordLineReader reader(Pieces(exact + over + "{}\n", 7), limit);
  std::string failure;
  EXPECT_THAT(AllLines(reader, &failure), ElementsAre(exact));
  EXPECT_EQ(failure, "Pi JSONL record exceeds 100 bytes");

  // A long line without any line feed fails as soon as it passes the limit.
  RecordLineReader endless([](char* buf, size_t n) -> base::Result<size_t> {
    std::fill_n(buf, n, 'z');
    return n;
  });
  auto next = endless.Next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "Pi JSONL record exceeds 67108864 bytes");
}

TEST(RecordLineReaderTest, ReadFailuresAreReturned) {
  int calls = 0;
  RecordLineReader reader([&](char* buf, size_t) -> base::Result<size_t> {
    if (calls++ == 0) {
      buf[0] = '{';
      buf[1] = '}';
      buf[2] = '\n';
      return 3;
    }
    return base::Fail(base::ErrorKind::kOther, "read failed");
  });
  std::string failure;
  EXPECT_THAT(AllLines(reader, &failure), ElementsAre("{}\n"));
  EXPECT_EQ(failure, "read failed");
}

TEST(DecodeRecordTest, FirstValueOfTheLineAsAnObject) {
  struct Case {
    std::string line;
    std::optional<std::string> record;  // compact JSON, none for a failure
  };
  std::vector<Case> cases = {
      {"{\"type\":\"agent_start\"}\n", R"({"type":"agent_start"})"},
      {"{\"type\":\"a\"}\r\n", R"({"type":"a"})"},
      {"  {\"type\":\"a\"} {\"type\":\"b\"} trailing", R"({"type":"a"})"},
      {"null", "{}"},
      {"\n", std::nullopt},
      {"   ", std::nullopt},
      {"[1,2]", std::nullopt},
      {"\"text\"", std::nullopt},
      {"{\"type\": ", std::nullopt},
      {"not json", std::nullopt},
      // Large integers keep every digit.
      {R"({"n":18446744073709551615,"m":-9223372036854775808})", R"({"m":-9223372036854775808,"n":18446744073709551615})"},
      // Invalid UTF-8 inside a string is replaced, never fatal.
      {"{\"t\":\"a\xFF\xC3(b\"}", "{\"t\":\"a\xEF\xBF\xBD(b\"}"},
  };
  // Nested deeper than the JSON limit: malformed, never a crash further on.
  cases.push_back({"{\"type\":\"x\",\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}",
                   std::nullopt});
  for (const Case& c : cases) {
    auto record = DecodeRecord(TrimRecordLine(c.line));
    if (!c.record) {
      EXPECT_FALSE(record) << c.line;
      continue;
    }
    ASSERT_TRUE(record) << c.line;
    EXPECT_EQ(base::DumpJson(*record), *c.record) << c.line;
  }
}

}  // namespace
}  // namespace tarvio::pi
