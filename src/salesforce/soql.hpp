#pragma once

// SOQL text the queries share.

#include <string>
#include <string_view>

namespace salesforce {

// `text` as a SOQL string literal: in single quotes, each backslash and single quote escaped with
// a backslash, so that no value can end the literal and change what the query asks.
inline std::string soqlLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace salesforce
