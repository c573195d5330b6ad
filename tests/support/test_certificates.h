// Certificates and TLS servers for the secure-channel tests, made by tests/peers/tls_peer.py
// with the openssl command. The set (see tls_peer.py): "ca" (trusted for the run),
// "localhost" (DNS:localhost and IP:127.0.0.1), "othername" (other.invalid), "addressname"
// (CN=127.0.0.1, DNS:localhost and DNS:127.0.0.1, no address entry), "expired",
// "notyet", "selfsigned", "stranger-ca" (trusted by nobody), "stranger" (localhost, issued by
// stranger-ca), "selfsigned-other" and "expired-other" (other.invalid), "client" (for client
// authentication, CN=corvnet test client); all leaves share leaf.key; localhost.pfx and
// client.pfx hold the localhost and the client certificate with the key, password
// kPfxPassword.
//
// One set serves the whole test run: CTest's fixture "test_certificates" makes it in the
// build tree and puts its CA into the current user's Root store of the test prefix before
// the first program that needs it starts, and takes the CA out after the last one
// (tests/support/test-certificates.sh, trust_test_ca.cpp). No test process changes the
// store. The platform reads the Root store once per process, when the first chain is built,
// so TestCertificates::Get() must come before anything in the program builds a chain; it
// checks that the CA is trusted and fails otherwise.
#pragma once
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#include <string>
#include <vector>

class TestCertificates {
  public:
    static constexpr const char *kPfxPassword = "corvnet";

    // The program's set, made and trusted on the first call; nullptr when that failed, with
    // the reason in Error().
    static TestCertificates *Get();
    static const std::string &Error();

    // The Windows path of a file of the set, such as "localhost.pfx" or "ca.pem".
    std::string Path(const char *file) const;
    // The bytes of a file of the set; empty when it cannot be read.
    std::vector<BYTE> Read(const char *file) const;
    // Certificate NAME (NAME.der) as a peer sends it: in a memory store of its own, with the
    // certificate ISSUER beside it when one is named. The caller frees it with
    // CertFreeCertificateContext; nullptr on failure.
    PCCERT_CONTEXT PeerCertificate(const char *name, const char *issuer = nullptr) const;

    // Starts openssl s_server on 127.0.0.1 with certificate NAME.pem and leaf.key, sending
    // CHAIN.pem along when chain is given, with further s_server arguments. It answers each
    // line with the line reversed (-rev), unless the arguments choose -WWW, -www or -HTTP
    // (-WWW serves the set's files). The port once it listens, 0 on failure.
    unsigned short StartServer(const char *name, const char *chain = nullptr,
                               const char *extraArgs = "");
    // A TLS server on 127.0.0.1 with certificate NAME.pem that completes each handshake and
    // then never reads again (a peer that stops reading). The port, 0 on failure; StopServer
    // ends it and its connections.
    unsigned short StartStallingServer(const char *name);
    // A TLS server on 127.0.0.1 with certificate NAME.pem that answers each request (up to
    // an empty line) with "HTTP/1.0 200 OK", an empty line and kReplyBytes bytes of body
    // (ReplyBody()), without a Content-Length, and then ends the connection with its
    // close-notify (clean) or without one (a cut). The port, 0 on failure.
    unsigned short StartReplyServer(const char *name, bool clean);
    static constexpr size_t kReplyBytes = 50000;
    static std::string ReplyBody();
    void StopServer(unsigned short port);

  private:
    TestCertificates() = default;
    bool Find();
    bool Trusted();
    // The helper that starts s_server processes, on the first server asked for.
    bool StartHelper();
    bool Command(const std::string &line, std::string *answer);
    unsigned short StartHelperServer(const std::string &command);

    SOCKET control = INVALID_SOCKET;
    std::string unixDir;
};

// An s_server of the set for the scope of a test: port is 0 when it could not be started.
struct TlsServer {
    unsigned short port = 0;
    explicit TlsServer(const char *name, const char *chain = nullptr, const char *extraArgs = "")
    {
        if (TestCertificates *set = TestCertificates::Get())
            port = set->StartServer(name, chain, extraArgs);
    }
    ~TlsServer()
    {
        if (port)
            TestCertificates::Get()->StopServer(port);
    }
    TlsServer(const TlsServer &) = delete;
    TlsServer &operator=(const TlsServer &) = delete;
};
