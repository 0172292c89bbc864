#include "base/files.h"
#include "base/json.h"
#include "base/settings.h"
#include "install/commands.h"

namespace vigla {

int ResetPanel(const Machine& m) {
  const ServicePaths paths(m.root);
  // The folder belongs to the service user, who may put a link, a FIFO or a
  // second name of a root-only file in the settings' place: what root reads
  // through it must not reach a file that user can read. Such a file is
  // replaced by one with only the reset's members.
  Result<std::string> text = ReadFileOfFolderOwner(paths.settings, 1u << 20);
  if (!text && text.error().code() != ErrorCode::kInvalidArgument) {
    m.out << "Ayar dosyası bulunamadı: " << text.error().message() << "\n";
    return 1;
  }
  // The file is edited as a plain object, so members that this version does
  // not know survive the reset.
  JsonObject settings;
  if (Result<JsonValue> parsed = text ? ParseJson(*text) : Result<JsonValue>(text.error());
      parsed && parsed->IsObject()) {
    settings = std::move(parsed->AsObject());
  }
  const std::string code = NewSetupCode();
  settings["panelPasswordHash"] = "";
  settings["setupCode"] = code;

  Result<std::string> encoded = ToIndentedJson(JsonValue(std::move(settings)));
  // Through a temporary file and a rename: the service must never find a
  // half-written file. The service user stays the owner so it can read it;
  // the owner is set on the open file, as the folder belongs to the service
  // user, who could swap a link in under any path named there.
  Status written = encoded ? WriteFileAtomic(paths.settings, *encoded, {.keep_owner = true}) : encoded.error();
  if (!written.ok()) {
    m.out << "Yazılamadı: " << written.message() << "\n";
    return 1;
  }
  (void)m.run("systemctl", {"restart", kUnitName}, ChildOutput::kJoined);
  m.out << "Panel şifresi sıfırlandı. Yeni kurulum kodu: " << code << "\n";
  return 0;
}

}  // namespace vigla
