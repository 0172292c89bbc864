#include "account/vault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "base/testing/temp_dir.h"

namespace vigla {
namespace {

class VaultTest : public ::testing::Test {
 protected:
  // A machine whose identity is the given text in its first identity file.
  MachineIdentity Machine(const std::string& id_file_text) {
    const std::string path = dir_.File("machine-id-" + std::to_string(machines_++));
    EXPECT_TRUE(WriteFileAtomic(path, id_file_text).ok());
    return MachineIdentity{{path}, [] { return std::string("host"); }};
  }

  JsonObject File() {
    Result<std::string> text = ReadFile(path_);
    EXPECT_TRUE(text);
    Result<JsonValue> parsed = ParseJson(text.value_or(""));
    EXPECT_TRUE(parsed && parsed->IsObject());
    return parsed && parsed->IsObject() ? parsed->AsObject() : JsonObject();
  }

  void Rewrite(const JsonObject& file) { ASSERT_TRUE(WriteFileAtomic(path_, *ToJson(JsonValue(file))).ok()); }

  TempDir dir_;
  const std::string path_ = dir_.File("vault.json");
  int machines_ = 0;
};

TEST_F(VaultTest, RoundTripsInACompactPrivateFile) {
  Vault vault(path_, Machine("4c4c4544-0042\n"));
  EXPECT_EQ(vault.GetSecret("firebase_refresh_token"), "");
  ASSERT_TRUE(vault.SetSecret("firebase_refresh_token", "AMf-token").ok());
  ASSERT_TRUE(vault.SetSecret("a_first", "other").ok());
  EXPECT_EQ(vault.GetSecret("firebase_refresh_token"), "AMf-token");
  EXPECT_EQ(vault.GetSecret("a_first"), "other");
  EXPECT_EQ(vault.GetSecret("never_stored"), "");

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Result<std::string> text = ReadFile(path_);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find_first_of(" \n"), std::string::npos);
  EXPECT_LT(text->find("\"_salt\""), text->find("\"a_first\""));
  EXPECT_LT(text->find("\"a_first\""), text->find("\"firebase_refresh_token\""));
  JsonObject file = File();
  EXPECT_EQ(TextMember(file, "_salt").size(), 24u);
  // Nonce, ciphertext as long as the value, tag.
  EXPECT_EQ(Base64Decode(TextMember(file, "firebase_refresh_token"))->size(), 12u + 9u + 16u);
  EXPECT_EQ(TextMember(file, "firebase_refresh_token").find("AMf"), std::string::npos);
}

TEST_F(VaultTest, AValueCopiedToAnotherNameDoesNotOpen) {
  Vault vault(path_, Machine("id"));
  ASSERT_TRUE(vault.SetSecret("firebase_refresh_token", "secret").ok());
  JsonObject file = File();
  file["stolen"] = file["firebase_refresh_token"];
  Rewrite(file);
  EXPECT_EQ(vault.GetSecret("stolen"), "");
  EXPECT_EQ(vault.GetSecret("firebase_refresh_token"), "secret");
}

TEST_F(VaultTest, OpensOnlyOnTheSameMachine) {
  const MachineIdentity machine = Machine("abc123\n");
  ASSERT_TRUE(Vault(path_, machine).SetSecret("firebase_refresh_token", "secret").ok());
  // The identity file's trailing newline and spaces are not part of it.
  EXPECT_EQ(Vault(path_, Machine("  abc123")).GetSecret("firebase_refresh_token"), "secret");
  EXPECT_EQ(Vault(path_, Machine("abc124")).GetSecret("firebase_refresh_token"), "");
  // Whether there is an entry is known without opening it.
  EXPECT_TRUE(Vault(path_, Machine("abc124")).HasSecret("firebase_refresh_token"));
  EXPECT_FALSE(Vault(path_, machine).HasSecret("_salt"));
  EXPECT_FALSE(Vault(path_, machine).HasSecret("absent"));
}

TEST_F(VaultTest, ALostOrDamagedSaltOpensNothing) {
  Vault vault(path_, Machine("id"));
  ASSERT_TRUE(vault.SetSecret("firebase_refresh_token", "secret").ok());
  const JsonObject original = File();
  for (const char* salt : std::initializer_list<const char*>{nullptr, "", "not base64!", "AAAAAAAAAAAAAAAAAAAAAA=="}) {
    JsonObject file = original;
    if (salt == nullptr) {
      file.erase("_salt");
    } else {
      file["_salt"] = salt;
    }
    Rewrite(file);
    EXPECT_EQ(vault.GetSecret("firebase_refresh_token"), "") << (salt ? salt : "removed");
  }
  // A new secret after the loss works again, under a new salt.
  Rewrite(JsonObject{{"firebase_refresh_token", TextMember(original, "firebase_refresh_token")}});
  ASSERT_TRUE(vault.SetSecret("firebase_refresh_token", "new").ok());
  EXPECT_EQ(vault.GetSecret("firebase_refresh_token"), "new");
  EXPECT_NE(TextMember(File(), "_salt"), TextMember(original, "_salt"));
}

TEST_F(VaultTest, HandEditedFilesReadAsWhatIsReadable) {
  Vault vault(path_, Machine("id"));
  ASSERT_TRUE(vault.SetSecret("firebase_refresh_token", "secret").ok());
  JsonObject file = File();
  file["number"] = 5.0;
  file["short"] = Base64Encode("0123456789");  // shorter than a nonce
  file["garbage"] = "%%%";
  Rewrite(file);
  EXPECT_EQ(vault.GetSecret("firebase_refresh_token"), "secret");
  EXPECT_EQ(vault.GetSecret("number"), "");
  EXPECT_EQ(vault.GetSecret("short"), "");
  EXPECT_EQ(vault.GetSecret("garbage"), "");

  for (const char* text : {"", "not json", "[1,2]", "{\"firebase_refresh_token\":"}) {
    ASSERT_TRUE(WriteFileAtomic(path_, text).ok());
    EXPECT_EQ(vault.GetSecret("firebase_refresh_token"), "") << text;
    ASSERT_TRUE(vault.SetSecret("firebase_refresh_token", "again").ok()) << text;
    EXPECT_EQ(vault.GetSecret("firebase_refresh_token"), "again") << text;
  }
}

TEST_F(VaultTest, DeleteRewritesOnlyWhenTheNameExists) {
  Vault vault(path_, Machine("id"));
  ASSERT_TRUE(vault.SetSecret("firebase_refresh_token", "secret").ok());
  struct stat before {};
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);
  vault.DeleteSecret("absent");
  struct stat after {};
  ASSERT_EQ(::stat(path_.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  vault.DeleteSecret("firebase_refresh_token");
  EXPECT_EQ(vault.GetSecret("firebase_refresh_token"), "");
  JsonObject file = File();
  EXPECT_EQ(file.size(), 1u);
  EXPECT_EQ(file.count("_salt"), 1u);
}

TEST_F(VaultTest, TheSaltIsNotAnEntry) {
  Vault vault(path_, Machine("id"));
  ASSERT_TRUE(vault.SetSecret("firebase_refresh_token", "secret").ok());
  const std::string salt = TextMember(File(), "_salt");
  EXPECT_FALSE(vault.SetSecret("_salt", "mine").ok());
  vault.DeleteSecret("_salt");
  EXPECT_EQ(vault.GetSecret("_salt"), "");
  EXPECT_EQ(TextMember(File(), "_salt"), salt);
  EXPECT_EQ(vault.GetSecret("firebase_refresh_token"), "secret");
}

TEST_F(VaultTest, ConcurrentChangesKeepEveryEntry) {
  Vault vault(path_, Machine("id"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back(
        [&vault, i] { EXPECT_TRUE(vault.SetSecret("entry" + std::to_string(i), "value" + std::to_string(i)).ok()); });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(vault.GetSecret("entry" + std::to_string(i)), "value" + std::to_string(i));
  }
}

TEST(MachineSecret, TakesTheFirstNonEmptyIdentityFile) {
  TempDir dir;
  const std::string blank = dir.File("blank");
  const std::string empty = dir.File("empty");
  const std::string id = dir.File("id");
  ASSERT_TRUE(WriteFileAtomic(blank, " \n\t").ok());
  ASSERT_TRUE(WriteFileAtomic(empty, "").ok());
  ASSERT_TRUE(WriteFileAtomic(id, "\n f00d \n").ok());
  auto host = [] { return std::string("printer-box"); };
  struct Case {
    std::vector<std::string> files;
    std::string want;
  } cases[] = {
      {{id}, "f00d"},
      {{dir.File("missing"), blank, empty, id}, "f00d"},
      {{blank, empty}, "vigla:printer-box"},
      {{}, "vigla:printer-box"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MachineSecret(MachineIdentity{c.files, host}), c.want);
  }
  EXPECT_EQ(MachineSecret(MachineIdentity{{}, [] { return std::string(); }}), "vigla:");
}

}  // namespace
}  // namespace vigla
