#pragma once

// A marker put into the path and the query of an address, to check that a text made from the
// address (a refusal, an instance address) shows its origin only: a session token or a
// signature travels in the path or the query.

#include <string>
#include <string_view>

namespace fuzz {

inline constexpr std::string_view kCanary = "zqxjkvcanary";

// `address` with the marker right after the first "/", "?" or "#" that follows the authority
// ("scheme://host"), and after the first "?" beyond it; with "/<marker>?<marker>" appended
// when nothing follows the authority, and "?<marker>" when there is none. Only letters are
// inserted, right after a delimiter, so a valid address stays valid and an invalid one stays
// invalid, with the same origin.
inline std::string WithCanary(std::string_view address) {
  const size_t authority = address.find("://");
  std::string out(address);
  if (authority == std::string_view::npos) {
    // No authority: a query only, since an appended "/" could make one ("https:/" + "/...").
    out.append("?").append(kCanary);
    return out;
  }
  const size_t tail = address.find_first_of("/?#", authority + 3);
  if (tail == std::string_view::npos) {
    out.append("/").append(kCanary).append("?").append(kCanary);
    return out;
  }
  out.clear();
  out.append(address.substr(0, tail + 1)).append(kCanary);
  std::string_view rest = address.substr(tail + 1);
  // The query of a path that has one; a fragment ends the search, since what follows "#" is
  // no query.
  const size_t mark = address[tail] == '/' ? rest.find_first_of("?#") : std::string_view::npos;
  if (mark != std::string_view::npos && rest[mark] == '?') {
    out.append(rest.substr(0, mark + 1)).append(kCanary);
    rest = rest.substr(mark + 1);
  }
  out.append(rest);
  return out;
}

inline bool HoldsCanary(std::string_view text) {
  return text.find(kCanary) != std::string_view::npos;
}

}  // namespace fuzz
