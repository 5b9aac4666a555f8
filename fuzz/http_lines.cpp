// The header block of an answer as libcurl hands it over, from any bytes: cut after each line
// feed, every line read as the HTTP client's header callback reads it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "check.hpp"
#include "platform/http/http_lines.hpp"

namespace {

using platform::http::HeaderLine;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool Trimmed(std::string_view s) {
  return s.empty() || (!IsBlank(s.front()) && !IsBlank(s.back()));
}

bool Inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void CheckStatus(std::string_view line) {
  const auto status = platform::http::ParseStatusLine(line);
  fuzz::Require(status.has_value() == line.starts_with("HTTP/"), "status line not told apart");
  if (!status) return;
  // The same number as strtol reads from a terminated copy.
  const std::string copy(line);
  const size_t sp = copy.find(' ');
  const long expected =
      sp == std::string::npos ? 0 : std::strtol(copy.c_str() + sp + 1, nullptr, 10);
  fuzz::Require(*status == expected, "the status differs from strtol's reading");
}

void CheckHeader(std::string_view line, bool afterField) {
  const HeaderLine h = platform::http::ParseHeaderLine(line, afterField);
  bool blank = true;
  for (char c : line) blank = blank && IsBlank(c);
  fuzz::Require((h.kind == HeaderLine::Kind::End) == blank, "a blank line not told apart");
  switch (h.kind) {
    case HeaderLine::Kind::Continuation:
      fuzz::Require(afterField && (line.front() == ' ' || line.front() == '\t'),
                    "a continuation without a field before or a blank at the start");
      fuzz::Require(Trimmed(h.value) && !h.value.empty() && Inside(h.value, line),
                    "a continuation's value is not the trimmed line");
      break;
    case HeaderLine::Kind::Field:
      fuzz::Require(h.name.find(':') == std::string_view::npos, "a colon in a field name");
      fuzz::Require(Trimmed(h.name) && Trimmed(h.value), "blanks around a field's name or value");
      fuzz::Require(Inside(h.name, line) && Inside(h.value, line), "a field outside its line");
      break;
    case HeaderLine::Kind::Ignored:
      fuzz::Require(line.find(':') == std::string_view::npos, "a line with a colon ignored");
      break;
    case HeaderLine::Kind::End:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  // The lines, each in its own allocation of exactly its size, so that a read past a line's end
  // is caught even where the next line would follow in the input.
  std::vector<std::string> lines;
  for (size_t start = 0; start < input.size();) {
    const size_t newline = input.find('\n', start);
    const size_t end = newline == std::string_view::npos ? input.size() : newline + 1;
    lines.emplace_back(input.substr(start, end - start));
    start = end;
  }

  size_t fields = 0;
  for (const std::string& owned : lines) {
    const std::unique_ptr<char[]> exact(new char[owned.size()]);
    std::memcpy(exact.get(), owned.data(), owned.size());
    const std::string_view line(exact.get(), owned.size());
    if (line.starts_with("HTTP/")) {
      CheckStatus(line);
      fields = 0;  // a new answer starts afresh
      continue;
    }
    CheckHeader(line, fields != 0);
    if (platform::http::ParseHeaderLine(line, fields != 0).kind == HeaderLine::Kind::Field)
      ++fields;
  }
  // The whole block read as one line, as a server that sends no line feed would have it read.
  const std::unique_ptr<char[]> whole(new char[input.size()]);
  if (!input.empty()) std::memcpy(whole.get(), input.data(), input.size());
  const std::string_view all(whole.get(), input.size());
  CheckStatus(all);
  CheckHeader(all, false);
  CheckHeader(all, true);
  return 0;
}
