#pragma once

#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "account/firebase.h"
#include "account/machine_identity.h"
#include "account/testing/account_emulators.h"
#include "account/vault.h"
#include "base/data_paths.h"
#include "base/files.h"
#include "base/log.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"

namespace vigla {

// What the tests that talk to the account start from: the shared Auth
// emulator, a data folder of the test's own with the log in it, a vault
// there and a fake clock. The Firestore emulator is started by the tests
// that write documents (StartStore).
class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<AuthEmulator*> auth = AuthEmulator::Shared();
    ASSERT_TRUE(auth) << auth.error().message();
    auth_ = *auth;
    SetupLog(paths_.log);
  }

  void StartStore() {
    Result<std::unique_ptr<FirestoreEmulator>> store = FirestoreEmulator::Start(*auth_);
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
  }

  // For the tests that write documents: the Firestore emulator, and a new
  // user signed in on a client of both emulators (fb_, uid_).
  void StartStoreAndSignIn() {
    StartStore();
    if (HasFatalFailure()) return;
    fb_ = NewClient();
    uid_ = SignInNewUser(*fb_);
  }

  // An account client as a fresh start of the agent has it: it shares the
  // vault, and its session is not restored yet.
  std::unique_ptr<Firebase> NewClient() {
    return std::make_unique<Firebase>(EmulatorConfig(*auth_, store_.get()), vault_, clock_);
  }

  // A new user in the Auth emulator, signed in on fb; the user's ID.
  std::string SignInNewUser(Firebase& fb, const std::string& password = "password1") {
    const std::string email = AuthEmulator::NewEmail();
    Result<std::string> uid = auth_->CreateUser(email, password);
    EXPECT_TRUE(uid) << uid.error().message();
    Status status = fb.SignIn(email, password);
    EXPECT_TRUE(status.ok()) << status.message();
    return uid.value_or("");
  }

  std::string Log() const { return ReadFile(paths_.log).value_or(""); }

  AuthEmulator* auth_ = nullptr;
  std::unique_ptr<FirestoreEmulator> store_;
  TempDir data_;
  const DataPaths paths_{data_.Path()};
  Vault vault_{paths_.vault, MachineIdentity{{}, [] { return std::string("test-host"); }}};
  FakeClock clock_;
  // The client and the user signed in on it (StartStoreAndSignIn).
  std::unique_ptr<Firebase> fb_;
  std::string uid_;
};

}  // namespace vigla
