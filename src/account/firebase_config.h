#pragma once

#include <string>

namespace vigla {

// Where the account lives. The values come from the build (CMake cache
// variables VIGLA_FIREBASE_API_KEY, VIGLA_FIREBASE_PROJECT_ID,
// VIGLA_FIREBASE_AUTH_URL, VIGLA_FIREBASE_TOKEN_URL, VIGLA_FIRESTORE_URL);
// the Firebase emulator variables redirect the services for tests and
// development.
struct FirebaseConfig {
  std::string api_key;        // the project's Web API key; empty: not configured
  std::string project_id;     // empty: not configured
  std::string auth_url;       // base of "/v1/accounts:signInWithPassword"
  std::string token_url;      // base of "/v1/token"
  std::string firestore_url;  // base of "/v1/projects/..."
};

// The build's settings with VIGLA_FIREBASE_API_KEY, VIGLA_FIREBASE_PROJECT_ID,
// FIREBASE_AUTH_EMULATOR_HOST and FIRESTORE_EMULATOR_HOST from the
// environment applied.
FirebaseConfig FirebaseConfigFromBuild();

// A non-empty key or project id replaces the build's: a build made without a
// project can then talk to the emulators, which take any key, or to a
// project of the user's own. Null or empty values change nothing.
FirebaseConfig WithProjectOverrides(FirebaseConfig config, const char* api_key, const char* project_id);

// An emulator host ("host:port", plain HTTP) replaces the service's base:
// the Auth emulator serves both authentication services under their
// production host names as the first path segment. Null or empty hosts
// change nothing.
FirebaseConfig WithEmulatorHosts(FirebaseConfig config, const char* auth_emulator_host,
                                 const char* firestore_emulator_host);

}  // namespace vigla
