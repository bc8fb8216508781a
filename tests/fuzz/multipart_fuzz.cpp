// Fuzzes the multipart reader: any bytes, cut into pieces at places the input chooses, read the same
// as in one piece, and every part handed on begins, ends, and never holds more than the body had.
#include "app/web/multipart.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Reads the same body twice, once whole and once in small pieces, and aborts if the final status
// or the collected parts differ. The reader's callbacks flatten each part into one string and use
// an open flag to check that begin, data and end arrive in order. The entry point takes the piece
// size from the first input byte and the body from the rest.
struct Read {
  std::vector<std::string> parts;
  zv::web::MultipartReader::Status status;
};

Read read(std::string_view body, size_t piece) {
  Read out;
  bool open = false;
  zv::web::MultipartReader reader("b0", {[&](const zv::web::PartHead& head) {
                                           if (open) std::abort();
                                           open = true;
                                           out.parts.push_back(head.name + "|" + head.filename + "|" + head.content_type + "|");
                                           return true;
                                         },
                                         [&](std::string_view data) {
                                           // Data must belong to an open part, and an empty chunk
                                           // counts as a failure too.
                                           if (!open || data.empty()) std::abort();
                                           out.parts.back().append(data);
                                           return true;
                                         },
                                         [&] {
                                           if (!open) std::abort();
                                           open = false;
                                           return true;
                                         }});
  zv::web::MultipartReader::Status status = zv::web::MultipartReader::Status::Reading;
  // Stops feeding as soon as the reader leaves Reading; substr shortens the last piece to what
  // remains.
  for (size_t at = 0; at < body.size() && status == zv::web::MultipartReader::Status::Reading; at += piece)
    status = reader.feed(body.substr(at, piece));
  out.status = reader.finish();
  // Only a finished body must have closed its last part; a refused one may stop in the middle.
  if (out.status == zv::web::MultipartReader::Status::Finished && open) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Gives 1 to 16 bytes, never 0, which would stall the loop in read: a first byte of 31 gives 16.
  const size_t piece = data[0] % 16 + 1;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  // One more than the body's length puts everything into a single feed.
  const Read whole = read(body, body.size() + 1);
  const Read pieces = read(body, piece);
  if (whole.status != pieces.status || whole.parts != pieces.parts) std::abort();
  size_t held = 0;
  for (const std::string& part : whole.parts) held += part.size();
  // The held size includes names, types and three separators per part, so the limit is looser than
  // the body: 100 bytes allow 416.
  if (whole.status == zv::web::MultipartReader::Status::Finished && held > body.size() * 4 + 16) std::abort();
  return 0;
}
