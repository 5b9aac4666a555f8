#pragma once

// Serial numbers, to know a computer again under a new agent Id (MATCH_BY_SERIAL): how two
// serials compare, and which ones name no computer at all (the placeholders firmware leaves).

#include <array>
#include <string>
#include <string_view>

namespace salesforce {

// Placeholders that firmware and imaging tools leave in the serial field, in their normalised
// form (see normalisedSerial). A serial among them names no computer.
inline constexpr std::array<std::string_view, 15> PlaceholderSerials = {"TOBEFILLEDBYOEM",
                                                                        "DEFAULTSTRING",
                                                                        "SYSTEMSERIALNUMBER",
                                                                        "CHASSISSERIALNUMBER",
                                                                        "NOTSPECIFIED",
                                                                        "NOTAPPLICABLE",
                                                                        "NONE",
                                                                        "N/A",
                                                                        "NA",
                                                                        "INVALID",
                                                                        "UNKNOWN",
                                                                        "SERIAL",
                                                                        "0123456789",
                                                                        "123456789",
                                                                        "SERIALNUMBER"};

// The serial as serials compare: trimmed, upper case, without spaces, dashes and dots.
std::string normalisedSerial(std::string_view serial);

// Whether a normalised serial names a computer: at least 5 characters, not one character
// repeated (all zeros, all F), not a placeholder.
bool realSerial(std::string_view normalised);

}  // namespace salesforce
