/*
 * Feeds multipart bodies to the reader, whole and cut into small pieces, and compares what its
 * callbacks report. The read helper gathers heads, content and ends into an Outcome and checks on
 * the way that they arrive in a sensible order. It feeds until the status leaves Reading, then
 * takes the final verdict from finish. Further tests cover malformed bodies, a receiver that
 * refuses data, and finding the boundary in a content type.
 */
#include "app/web/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::web {
namespace {

struct ReadPart {
  PartHead head;
  std::string content;
  // Counts the data calls for this part, which shows whether content was streamed or held back.
  int pieces = 0;
};

struct Outcome {
  std::vector<ReadPart> parts;
  MultipartReader::Status status;
};

// Feeds `body` in pieces of `piece` bytes (0: whole), then finishes.
Outcome read(const std::string& boundary, const std::string& body, size_t piece = 0) {
  Outcome out;
  // True between a part's head and its end. Both this and the outcome are captured by reference,
  // so they are declared before the reader and outlive it.
  bool open = false;
  MultipartReader reader(boundary, {[&](const PartHead& head) {
                                      EXPECT_FALSE(open);
                                      out.parts.push_back({head, "", 0});
                                      open = true;
                                      return true;
                                    },
                                    [&](std::string_view data) {
                                      EXPECT_TRUE(open);
                                      // A part without content gets a head and an end but no data
                                      // call.
                                      EXPECT_FALSE(data.empty());
                                      out.parts.back().content.append(data);
                                      ++out.parts.back().pieces;
                                      return true;
                                    },
                                    [&] {
                                      EXPECT_TRUE(open);
                                      open = false;
                                      return true;
                                    }});
  MultipartReader::Status status = MultipartReader::Status::Reading;
  // A step of 0 would never advance the loop; one more than the size covers the body in a single
  // feed.
  if (piece == 0) piece = body.size() + 1;
  for (size_t at = 0; at < body.size() && status == MultipartReader::Status::Reading; at += piece)
    status = reader.feed(std::string_view(body).substr(at, piece));
  // A body that breaks off leaves the last feed at Reading, so only finish can tell that it is
  // incomplete. For an empty body the loop does not run at all and this call decides alone.
  out.status = reader.finish();
  return out;
}

using namespace std::string_literals;

// The s suffix keeps the zero byte in the archive part; a plain literal would end the string
// there. The first part holds two near misses: the boundary in mid-line, and a line that starts
// like a delimiter but stops at --Xy.
const std::string FORM =
    "preamble to ignore\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"notes\"\r\n\r\n"
    "line one\r\nline two --XyZ not a delimiter\r\n--Xy\r\n"
    "--XyZ \t \r\n"  // padding after a delimiter; the fuzzer found it refused when read a byte at a time
    "content-disposition: form-data; name=\"empty\"\r\n\r\n"
    "\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"archive\"; filename=\"C:\\Backups\\zelto 1.zip\"\r\n"
    "Content-Type: application/zip\r\n\r\n"
    "PK\x03\x04\r\n\r\n\x00\xff binary\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"photos\"; filename=\"\"\r\n"
    "Content-Type: application/octet-stream\r\n\r\n"
    "\r\n"
    "--XyZ--\r\n"
    "epilogue --XyZ\r\n"s;

TEST(MultipartReader, ReadsPartsTheSameWhateverPiecesTheBodyArrivesIn) {
  // The delimiter with its line break, CRLF--XyZ, is 7 bytes long, so the small sizes cut it at
  // many different places.
  for (const size_t piece : {size_t{0}, size_t{1}, size_t{2}, size_t{5}, size_t{7}, size_t{64}}) {
    const Outcome out = read("XyZ", FORM, piece);
    ASSERT_EQ(out.status, MultipartReader::Status::Finished) << piece;
    ASSERT_EQ(out.parts.size(), 4u) << piece;
    EXPECT_EQ(out.parts[0].head.name, "notes");
    EXPECT_EQ(out.parts[0].head.filename, "");
    // The line break before a delimiter belongs to the delimiter and is left out, while the
    // unfinished --Xy must come back as content.
    EXPECT_EQ(out.parts[0].content, "line one\r\nline two --XyZ not a delimiter\r\n--Xy");
    EXPECT_EQ(out.parts[1].head.name, "empty");
    // The only line break after the blank line belongs to the next delimiter, so nothing is left
    // for the content.
    EXPECT_EQ(out.parts[1].content, "");
    EXPECT_EQ(out.parts[2].head.filename, "C:\\Backups\\zelto 1.zip") << "a backslash escapes nothing";
    EXPECT_EQ(out.parts[2].head.content_type, "application/zip");
    EXPECT_EQ(out.parts[2].content, "PK\x03\x04\r\n\r\n\x00\xff binary"s);
    // A file input left empty still arrives as a part. Its filename is as empty as that of a plain
    // field, so the filename alone does not tell them apart.
    EXPECT_EQ(out.parts[3].head.filename, "");
    EXPECT_EQ(out.parts[3].head.content_type, "application/octet-stream");
  }
}

TEST(MultipartReader, HandsLargeContentOnInPiecesAsItArrives) {
  const std::string content(1 << 20, 'a');
  const std::string body = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n" + content +
                           "\r\n--b--";
  const Outcome out = read("b", body, 65536);
  ASSERT_EQ(out.status, MultipartReader::Status::Finished);
  ASSERT_EQ(out.parts.size(), 1u);
  EXPECT_EQ(out.parts[0].content, content);
  // 1,048,576 bytes in feeds of 65,536 make 16 full pieces, and the head pushes the tail into one
  // more feed.
  EXPECT_GE(out.parts[0].pieces, 16) << "not held back until the part ends";
}

TEST(MultipartReader, RefusesMalformedBodies) {
  // The first 5 characters are the opening delimiter and its line break; one case cuts them off to
  // put a spoiled delimiter in their place.
  const std::string head = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n";
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"no closing delimiter", head + "value\r\n--b\r\n"},
      {"cut inside a part", head + "val"},
      {"no delimiter at all", "just text"},
      {"text after the delimiter", "--b junk\r\n" + head.substr(5) + "v\r\n--b--"},
      {"endless part head", "--b\r\nContent-Disposition: form-data; name=\"" +
                                std::string(MultipartReader::MAX_PART_HEAD_BYTES + 10, 'n')},
      {"empty body", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read("b", c.body).status, MultipartReader::Status::Malformed) << c.what;
    // Pieces of 3 bytes split delimiters and heads, and the verdict must not depend on that.
    EXPECT_EQ(read("b", c.body, 3).status, MultipartReader::Status::Malformed) << c.what << " in pieces";
  }
}

// The data callback returns false, which ends reading at once although the body has no closing
// delimiter yet. The stop is lasting: a later feed reports Stopped again.
TEST(MultipartReader, StopsWhenTheReceiverRefuses) {
  MultipartReader reader("b", {[](const PartHead&) { return true; }, [](std::string_view) { return false; },
                               [] { return true; }});
  EXPECT_EQ(reader.feed("--b\r\n\r\n" + std::string(100, 'x')), MultipartReader::Status::Stopped);
  EXPECT_EQ(reader.feed("more"), MultipartReader::Status::Stopped);
}

// The media type and the parameter name match in any case, and other parameters are passed over.
// Quotes are removed but protect what they enclose, so "a b;c" keeps its space and semicolon. An
// empty boundary counts as none.
TEST(MultipartReader, TakesTheBoundaryOfAFormContentTypeOnly) {
  const struct {
    const char* content_type;
    std::optional<std::string> boundary;
  } cases[] = {
      {"multipart/form-data; boundary=----WebKitFormBoundaryAbC", "----WebKitFormBoundaryAbC"},
      {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b;c\"", "a b;c"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/mixed; boundary=x", std::nullopt},
      {"application/x-www-form-urlencoded", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(MultipartReader::boundary_of(c.content_type), c.boundary) << c.content_type;
}

}  // namespace
}  // namespace zv::web
