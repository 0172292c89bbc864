/*
 * Checks the two override helpers of the account settings as pure functions, with tables of inputs
 * and the settings expected back. Each row starts from the same constant build settings, so no row
 * sees another's changes. Null stands for an unset environment variable and "" for one that is set
 * but empty; both must leave the build's value alone.
 */
#include "account/firebase_config.h"

#include <gtest/gtest.h>

namespace vigla {
namespace {

TEST(FirebaseConfig, EmulatorHostsReplaceTheServiceAddresses) {
  const FirebaseConfig build{"key", "project", "https://auth.example", "https://token.example",
                             "https://store.example"};
  struct Case {
    const char* auth;
    const char* firestore;
    std::string auth_url, token_url, firestore_url;
  } cases[] = {
      {nullptr, nullptr, "https://auth.example", "https://token.example", "https://store.example"},
      {"", "", "https://auth.example", "https://token.example", "https://store.example"},
      {"127.0.0.1:9099", nullptr, "http://127.0.0.1:9099/identitytoolkit.googleapis.com",
       "http://127.0.0.1:9099/securetoken.googleapis.com", "https://store.example"},
      {nullptr, "localhost:8080", "https://auth.example", "https://token.example", "http://localhost:8080"},
  };
  for (const Case& c : cases) {
    // The two hosts act independently: a row that gives only the auth host moves both
    // authentication addresses and leaves the store's, and the reverse.
    FirebaseConfig config = WithEmulatorHosts(build, c.auth, c.firestore);
    EXPECT_EQ(config.auth_url, c.auth_url);
    EXPECT_EQ(config.token_url, c.token_url);
    EXPECT_EQ(config.firestore_url, c.firestore_url);
    EXPECT_EQ(config.api_key, "key");
    EXPECT_EQ(config.project_id, "project");
  }
}

TEST(FirebaseConfig, EnvironmentKeyAndProjectReplaceTheBuildsOnlyWhenGiven) {
  const FirebaseConfig build{"", "", "https://auth.example", "https://token.example", "https://store.example"};
  struct Case {
    const char* api_key;
    const char* project_id;
    std::string want_key, want_project;
  } cases[] = {
      {nullptr, nullptr, "", ""},
      {"", "", "", ""},
      {"emulator-key", "demo-vigla", "emulator-key", "demo-vigla"},
  };
  for (const Case& c : cases) {
    FirebaseConfig config = WithProjectOverrides(build, c.api_key, c.project_id);
    EXPECT_EQ(config.api_key, c.want_key);
    EXPECT_EQ(config.project_id, c.want_project);
    EXPECT_EQ(config.auth_url, "https://auth.example");
  }
  // The table's build has no key, so it cannot show that an empty value keeps an existing one;
  // this line does.
  EXPECT_EQ(WithProjectOverrides(FirebaseConfig{"built", "proj", "", "", ""}, "", nullptr).api_key, "built");
}

}  // namespace
}  // namespace vigla
