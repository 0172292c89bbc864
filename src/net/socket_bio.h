#pragma once

typedef struct bio_st BIO;

namespace vigla {

// An OpenSSL BIO over a connected socket, for a TLS connection on it. It
// writes with MSG_NOSIGNAL: a peer that goes away must end in an error
// value, not in a SIGPIPE that kills the agent. A socket that would block
// asks the TLS call to be retried (SSL_ERROR_WANT_READ or _WRITE). The
// socket stays the caller's; nullptr when OpenSSL has no memory.
BIO* NewSocketBio(int fd);

}  // namespace vigla
