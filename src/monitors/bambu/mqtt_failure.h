#pragma once

namespace vigla {

// Why a connection attempt to a broker failed, or why a connection that the
// broker had accepted ended, as far as the client can tell.
enum class MqttFailure {
  kRefusedCredentials,  // the broker refused the user name and password
  kTlsFailed,           // the TLS handshake did not complete
  kConnectionRefused,   // nothing listens at the address
  kNoAnswer,            // no answer in time, or the address cannot be reached
  kClosedByBroker,      // the broker ended the connection
};

}  // namespace vigla
