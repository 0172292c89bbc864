/*
 * Builds a self-signed certificate and its RSA key in memory with OpenSSL and hands both out as
 * PEM text. Make creates and signs the pair, and ThrowAwayCertificate runs it on the first call
 * and returns that same object from then on. A key, signature or PEM text that cannot be made
 * aborts the process, so callers have no error to handle.
 */
#include "jobfiles/testing/test_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <cstdlib>
#include <memory>

namespace vigla::testing {
namespace {

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The pointer leads into the BIO's own buffer, so the text is copied before the BIO is freed.
  return std::string(data, static_cast<size_t>(n));
}

TestCertificate Make() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) std::abort();
  // The version field counts from zero: 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Validity starts an hour back, which allows for a clock that runs slightly behind, and ends
  // 86400 s (one day) from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("00M09A000000000"), -1,
                             -1, 0);
  // Issuer equal to subject, plus a signature by its own key, makes it self-signed. Names, dates
  // and key must be set before X509_sign, which covers them.
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) std::abort();

  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!PEM_write_bio_X509(cert_bio.get(), cert.get()) ||
      !PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    std::abort();
  }
  return {BioText(cert_bio.get()), BioText(key_bio.get())};
}

}  // namespace

const TestCertificate& ThrowAwayCertificate() {
  // Never deleted, so the reference stays valid even for code that runs during process exit.
  static const TestCertificate* certificate = new TestCertificate(Make());
  return *certificate;
}

}  // namespace vigla::testing
