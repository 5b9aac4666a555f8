#pragma once

// Default text forms of values, as the log lines and messages print them ("%v").

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform {

// One value in its default text form, and whether it was a text in the first place (the
// leveled logger's joining rule depends on it).
struct TextValue {
  std::string text;
  bool is_text = false;
};

// Shortest decimal form of a float, as "%v" prints it (exponent form for very large or small
// magnitudes).
std::string FormatFloat(double value);

template <class T>
concept HasText = requires(const T& v) {
  { v.Text() } -> std::convertible_to<std::string_view>;
};

template <class T>
TextValue ToTextValue(const T& value) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return {value ? "true" : "false", false};
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return {std::string(std::string_view(value)), true};
  } else if constexpr (std::is_same_v<D, char>) {
    return {std::string(1, value), true};
  } else if constexpr (std::is_integral_v<D>) {
    return {std::to_string(value), false};
  } else if constexpr (std::is_floating_point_v<D>) {
    return {FormatFloat(static_cast<double>(value)), false};
  } else if constexpr (HasText<D>) {
    return {std::string(value.Text()), false};
  } else {
    static_assert(sizeof(T) == 0, "no text form for this type");
  }
}

template <class... Args>
std::vector<TextValue> ToTextValues(const Args&... values) {
  std::vector<TextValue> out;
  out.reserve(sizeof...(values));
  (out.push_back(ToTextValue(values)), ...);
  return out;
}

// Fills the placeholders "%v", "%s" and "%d" of `format` with the values in order; "%%" is a
// percent sign. A placeholder without a value is written "%!v(MISSING)".
std::string FormatWith(std::string_view format, const std::vector<TextValue>& values);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... values) {
  return FormatWith(format, ToTextValues(values...));
}

// The leveled logger's joining rule: one blank between two neighbouring values only where
// neither of them is a text.
std::string JoinLogValues(const std::vector<TextValue>& values);

// The plain logger's joining rule: one blank between every two values.
std::string JoinWithBlanks(const std::vector<TextValue>& values);

}  // namespace platform
