/*
 * Feeds hand-written multipart bodies to MultipartReader in short reads and checks names, contents
 * and exact error texts. readAll drives the usual loop: take a part, drain it, take the next, and
 * stop at the first error from either step. A clean end also arrives as an error, the text "EOF",
 * while a failure inside a part's content gets the prefix "content: ", so one string tells where
 * reading ended.
 */
#include "common/message/multipart_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using common::message::MultipartReader;

namespace {

// Hands out the data a few bytes at a time, so boundaries straddle every read and buffer edge.
class ChunkReader : public cabinet::Reader {
 public:
  ChunkReader(std::string data, size_t chunk) : data(std::move(data)), chunk(chunk) {}
  cabinet::ReadResult Read(char* buf, size_t len) override {
    cabinet::ReadResult r;
    if (off >= data.size()) {
      r.err = cabinet::EofError();
      return r;
    }
    // The end of the data is reported by a separate call, after the last bytes went out without an
    // error.
    r.n = std::min({len, chunk, data.size() - off});
    std::memcpy(buf, data.data() + off, r.n);
    off += r.n;
    return r;
  }

 private:
  std::string data;
  size_t chunk;
  size_t off = 0;
};

struct Seen {
  std::vector<std::string> names, files, contents;
  std::string err;
};

Seen readAll(const std::string& body, const std::string& boundary, size_t chunk) {
  ChunkReader in(body, chunk);
  MultipartReader mr(in, boundary);
  Seen s;
  // The cap keeps a reader that never reports an end from looping forever; err would then stay
  // empty, which matches no expected text.
  for (int i = 0; i < 100; ++i) {
    auto [part, err] = mr.NextPart();
    if (err) {
      s.err = err.text;
      break;
    }
    s.names.push_back(part->FormName());
    s.files.push_back(part->FileName());
    auto [content, rerr] = cabinet::ReadAll(*part);
    s.contents.push_back(content);
    if (rerr) {
      s.err = "content: " + rerr.text;
      break;
    }
  }
  return s;
}

}  // namespace

TEST(MultipartReader, ReadsPartsWhateverTheReadSizes) {
  const std::string big(5000, 'z');
  // "--XyZ-not-a-delimiter" starts like a delimiter but no line end follows the boundary, so it
  // has to stay content. The second part also checks lower-case header names and that
  // "dir/sub/r.pdf" is reduced to "r.pdf".
  const std::string body =
      "preamble line\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"a\"\r\n\r\n"
      "one\r\n--XyZ-not-a-delimiter\r\n"
      "--XyZ\r\n"
      "content-disposition: form-data; name=\"f\"; filename=\"dir/sub/r.pdf\"\r\n"
      "Content-Type: application/pdf\r\n\r\n" +
      big + "\r\n--XyZ--\r\nepilogue";
  for (size_t chunk : {1, 7, 64, 4095, 4096, 100000}) {
    Seen s = readAll(body, "XyZ", chunk);
    EXPECT_EQ(s.err, "EOF") << chunk;
    ASSERT_EQ(s.contents.size(), 2u) << chunk;
    EXPECT_EQ(s.names, (std::vector<std::string>{"a", "f"}));
    EXPECT_EQ(s.files, (std::vector<std::string>{"", "r.pdf"}));
    EXPECT_EQ(s.contents[0], "one\r\n--XyZ-not-a-delimiter");
    EXPECT_EQ(s.contents[1], big);
  }
}

TEST(MultipartReader, FailureTexts) {
  // "--b--" closes the body and gives plain "EOF"; input that stops without it, even empty input,
  // gives the longer NextPart text. In the last row "--bb" merely begins like the delimiter, so
  // the second part never ends.
  const std::pair<std::string, std::string> cases[] = {
      // Ends right after a part's content: the next delimiter is never found.
      {"--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\nabc", "content: unexpected EOF"},
      {"--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nabc\r\n--b", "multipart: NextPart: EOF"},
      // Ends inside the header block.
      {"--b\r\nContent-Disposition: form-data; name=\"f\"\r\n", "unexpected EOF"},
      {"--b\r\nno colon here\r\n\r\n", "malformed MIME header: missing colon: \"no colon here\""},
      {"--b\r\n bad: first\r\n\r\n", "malformed MIME header initial line:  bad: first"},
      {"--b\r\nA\x01: v\r\n\r\n", "malformed MIME header line: A\x01: v"},
      {"", "multipart: NextPart: EOF"},
      {"--b--", "EOF"},
      {"--b\r\n\r\nx\r\n--b\r\ngarbage\r\n", "malformed MIME header: missing colon: \"garbage\""},
      {"--b\r\n\r\nx\r\n--b\r\n\r\ny\r\n--bb\r\n", "content: unexpected EOF"},
  };
  for (const auto& [body, want] : cases) {
    Seen s = readAll(body, "b", 5);
    EXPECT_EQ(s.err, want) << body;
  }
  // Content cut off without its delimiter reads as an unexpected end.
  Seen s = readAll("--b\r\n\r\nabc", "b", 2);
  EXPECT_EQ(s.err, "content: unexpected EOF");
  EXPECT_EQ(readAll("--\r\n", "", 3).err, "multipart: boundary is empty");
}

TEST(MultipartReader, TakesBareLineFeeds) {
  // The line feed before a delimiter belongs to the delimiter, so the content is "v1" without it.
  // The second part has an empty header block.
  Seen s = readAll("--b\nContent-Disposition: form-data; name=\"k\"\n\nv1\n--b\n\nv2\n--b--\n", "b", 3);
  EXPECT_EQ(s.err, "EOF");
  EXPECT_EQ(s.contents, (std::vector<std::string>{"v1", "v2"}));
}

TEST(MultipartReader, UnreadPartsAreSkipped) {
  // The first part is never read, so the second NextPart has to discard its 50000 bytes over many
  // reads of at most 999.
  ChunkReader in("--b\r\n\r\n" + std::string(50000, 'q') + "\r\n--b\r\nX-N: 2\r\n\r\nsecond\r\n--b--\r\n", 999);
  MultipartReader mr(in, "b");
  ASSERT_FALSE(mr.NextPart().err);
  auto [p2, err] = mr.NextPart();
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(p2->HeaderGet("X-N"), "2");
  EXPECT_EQ(cabinet::ReadAll(*p2).value, "second");
  EXPECT_EQ(mr.NextPart().err.text, "EOF");
}
