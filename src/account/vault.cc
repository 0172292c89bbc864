#include "account/vault.h"

#include "account/crypto.h"
#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "base/random.h"

namespace vigla {
namespace {

constexpr std::string_view kSaltMember = "_salt";
constexpr size_t kFileSaltBytes = 16;
// The cost is paid on each key derivation, thus once per SetSecret and once per GetSecret that
// finds a sealed value. Another count gives another key, and existing entries would no longer
// open.
constexpr int kFileKeyIterations = 200000;
constexpr size_t kKeyBytes = 32;
// The vault holds a refresh token or two; anything larger is not ours.
constexpr size_t kMaxVaultBytes = 1 << 20;

// The salt's bytes; a member that is missing or not Base64 gives none.
std::string DecodeSalt(const std::map<std::string, std::string, std::less<>>& entries) {
  auto it = entries.find(kSaltMember);
  if (it == entries.end()) return std::string();
  return Base64Decode(it->second).value_or(std::string());
}

}  // namespace

Vault::Vault(std::string path, MachineIdentity identity) : path_(std::move(path)), identity_(std::move(identity)) {}

// A missing, oversized or malformed file reads as no entries, so the next SetSecret replaces it
// with a new one.
Vault::Entries Vault::ReadVault() const {
  Entries entries;
  Result<std::string> text = ReadFile(path_, kMaxVaultBytes);
  if (!text) return entries;
  Result<JsonValue> parsed = ParseJson(*text);
  if (!parsed || !parsed->IsObject()) return entries;
  // Members that are not texts (a hand-edited file) are left out; the
  // readable entries stay usable.
  for (const auto& [name, value] : parsed->AsObject()) {
    if (value.IsText()) entries.emplace(name, value.AsText());
  }
  return entries;
}

Status Vault::WriteVault(const Entries& entries) const {
  JsonObject object;
  for (const auto& [name, value] : entries) object.emplace(name, value);
  Result<std::string> text = ToJson(JsonValue(std::move(object)));
  if (!text) return text.error();
  return WriteFileAtomic(path_, *text);
}

std::string Vault::FileKey(std::string_view salt) const {
  return Pbkdf2Sha256(MachineSecret(identity_), salt, kFileKeyIterations, kKeyBytes);
}

Result<std::string> Vault::FileProtect(std::string_view plaintext, std::string_view name) const {
  Entries entries = ReadVault();
  std::string salt = DecodeSalt(entries);
  if (salt.empty()) {
    salt = RandomBytes(kFileSaltBytes);
    entries[std::string(kSaltMember)] = Base64Encode(salt);
    // A failed salt write shows up in the caller's own write.
    (void)WriteVault(entries);
  }
  return AesSeal(FileKey(salt), plaintext, name);
}

Result<std::string> Vault::FileUnprotect(std::string_view sealed, std::string_view name) const {
  std::string salt = DecodeSalt(ReadVault());
  // No salt is created on this path: a new one could not open anything already sealed.
  if (salt.empty()) return Error(ErrorCode::kNotFound, "tuz yok");
  return AesOpen(FileKey(salt), sealed, name);
}

Status Vault::SetSecret(std::string_view name, std::string_view value) {
  if (name == kSaltMember) return Error(ErrorCode::kInvalidArgument, "\"_salt\" kasada ayrılmış bir ad");
  MutexLock lock(mu_);
  Result<std::string> sealed = FileProtect(value, name);
  if (!sealed) return sealed.error();
  // Read only after FileProtect, which may just have written a new salt. Entries read earlier
  // would lack it, and writing them back would leave the value sealed under a lost salt.
  Entries entries = ReadVault();
  entries[std::string(name)] = Base64Encode(*sealed);
  return WriteVault(entries);
}

std::string Vault::GetSecret(std::string_view name) const {
  if (name == kSaltMember) return std::string();
  Entries entries = ReadVault();
  auto it = entries.find(name);
  if (it == entries.end()) return std::string();
  std::optional<std::string> sealed = Base64Decode(it->second);
  if (!sealed || sealed->empty()) return std::string();
  Result<std::string> plain = FileUnprotect(*sealed, name);
  return plain ? *plain : std::string();
}

bool Vault::HasSecret(std::string_view name) const { return name != kSaltMember && ReadVault().contains(name); }

void Vault::DeleteSecret(std::string_view name) {
  if (name == kSaltMember) return;
  MutexLock lock(mu_);
  Entries entries = ReadVault();
  auto it = entries.find(name);
  if (it == entries.end()) return;
  entries.erase(it);
  (void)WriteVault(entries);
}

}  // namespace vigla
