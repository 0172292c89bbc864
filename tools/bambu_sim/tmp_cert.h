/*
 * Makes one self-signed RSA certificate with OpenSSL on first use and keeps it, with its private
 * key, as PEM text until the process ends.
 */
#pragma once
// TEMPORARY until the job-files test helpers reach main.
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <string>

namespace vigla::testing {
struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};
inline const TestCertificate& ThrowAwayCertificate() {
  static const TestCertificate* c = [] {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    // X.509 counts versions from zero, so 2 stands for version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("x"), -1, -1, 0);
    // Issuer and subject are the same name because the certificate signs itself. Signing comes
    // last, since the signature covers the fields set before it.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    BIO* cb = BIO_new(BIO_s_mem());
    BIO* kb = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(cb, cert);
    PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* d = nullptr;
    long n = BIO_get_mem_data(cb, &d);
    auto* t = new TestCertificate;
    // The pointer leads into the BIO's own buffer, so the text is copied before the BIO is freed.
    t->cert_pem.assign(d, n);
    n = BIO_get_mem_data(kb, &d);
    t->key_pem.assign(d, n);
    BIO_free(cb);
    BIO_free(kb);
    X509_free(cert);
    EVP_PKEY_free(key);
    return t;
  }();
  return *c;
}
}  // namespace vigla::testing
