#pragma once

#include <map>
#include <string>
#include <string_view>

#include "account/machine_identity.h"
#include "base/mutex.h"
#include "base/status.h"

namespace vigla {

// Small secrets sealed with AES-256-GCM under a key derived from the
// machine's identity and the file's salt, each bound to its entry name. No
// secret and no key is kept in memory: every operation reads the file and,
// where it changes something, rewrites it whole (0600, temporary file and
// rename).
//
// Safe to call from several threads: changes are serialised, so two
// read-modify-write cycles cannot lose each other's entry or create two
// different salts. The lock is a leaf: nothing else is locked under it.
class Vault {
 public:
  Vault(std::string path, MachineIdentity identity);

  // The name "_salt" is the file's own and is refused by all three.

  // Seals value under name. Returns the sealing error or that of the final
  // write.
  Status SetSecret(std::string_view name, std::string_view value) EXCLUDES(mu_);
  // The value, or "" when there is none or it cannot be opened (another
  // machine, a lost salt, an edited file).
  std::string GetSecret(std::string_view name) const;
  // Whether an entry of that name is kept, opened or not. Deriving the key
  // takes a tenth of a second or more on a small board, and callers that
  // only ask whether there is something to restore ask it for every write.
  bool HasSecret(std::string_view name) const;
  // Removes the entry; an absent name leaves the file untouched.
  void DeleteSecret(std::string_view name) EXCLUDES(mu_);

 private:
  using Entries = std::map<std::string, std::string, std::less<>>;

  Entries ReadVault() const;
  Status WriteVault(const Entries& entries) const;
  std::string FileKey(std::string_view salt) const;
  Result<std::string> FileProtect(std::string_view plaintext, std::string_view name) const REQUIRES(mu_);
  Result<std::string> FileUnprotect(std::string_view sealed, std::string_view name) const;

  const std::string path_;
  const MachineIdentity identity_;
  Mutex mu_;
};

}  // namespace vigla
