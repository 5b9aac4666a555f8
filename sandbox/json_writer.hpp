// A small streaming JSON writer: the sandbox builds every answer and its state report with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

// Appends `text` to `out` as a JSON string (quotes included). Bytes that are not valid UTF-8
// become U+FFFD so that the output stays valid JSON whatever a client sent.
void AppendJsonString(std::string& out, std::string_view text);

// Writes a number the way the Salesforce service prints doubles in its answers: plain with at
// least one decimal below 10^7 ("1234567.0"), scientific from there on ("1.23456789E8").
std::string JavaDouble(double value);

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view text);
  JsonWriter& OptString(const std::optional<std::string>& text);  // null when absent
  JsonWriter& Int(std::int64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // Inserts an already serialised JSON value as it is.
  JsonWriter& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  // One entry per open object or array: whether it already holds a member.
  std::vector<bool> has_member_;
  bool after_key_ = false;
};

}  // namespace sandbox
