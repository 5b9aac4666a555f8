#include "envfile/envfile.hpp"

#include <unistd.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include <re2/re2.h>

#include "platform/file.hpp"
#include "platform/strings.hpp"
#include "platform/text.hpp"

extern char** environ;

namespace envfile {

namespace {

// The six patterns, compiled once and only read afterwards. They run in Latin-1 mode so that
// "." and [^$] take any byte but a line feed: in UTF-8 mode RE2 would refuse to match a line
// holding a byte that is not valid UTF-8, and keys and values must pass through byte for byte.
struct Patterns {
  static RE2::Options Bytes() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
  }
  RE2 exportRegex{R"re(^\s*(?:export\s+)?(.*?)\s*$)re", Bytes()};
  RE2 singleQuotesRegex{R"re(\A'(.*)'\z)re", Bytes()};
  RE2 doubleQuotesRegex{R"re(\A"(.*)"\z)re", Bytes()};
  RE2 escapeRegex{R"re(\\.)re", Bytes()};
  RE2 unescapeCharsRegex{R"re(\\([^$]))re", Bytes()};
  RE2 expandVarRegex{R"re((\\)?(\$)(\()?\{?([A-Z0-9_]+)?\}?)re", Bytes()};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

using Groups = std::vector<re2::StringPiece>;

re2::StringPiece piece(std::string_view s) {
  // RE2 reports a group that took part in a match by a non-null pointer, so never hand it one.
  return {s.data() != nullptr ? s.data() : "", s.size()};
}

std::string_view view(re2::StringPiece p) { return {p.data(), p.size()}; }

// Replaces every match of `re` in `text`, scanning from left to right without overlap, by what
// `replace(groups)` gives for it. An empty match right after the previous match is skipped.
template <class Replace>
std::string replaceAll(const RE2& re, std::string_view text, Replace replace) {
  const re2::StringPiece subject = piece(text);
  const int count = 1 + re.NumberOfCapturingGroups();
  Groups groups(static_cast<std::size_t>(count));
  std::string out;
  std::size_t pos = 0;     // where the next search starts
  std::size_t copied = 0;  // text before this offset is in `out` already
  std::size_t lastEnd = std::string_view::npos;
  while (pos <= subject.size() &&
         re.Match(subject, pos, subject.size(), RE2::UNANCHORED, groups.data(), count)) {
    const std::size_t begin = static_cast<std::size_t>(groups[0].data() - subject.data());
    const std::size_t end = begin + groups[0].size();
    if (begin == end && begin == lastEnd) {
      pos = begin + 1;
      continue;
    }
    out.append(text.substr(copied, begin - copied));
    out += replace(groups);
    copied = end;
    lastEnd = end;
    pos = end > begin ? end : end + 1;
  }
  out.append(text.substr(copied));
  return out;
}

// The segments of the line that survive comment removal, joined again with "#".
std::string removeComment(std::string_view line) {
  std::vector<std::string_view> segmentsToKeep;
  bool quotesAreOpen = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t hash = line.find('#', start);
    const std::string_view segment =
        line.substr(start, hash == std::string_view::npos ? std::string_view::npos : hash - start);
    const auto doubles = std::count(segment.begin(), segment.end(), '"');
    const auto singles = std::count(segment.begin(), segment.end(), '\'');
    if (doubles == 1 || singles == 1) {
      if (quotesAreOpen) segmentsToKeep.push_back(segment);
      quotesAreOpen = !quotesAreOpen;
    }
    if (segmentsToKeep.empty() || quotesAreOpen) segmentsToKeep.push_back(segment);
    if (hash == std::string_view::npos) break;
    start = hash + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < segmentsToKeep.size(); ++i) {
    if (i > 0) out += '#';
    out.append(segmentsToKeep[i]);
  }
  return out;
}

// A name and value the environment can hold: setenv would cut them at a NUL byte, and refuses
// an empty name or one with "=".
bool settable(const std::string& name, const std::string& value) {
  return !name.empty() && name.find('=') == std::string::npos &&
         name.find('\0') == std::string::npos && value.find('\0') == std::string::npos;
}

std::set<std::string> currentEnv() {
  std::set<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    names.emplace(text.substr(0, text.find('=')));
  }
  return names;
}

}  // namespace

tl::expected<void, Error> Load(const std::vector<std::string>& filenames) {
  for (const std::string& filename : detail::filenamesOrDefault(filenames)) {
    if (auto applied = detail::loadFile(filename, false); !applied) return applied;
  }
  return {};
}

tl::expected<EnvMap, Error> Parse(std::string_view text) {
  EnvMap envMap;
  if (auto parsed = detail::parseInto(text, envMap); !parsed) {
    return tl::make_unexpected(parsed.error());
  }
  return envMap;
}

namespace detail {

std::vector<std::string> filenamesOrDefault(const std::vector<std::string>& filenames) {
  if (filenames.empty()) return {".env"};
  return filenames;
}

tl::expected<void, Error> loadFile(const std::string& filename, bool overload) {
  auto envMap = readFile(filename);
  if (!envMap) return tl::make_unexpected(envMap.error());
  const std::set<std::string> present = currentEnv();
  for (const auto& [name, value] : *envMap) {
    if (present.contains(name) && !overload) continue;
    // A name or value the system refuses is left out without an error.
    if (settable(name, value)) ::setenv(name.c_str(), value.c_str(), 1);
  }
  return {};
}

tl::expected<EnvMap, Error> readFile(const std::string& filename) {
  // Only a regular file of at most 4 MiB is read: a FIFO or a device named .env must neither
  // block the start-up nor fill the memory.
  auto text = platform::ReadSmallFile(filename);
  if (!text)
    return tl::make_unexpected(
        Error(text.error().step() + " " + filename + ": " + text.error().Text()));
  return Parse(*text);
}

tl::expected<std::vector<std::string_view>, Error> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t feed = text.find('\n', pos);
    const bool ended = feed != std::string_view::npos;
    const std::size_t end = ended ? feed : text.size();
    // The line end counts towards the limit; a last line without one must leave a byte free.
    const std::size_t taken = ended ? end + 1 - pos : end - pos;
    if (taken > (ended ? kMaxLineBytes : kMaxLineBytes - 1)) {
      return tl::make_unexpected(Error(platform::Sprintf("line %v too long (more than %v bytes)",
                                                         lines.size() + 1, kMaxLineBytes)));
    }
    std::string_view line = text.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

tl::expected<void, Error> parseInto(std::string_view text, EnvMap& envMap) {
  auto lines = splitLines(text);
  if (!lines) return tl::make_unexpected(lines.error());
  for (std::string_view line : *lines) {
    if (isIgnoredLine(line)) continue;
    auto kv = parseLine(line, envMap);
    if (!kv) return tl::make_unexpected(kv.error());
    envMap[kv->key] = std::move(kv->value);
  }
  return {};
}

tl::expected<KeyValue, Error> parseLine(std::string_view rawLine, const EnvMap& envMap) {
  if (rawLine.empty()) return tl::make_unexpected(Error("zero length string"));
  std::string line(rawLine);
  if (line.find('#') != std::string::npos) line = removeComment(line);

  const std::size_t firstEquals = line.find('=');
  const std::size_t firstColon = line.find(':');
  const char separator = firstColon != std::string::npos &&
                                 (firstEquals == std::string::npos || firstColon < firstEquals)
                             ? ':'
                             : '=';
  const std::size_t at = line.find(separator);
  if (at == std::string::npos) return tl::make_unexpected(Error("Can't separate key from value"));

  const std::string_view keyPart = std::string_view(line).substr(0, at);
  const std::string_view valuePart = std::string_view(line).substr(at + 1);
  KeyValue kv;
  kv.key = replaceAll(patterns().exportRegex, keyPart,
                      [](const Groups& g) { return std::string(view(g[1])); });
  kv.value = parseValue(valuePart, envMap);
  return kv;
}

std::string parseValue(std::string_view rawValue, const EnvMap& envMap) {
  const Patterns& p = patterns();
  std::string_view trimmed = trimSpace(rawValue);
  if (trimmed.size() < 2) return std::string(trimmed);

  const re2::StringPiece subject = piece(trimmed);
  const bool singleQuoted =
      p.singleQuotesRegex.Match(subject, 0, subject.size(), RE2::UNANCHORED, nullptr, 0);
  const bool doubleQuoted =
      p.doubleQuotesRegex.Match(subject, 0, subject.size(), RE2::UNANCHORED, nullptr, 0);
  if (singleQuoted || doubleQuoted) trimmed = trimmed.substr(1, trimmed.size() - 2);
  std::string value(trimmed);

  if (doubleQuoted) {
    value = replaceAll(p.escapeRegex, value, [](const Groups& g) {
      const std::string_view pair = view(g[0]);
      if (pair == "\\n") return std::string("\n");
      if (pair == "\\r") return std::string("\r");
      return std::string(pair);
    });
    value = replaceAll(p.unescapeCharsRegex, value,
                       [](const Groups& g) { return std::string(view(g[1])); });
  }
  if (!singleQuoted) value = expandVariables(value, envMap);
  return value;
}

// The groups of a reference: 1 backslash, 2 dollar sign, 3 opening parenthesis, 4 name. A match
// determines its own groups, so those of the scan are the ones a second match of the matched
// text alone would give.
//
// "$(NAME)" is read like "${NAME)": the parenthesis is passed over as an opening brace would
// be, so it gives the value of NAME followed by ")", and "$(" without a name stays unchanged.
// This keeps the rule "a name in braces or not" the only one, and no command is ever run.
std::string expandVariables(std::string_view v, const EnvMap& m) {
  return replaceAll(patterns().expandVarRegex, v, [&m](const Groups& g) {
    const std::string_view match = view(g[0]);
    if (view(g[1]) == "\\") return std::string(match.substr(1));
    const std::string_view name = view(g[4]);
    if (name.empty()) return std::string(match);
    const auto found = m.find(std::string(name));
    return found != m.end() ? found->second : std::string();
  });
}

bool isIgnoredLine(std::string_view line) {
  const std::string_view trimmed = trimSpace(line);
  return trimmed.empty() || trimmed.front() == '#';
}

std::string_view trimSpace(std::string_view s) { return platform::TrimUnicodeSpace(s); }

}  // namespace detail

}  // namespace envfile
