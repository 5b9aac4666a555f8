#pragma once

// The reading of an answer's status line and header lines, as libcurl hands them over one by
// one (each with its line ending). Pure, so that the reading is tested and fuzzed without a
// server; the HTTP client's header callback applies the result to the answer it builds.

#include <optional>
#include <string_view>

namespace platform::http {

// The status of a line that starts an answer ("HTTP/1.1 200 OK", "HTTP/2 204"): the number
// after the first blank, read like strtol (leading white space, a sign, then digits; 0 when
// there are none; LONG_MAX or LONG_MIN when it overflows), but never past the line's end.
// nullopt when the line does not start with "HTTP/".
std::optional<long> ParseStatusLine(std::string_view line);

// What a header line (not a status line) holds.
struct HeaderLine {
  enum class Kind {
    End,           // blank: the header block is over
    Continuation,  // starts with a blank or a tab and follows a field: `value` goes on it
    Field,         // "name: value"
    Ignored,       // neither (no colon)
  };
  Kind kind = Kind::Ignored;
  std::string_view name;   // Field: without the blanks around it
  std::string_view value;  // Field and Continuation: without the blanks around it
};

// Reads one header line; `after_field` says whether a field came before it in this answer,
// which is what lets a line that starts with a blank continue it (obsolete line folding).
HeaderLine ParseHeaderLine(std::string_view line, bool after_field);

}  // namespace platform::http
