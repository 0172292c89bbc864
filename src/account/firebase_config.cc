/*
 * Settles the account's settings in three layers, the later ones winning: the build's macros, then
 * a key and project id from the environment, then the emulator hosts. The two helpers take the
 * settings by value and return the changed copy, so tests can drive them with plain strings
 * instead of real environment variables.
 */
#include "account/firebase_config.h"

#include <cstdlib>

namespace vigla {

FirebaseConfig FirebaseConfigFromBuild() {
  FirebaseConfig config{VIGLA_FIREBASE_API_KEY, VIGLA_FIREBASE_PROJECT_ID, VIGLA_FIREBASE_AUTH_URL,
                        VIGLA_FIREBASE_TOKEN_URL, VIGLA_FIRESTORE_URL};
  config = WithProjectOverrides(std::move(config), std::getenv("VIGLA_FIREBASE_API_KEY"),
                                std::getenv("VIGLA_FIREBASE_PROJECT_ID"));
  return WithEmulatorHosts(std::move(config), std::getenv("FIREBASE_AUTH_EMULATOR_HOST"),
                           std::getenv("FIRESTORE_EMULATOR_HOST"));
}

FirebaseConfig WithProjectOverrides(FirebaseConfig config, const char* api_key, const char* project_id) {
  // getenv gives null for an unset variable, and a std::string must not be assigned from null, so
  // the null test has to come first.
  if (api_key != nullptr && *api_key != '\0') config.api_key = api_key;
  if (project_id != nullptr && *project_id != '\0') config.project_id = project_id;
  return config;
}

FirebaseConfig WithEmulatorHosts(FirebaseConfig config, const char* auth_emulator_host,
                                 const char* firestore_emulator_host) {
  if (auth_emulator_host != nullptr && *auth_emulator_host != '\0') {
    const std::string base = std::string("http://") + auth_emulator_host;
    config.auth_url = base + "/identitytoolkit.googleapis.com";
    config.token_url = base + "/securetoken.googleapis.com";
  }
  if (firestore_emulator_host != nullptr && *firestore_emulator_host != '\0') {
    config.firestore_url = std::string("http://") + firestore_emulator_host;
  }
  return config;
}

}  // namespace vigla
