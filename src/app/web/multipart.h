// A multipart/form-data body read as it arrives, in pieces of any size: each part's head is parsed
// and its content handed on piece by piece, so that a large file never has to be held whole.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zv::web {

struct PartHead {
  std::string name;      // Content-Disposition name, as sent
  std::string filename;  // Content-Disposition filename, as sent; empty when absent
  std::string content_type;
};

class MultipartReader {
 public:
  // What the reader hands on, in order: begin, any number of data pieces, end, for each part.
  // A callback answering false stops the reader (feed then answers Stopped).
  struct Events {
    std::function<bool(const PartHead&)> begin_part;
    std::function<bool(std::string_view)> part_data;
    std::function<bool()> end_part;
  };
  enum class Status { Reading, Finished, Malformed, Stopped };

  // The boundary of a "multipart/form-data; boundary=..." content type (quoted or not), or nothing.
  static std::optional<std::string> boundary_of(std::string_view content_type);

  // A part's head (its header lines) longer than this is malformed.
  static constexpr size_t MAX_PART_HEAD_BYTES = 16 * 1024;

  MultipartReader(const std::string& boundary, Events events);

  // Reads the next bytes of the body. Once the answer is not Reading, further bytes are ignored
  // (what follows the closing delimiter is the epilogue, which carries nothing).
  Status feed(std::string_view data);
  // Malformed unless the closing delimiter has been read.
  Status finish();

 private:
  enum class State { Preamble, AfterDelimiter, Head, Content, Done };
  Status step();
  Status fail(Status status);

  std::string delimiter_;  // "\r\n--" + boundary; the body's first delimiter may lack the CRLF
  Events events_;
  State state_ = State::Preamble;
  Status status_ = Status::Reading;
  std::string buffer_;  // bytes read but not yet handed on
};

}  // namespace zv::web
