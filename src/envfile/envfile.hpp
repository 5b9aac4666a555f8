#pragma once

// Reads files of NAME=value lines (by default ".env" in the working directory) into the process
// environment, without overwriting variables that are already set.
//
// Syntax in short: blank lines and lines starting with "#" are skipped; a line is a key, "=" or
// ":" and a value; "export " before the key is dropped; "#" starts a comment except inside a
// stretch opened by a lone quotation mark; single-quoted values are literal; double-quoted values
// know \n, \r and backslash escapes; unquoted and double-quoted values expand $NAME and ${NAME}
// from earlier lines of the same file (never from the process environment).

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/error.hpp"

namespace envfile {

using Error = platform::Error;

// The variables of one file, by name.
using EnvMap = std::map<std::string, std::string>;

// Applies the files in order (".env" when `filenames` is empty) and stops at the first file that
// fails, giving its error. Nothing of a failing file is set; variables set from earlier files
// stay set. A variable already present in the environment keeps its value, even an empty one.
// Not safe beside other code that reads or writes the environment.
tl::expected<void, Error> Load(const std::vector<std::string>& filenames = {});

// The variables of a file's contents, without touching the environment.
tl::expected<EnvMap, Error> Parse(std::string_view text);

// The steps of Load and Parse, exposed for the tests.
namespace detail {

// A line may take this many bytes counted with its line feed; a last line without line feed
// one byte less.
inline constexpr std::size_t kMaxLineBytes = 65536;

struct KeyValue {
  std::string key;
  std::string value;
};

std::vector<std::string> filenamesOrDefault(const std::vector<std::string>& filenames);

// Applies one file; with `overload` false, present variables keep their values.
tl::expected<void, Error> loadFile(const std::string& filename, bool overload);

// Opens, reads and parses one file, a regular file of at most 4 MiB. Errors read like
// "open .env: no such file or directory" or "open .env: not a regular file".
tl::expected<EnvMap, Error> readFile(const std::string& filename);

// Splits text into lines at line feeds, dropping one carriage return at the end of each line.
// Fails when a line exceeds kMaxLineBytes.
tl::expected<std::vector<std::string_view>, Error> splitLines(std::string_view text);

// Fills `envMap` line by line; on a failing line it stops, leaving the lines before it in
// `envMap`. A line that is too long fails before any line is interpreted.
tl::expected<void, Error> parseInto(std::string_view text, EnvMap& envMap);

tl::expected<KeyValue, Error> parseLine(std::string_view line, const EnvMap& envMap);
std::string parseValue(std::string_view value, const EnvMap& envMap);
std::string expandVariables(std::string_view v, const EnvMap& m);
bool isIgnoredLine(std::string_view line);

// Removes leading and trailing white space in the Unicode sense: the ASCII blanks, tab, line
// feed, vertical tab, form feed, carriage return and the Unicode space characters.
std::string_view trimSpace(std::string_view s);

}  // namespace detail

}  // namespace envfile
