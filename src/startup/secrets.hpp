#pragma once

// The settings that hold a credential, read from a file as well as from the environment. The
// environment of a process reaches its children, `systemctl show` and crash reports; systemd's
// credentials ($CREDENTIALS_DIRECTORY) and the secrets of Kubernetes and podman hand a secret
// over as a file instead, named by NAME_FILE as most server images do.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/error.hpp"

namespace brindlesync {

// The settings whose value may come from a file.
inline constexpr std::array<std::string_view, 6> kSecretSettings = {"RMM_PASSWORD",
                                                                    "SALESFORCE_PWD",
                                                                    "SALESFORCE_SECURITY_TOKEN",
                                                                    "SALESFORCE_CLIENT_SECRET",
                                                                    "TEAMS_URL",
                                                                    "METRICS_PUSHGATEWAY_URL"};

// A secret file holds a password, a token or an address: anything longer is a wrong file.
inline constexpr std::size_t kMaxSecretFileBytes = std::size_t{64} << 10;

// The environment as start-up sees it: a variable's value, none when it is unset.
using EnvReader = std::function<std::optional<std::string>(const std::string& name)>;

// The value of the setting `name`, from the first of these that is set (not empty): the variable
// itself, the file named by NAME_FILE, the file NAME in $CREDENTIALS_DIRECTORY (no such file
// there: no value). A file's content is the value less one final line feed (or CR LF). The
// error is the fatal line's text, which names the setting and never its value: the variable
// and NAME_FILE both set, or a file that cannot be read, is no regular file, is larger than
// kMaxSecretFileBytes or may be read by others (mode & 0004).
tl::expected<std::string, platform::Error> secretValue(std::string_view name, const EnvReader& env);

// The same from the process environment; a refusal is a fatal event and gives the empty text
// (only under the level disable, where a fatal event does not end the process).
std::string readSecret(std::string_view name);

}  // namespace brindlesync
