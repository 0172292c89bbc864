#include "net/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace vigla {

Result<std::shared_ptr<SSL_CTX>> NewPrinterTlsContext() {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (ctx == nullptr) return Error(ErrorCode::kInternal, "TLS: " + TlsErrorText());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  if (SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return Error(ErrorCode::kInternal, "TLS: " + TlsErrorText());
  }
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  return ctx;
}

std::string TlsErrorText() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "bilinmeyen hata";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace vigla
