/*
 * Reduces a serial to one comparable spelling, then judges on that spelling whether it can
 * identify a computer, so normalisation has to come first.
 */
#include "salesforce/serials.hpp"

#include <algorithm>
#include <cctype>

namespace salesforce {

std::string normalisedSerial(std::string_view serial) {
  std::string out;
  out.reserve(serial.size());
  for (char c : serial) {
    // The character functions need a non-negative value; a plain char above 127 may be negative.
    const auto u = static_cast<unsigned char>(c);
    if (std::isspace(u) || c == '-' || c == '.') continue;
    out.push_back(static_cast<char>(std::toupper(u)));
  }
  return out;
}

bool realSerial(std::string_view normalised) {
  // Short placeholders such as "NA" already stop here.
  if (normalised.size() < 5) return false;
  if (std::all_of(normalised.begin(), normalised.end(),
                  [&](char c) { return c == normalised.front(); })) {
    return false;  // one character repeated: 00000, FFFFFFFF, XXXXX
  }
  return std::find(PlaceholderSerials.begin(), PlaceholderSerials.end(), normalised) ==
         PlaceholderSerials.end();
}

}  // namespace salesforce
