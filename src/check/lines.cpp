#include "check/lines.hpp"

#include <algorithm>

#include "platform/log_escape.hpp"

namespace brindlesync::check {

std::string FormatLine(const CheckLine& line) {
  std::string text = line.ok ? "ok   " : "FAIL ";
  platform::AppendEscaped(text, line.subject);
  if (!line.ok && !line.hint.empty()) {
    text += " \xE2\x80\x94 ";  // an em dash between what is wrong and what to do
    platform::AppendEscaped(text, line.hint);
  }
  return text + "\n";
}

bool AllOk(const std::vector<CheckLine>& lines) {
  return std::all_of(lines.begin(), lines.end(), [](const CheckLine& l) { return l.ok; });
}

}  // namespace brindlesync::check
