#pragma once

// Log lines carry text that comes from outside (answer bodies, record fields, error texts). A
// terminal would obey the control characters in it (cursor moves, colour, title changes, a
// carriage return that hides what came before), and a line feed in it would make one event two
// lines, the second of which could pass for one of the job's own; so the loggers write those
// characters escaped and the text is shown, never obeyed.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The position of the first character of `text` that must be escaped, or npos. Those are the C0
// controls but tab, DEL, and the C1 controls U+0080 to U+009F (UTF-8 C2 80 to
// C2 9F). A lone byte 0x80 to 0x9F is not a C1 character in UTF-8 and stays as it is.
std::size_t FirstToEscape(std::string_view text);

// Appends `text` to `out` with each such character escaped: a C0 control or DEL as "\x" and two
// lower-case hexadecimal digits ("\x1b"), a C1 control as "\u0080" to "\u009f". A text without
// any is appended byte for byte, without a copy of its own.
void AppendEscaped(std::string& out, std::string_view text);

}  // namespace platform
