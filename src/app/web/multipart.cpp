#include "app/web/multipart.h"

#include "app/core/text.h"

#include <utility>
#include <vector>

namespace zv::web {
namespace {

// The parameters after a header value's first ';' ("form-data; name=\"a\"; filename=\"b\""), names in
// lower case. A quoted value runs to the next quote: browsers send a quote inside a name as %22 and
// a backslash as itself (an old browser's "C:\dir\file.zip"), so a backslash escapes nothing.
std::vector<std::pair<std::string, std::string>> header_parameters(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> found;
  size_t at = value.find(';');
  while (at != std::string_view::npos && at < value.size()) {
    ++at;
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
    const size_t equals = value.find('=', at);
    if (equals == std::string_view::npos) break;
    std::string name = core::lower_ascii(core::trim(std::string(value.substr(at, equals - at))));
    size_t next = equals + 1;
    std::string text;
    if (next < value.size() && value[next] == '"') {
      const size_t close = value.find('"', next + 1);
      if (close == std::string_view::npos) {
        text = std::string(value.substr(next + 1));
        next = value.size();
      } else {
        text = std::string(value.substr(next + 1, close - next - 1));
        next = value.find(';', close + 1);
      }
    } else {
      const size_t end = value.find(';', next);
      text = core::trim(std::string(value.substr(next, end == std::string_view::npos ? value.npos : end - next)));
      next = end;
    }
    found.emplace_back(std::move(name), std::move(text));
    at = next;
  }
  return found;
}

std::optional<std::string> parameter(std::string_view value, const std::string& name) {
  for (auto& [key, text] : header_parameters(value))
    if (key == name) return text;
  return std::nullopt;
}

// The head of a part: header lines separated by CRLF, without the blank line that ends it.
PartHead parse_head(std::string_view head) {
  PartHead part;
  size_t start = 0;
  while (start <= head.size()) {
    size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(start, end - start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string name = core::lower_ascii(core::trim(std::string(line.substr(0, colon))));
      const std::string_view value = line.substr(colon + 1);
      if (name == "content-disposition") {
        part.name = parameter(value, "name").value_or("");
        part.filename = parameter(value, "filename").value_or("");
      } else if (name == "content-type") {
        part.content_type = core::trim(std::string(value));
      }
    }
    start = end + 2;
  }
  return part;
}

constexpr size_t MAX_PADDING = 256;

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t") == std::string_view::npos; }

}  // namespace

std::optional<std::string> MultipartReader::boundary_of(std::string_view content_type) {
  const size_t semicolon = content_type.find(';');
  const std::string media = core::lower_ascii(core::trim(std::string(content_type.substr(0, semicolon))));
  if (media != "multipart/form-data") return std::nullopt;
  auto boundary = parameter(content_type, "boundary");
  // RFC 2046 allows 1 to 70 characters; a little more costs nothing.
  if (!boundary || boundary->empty() || boundary->size() > 200) return std::nullopt;
  return boundary;
}

MultipartReader::MultipartReader(const std::string& boundary, Events events)
    : delimiter_("\r\n--" + boundary), events_(std::move(events)), buffer_("\r\n") {}

MultipartReader::Status MultipartReader::fail(Status status) {
  status_ = status;
  buffer_.clear();
  buffer_.shrink_to_fit();
  return status_;
}

MultipartReader::Status MultipartReader::feed(std::string_view data) {
  if (status_ != Status::Reading) return status_;
  buffer_.append(data);
  for (;;) {
    const size_t before = buffer_.size();
    const State state = state_;
    const Status status = step();
    if (status != Status::Reading) return status;
    if (state_ == state && buffer_.size() == before) return status_;  // needs more bytes
  }
}

MultipartReader::Status MultipartReader::finish() {
  if (status_ == Status::Reading) return fail(Status::Malformed);
  return status_;
}

// One move of the reader over its buffer; it leaves the buffer and the state as they were when it
// needs more bytes.
MultipartReader::Status MultipartReader::step() {
  switch (state_) {
    case State::Preamble: {
      const size_t found = buffer_.find(delimiter_);
      if (found == std::string::npos) {
        // Text before the first delimiter carries nothing; keep only what may begin one.
        if (buffer_.size() >= delimiter_.size()) buffer_.erase(0, buffer_.size() - (delimiter_.size() - 1));
        return status_;
      }
      buffer_.erase(0, found + delimiter_.size());
      state_ = State::AfterDelimiter;
      return status_;
    }
    case State::AfterDelimiter: {
      if (buffer_.size() < 2) return status_;
      if (buffer_.compare(0, 2, "--") == 0) {
        state_ = State::Done;
        status_ = Status::Finished;
        buffer_.clear();
        return status_;
      }
      // The delimiter line may end in a few spaces before its CRLF.
      const size_t line_end = buffer_.find("\r\n");
      if (line_end == std::string::npos) {
        std::string_view seen(buffer_);
        if (seen.back() == '\r') seen.remove_suffix(1);
        return seen.size() > MAX_PADDING || !is_blank(seen) ? fail(Status::Malformed) : status_;
      }
      if (line_end > MAX_PADDING || !is_blank(std::string_view(buffer_).substr(0, line_end)))
        return fail(Status::Malformed);
      buffer_.erase(0, line_end + 2);
      state_ = State::Head;
      return status_;
    }
    case State::Head: {
      size_t head_end = 0;
      size_t skip = 0;
      if (buffer_.compare(0, 2, "\r\n") == 0) {
        skip = 2;  // a part without header lines
      } else {
        head_end = buffer_.find("\r\n\r\n");
        // Without its end in the buffer, the head is at least buffer size - 3 bytes long.
        if (head_end == std::string::npos)
          return buffer_.size() >= MAX_PART_HEAD_BYTES + 4 ? fail(Status::Malformed) : status_;
        skip = head_end + 4;
      }
      if (head_end > MAX_PART_HEAD_BYTES) return fail(Status::Malformed);
      const PartHead head = parse_head(std::string_view(buffer_).substr(0, head_end));
      buffer_.erase(0, skip);
      state_ = State::Content;
      if (!events_.begin_part(head)) return fail(Status::Stopped);
      return status_;
    }
    case State::Content: {
      const size_t found = buffer_.find(delimiter_);
      if (found == std::string::npos) {
        // Everything but a tail that may begin the delimiter is content.
        if (buffer_.size() < delimiter_.size()) return status_;
        const size_t ready = buffer_.size() - (delimiter_.size() - 1);
        if (!events_.part_data(std::string_view(buffer_).substr(0, ready))) return fail(Status::Stopped);
        buffer_.erase(0, ready);
        return status_;
      }
      if (found > 0 && !events_.part_data(std::string_view(buffer_).substr(0, found))) return fail(Status::Stopped);
      if (!events_.end_part()) return fail(Status::Stopped);
      buffer_.erase(0, found + delimiter_.size());
      state_ = State::AfterDelimiter;
      return status_;
    }
    case State::Done:
      return status_;
  }
  return status_;
}

}  // namespace zv::web
