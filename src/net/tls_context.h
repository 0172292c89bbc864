#pragma once

#include <memory>
#include <string>

#include "base/status.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace vigla {

// A TLS client context as printers need it: their certificates are
// self-signed, so the peer is accepted without a chain or host-name check,
// and TLS 1.2 is the highest version offered, since some printer firmware
// never answers a TLS 1.3 hello. It keeps no sessions, so one context can
// serve many printers' connections from several threads.
Result<std::shared_ptr<SSL_CTX>> NewPrinterTlsContext();

// The oldest error in this thread's OpenSSL error queue, as text, taken off
// the queue.
std::string TlsErrorText();

}  // namespace vigla
