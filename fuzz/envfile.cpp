// The .env loader's parser on any file contents.

#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "envfile/envfile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  auto parsed = envfile::Parse(text);

  // Parse is parseInto from an empty table: the same verdict, and on success the same table.
  envfile::EnvMap lines;
  auto filled = envfile::detail::parseInto(text, lines);
  fuzz::Require(parsed.has_value() == filled.has_value(), "Parse and parseInto disagree");
  if (parsed) fuzz::Require(*parsed == lines, "Parse and parseInto give different tables");
  return 0;
}
