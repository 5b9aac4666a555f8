#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace platform {

// An error value of the platform layer (HTTP, JSON, XML, URL, files): only its text matters to
// callers, who print it.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace platform
