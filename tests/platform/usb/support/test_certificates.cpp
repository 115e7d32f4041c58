/*
 * Makes a throwaway authority and, signed by it, one host and one device certificate, for tests of
 * pairing and of TLS with certificates on both sides. instance() issues them and keeps them as PEM
 * text; deviceContext() parses the device's pair and the root back from that text into a server
 * context. Both build inside a static initialiser, which C++ runs once even when several threads
 * arrive together.
 */
#include "test_certificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>

namespace {

struct Issued
{
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
};

QByteArray pem(X509 *cert)
{
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char *data = nullptr;
    // data points into the BIO's own buffer, so the bytes are copied out before BIO_free.
    const long n = BIO_get_mem_data(bio, &data);
    QByteArray out(data, int(n));
    BIO_free(bio);
    return out;
}

QByteArray pem(EVP_PKEY *key)
{
    BIO *bio = BIO_new(BIO_s_mem());
    // The traditional RSA form, which every pairing-record reader takes.
    PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    QByteArray out(data, int(n));
    BIO_free(bio);
    return out;
}

void extension(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext) {
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
}

// Without an issuer the certificate signs itself: its own name and key serve as the issuer's.
Issued issue(const Issued *issuer, long serial, bool authority)
{
    Issued out;
    out.key = EVP_RSA_gen(2048);
    out.cert = X509_new();
    // The field counts from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(out.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial);
    // Starting an hour back keeps a small clock difference from making the certificate not yet
    // valid.
    X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(out.cert), 10L * 365 * 24 * 3600);
    X509_set_pubkey(out.cert, out.key);
    X509_NAME *name = X509_get_subject_name(out.cert);
    const QByteArray cn = authority ? "test pairing authority" : "test pairing peer";
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(cn.constData()), -1, -1, 0);
    X509 *signer = issuer ? issuer->cert : out.cert;
    X509_set_issuer_name(out.cert, X509_get_subject_name(signer));
    extension(out.cert, signer, NID_basic_constraints,
              authority ? "critical,CA:TRUE" : "critical,CA:FALSE");
    // The identifier is a hash of the subject's public key, so the key has to be set before this.
    extension(out.cert, signer, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers every field set above.
    X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256());
    return out;
}

} // namespace

const TestCertificates &TestCertificates::instance()
{
    static const TestCertificates made = [] {
        TestCertificates c;
        Issued root = issue(nullptr, 1, true);
        Issued host = issue(&root, 2, false);
        Issued device = issue(&root, 3, false);
        c.rootCertificate = pem(root.cert);
        c.rootPrivateKey = pem(root.key);
        c.hostCertificate = pem(host.cert);
        c.hostPrivateKey = pem(host.key);
        c.deviceCertificate = pem(device.cert);
        c.devicePrivateKey = pem(device.key);
        for (Issued *i : {&root, &host, &device}) {
            X509_free(i->cert);
            EVP_PKEY_free(i->key);
        }
        return c;
    }();
    return made;
}

SSL_CTX *TestCertificates::deviceContext()
{
    // Kept for the whole process and shared by all callers, who must not free it.
    static SSL_CTX *context = [] {
        const TestCertificates &c = instance();
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        BIO *bio = BIO_new_mem_buf(c.deviceCertificate.constData(), c.deviceCertificate.size());
        X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        bio = BIO_new_mem_buf(c.devicePrivateKey.constData(), c.devicePrivateKey.size());
        EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        bio = BIO_new_mem_buf(c.rootCertificate.constData(), c.rootCertificate.size());
        X509 *root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        SSL_CTX_use_certificate(ctx, cert);
        SSL_CTX_use_PrivateKey(ctx, key);
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), root);
        // Without the second flag, a host that sends no certificate would still complete the
        // handshake.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        // The context and its store hold references of their own, so these calls drop only the
        // local ones.
        X509_free(cert);
        X509_free(root);
        EVP_PKEY_free(key);
        return ctx;
    }();
    return context;
}
