#ifndef USERDB_TESTS_USB_TEST_CERTIFICATES_H
#define USERDB_TESTS_USB_TEST_CERTIFICATES_H

#include <QtCore/QByteArray>

typedef struct ssl_ctx_st SSL_CTX;

// A pairing as a device and a host share it: a certificate authority, and
// a device and a host certificate it issued, all made here when first
// asked for (nothing is read from anywhere). PEM, as pairing records hold
// them.
struct TestCertificates
{
    QByteArray rootCertificate;
    QByteArray rootPrivateKey;
    QByteArray hostCertificate;
    QByteArray hostPrivateKey;
    QByteArray deviceCertificate;
    QByteArray devicePrivateKey;

    static const TestCertificates &instance();
    // The device side's TLS context: the device certificate, and the host
    // certificate required and checked against the authority, as devices do.
    static SSL_CTX *deviceContext();
};

#endif // USERDB_TESTS_USB_TEST_CERTIFICATES_H
