/*
 * Turns a JWT key file that other local users can read into a fatal event and a false result,
 * judging by its permission bits alone.
 */
#include "salesforce/keyFile.hpp"

#include <sys/stat.h>

#include <string>

#include "platform/file.hpp"
#include "platform/log.hpp"

namespace salesforce {

namespace {

std::string keyFileReadableMessage(const std::string& keyName) {
  return "Le fichier de la variable d'environnement '" + keyName +
         "' est lisible par les autres utilisateurs : retirez-leur la lecture (chmod o-r).";
}

}  // namespace

bool CheckKeyFile(const Settings& settings) {
  if (settings.Auth != "jwt") return true;
  auto mode = platform::SmallFileMode(settings.JWTKeyFile);
  // 0640 passes, since only the others' read bit counts; 0644 is refused.
  if (!mode || (*mode & S_IROTH) == 0) return true;
  platform::Log().Fatal(keyFileReadableMessage("SALESFORCE_JWT_KEY_FILE"));
  return false;
}

}  // namespace salesforce
