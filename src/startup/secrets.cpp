#include "startup/secrets.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/file.hpp"
#include "platform/log.hpp"

namespace brindlesync {

namespace {

// `path` is shown only when it is not the value of a setting: an operator who wrote the secret
// itself into NAME_FILE would otherwise find it in the log.
std::string unreadable(std::string_view setting, const std::optional<std::string>& path,
                       const platform::Error& error) {
  return "Le fichier de la variable d'environnement '" + std::string(setting) +
         "' ne peut pas être lu : " + error.step() + (path ? " " + *path : std::string()) + ": " +
         error.Text();
}

std::string readableByOthers(std::string_view setting) {
  return "Le fichier de la variable d'environnement '" + std::string(setting) +
         "' est lisible par les autres utilisateurs : retirez-leur la lecture (chmod o-r).";
}

std::string writableByOthers(std::string_view setting) {
  return "Le fichier de la variable d'environnement '" + std::string(setting) +
         "' est modifiable par les autres utilisateurs : retirez-leur l'écriture (chmod o-w).";
}

// A file's value, or why it is refused; `setting` is what the fatal line names. With
// `missingIsNone`, a file that does not exist gives no value rather than a refusal (the file of
// $CREDENTIALS_DIRECTORY, whose path the line may show; a NAME_FILE path it never shows).
tl::expected<std::optional<std::string>, platform::Error> fileValue(std::string_view setting,
                                                                    const std::string& path,
                                                                    bool missingIsNone) {
  auto file = platform::ReadSmallFileAndMode(path, kMaxSecretFileBytes);
  if (!file) {
    if (missingIsNone && file.error().systemError() == ENOENT) return std::nullopt;
    return tl::make_unexpected(file.error().WithText(unreadable(
        setting, missingIsNone ? std::optional<std::string>(path) : std::nullopt, file.error())));
  }
  // Checked as the JWT key is: whoever reads the file holds the credential.
  if ((file->mode & S_IROTH) != 0)
    return tl::make_unexpected(platform::Error(readableByOthers(setting)));
  // Whoever may write it chooses the value: the Teams or Pushgateway address, say.
  if ((file->mode & S_IWOTH) != 0)
    return tl::make_unexpected(platform::Error(writableByOthers(setting)));
  std::string value = std::move(file->text);
  // Editors and `echo` end a file with a line feed, which is no part of a password.
  if (value.ends_with("\r\n")) {
    value.resize(value.size() - 2);
  } else if (value.ends_with('\n')) {
    value.pop_back();
  }
  return value;
}

bool isSet(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

tl::expected<std::string, platform::Error> secretValue(std::string_view name,
                                                       const EnvReader& env) {
  const std::string variable(name);
  const std::string fileVariable = variable + "_FILE";
  const std::optional<std::string> value = env(variable);
  const std::optional<std::string> path = env(fileVariable);
  if (isSet(value) && isSet(path)) {
    return tl::make_unexpected(platform::Error("Les variables d'environnement '" + variable +
                                               "' et '" + fileVariable +
                                               "' sont définies toutes les deux : n'en gardez "
                                               "qu'une."));
  }
  if (isSet(value)) return *value;
  if (isSet(path)) {
    auto read = fileValue(fileVariable, *path, false);
    if (!read) return tl::make_unexpected(std::move(read.error()));
    return std::move(**read);
  }
  const std::optional<std::string> credentials = env("CREDENTIALS_DIRECTORY");
  if (!isSet(credentials)) return std::string();
  auto read = fileValue(variable, *credentials + "/" + variable, true);
  if (!read) return tl::make_unexpected(std::move(read.error()));
  return read->value_or(std::string());
}

std::string readSecret(std::string_view name) {
  auto value = secretValue(name, [](const std::string& variable) -> std::optional<std::string> {
    const char* text = std::getenv(variable.c_str());
    if (text == nullptr) return std::nullopt;
    return std::string(text);
  });
  if (value) return std::move(*value);
  platform::Log().Fatal(value.error().Text());
  return std::string();
}

}  // namespace brindlesync
