// A client certificate from a PFX file, presented by each client half (the platform's
// Schannel, and corvtls.dll's own on mbedTLS) to `openssl s_server -Verify 1`. Here, beside
// the other tests that import PFX files, because the platform's imports share one key
// container: a server test importing its own PFX at the same moment would take the key.
#include "library_fixture.h"
#include "provider_settings.h"
#include "test_certificates.h"
#include <string>

namespace {

using ClientCertificate = ClientHalfTest;

// The server refuses the handshake when no certificate comes or its chain does not verify to
// the set's CA for client authentication: the certificate of a PFX file named in the
// credentials is presented and accepted; without one, or with a certificate not meant for
// clients, the connect fails.
TEST_P(ClientCertificate, IsPresentedWhenTheServerAsks)
{
    TlsServer server("localhost", nullptr, "-Verify 1 -verify_return_error -CAfile ca.pem");
    ASSERT_NE(0, server.port);
    struct {
        const char *what;
        const char *pfx; // the PFX file named in the credentials, and its certificate
        const char *name;
        bool accepted;
    } cases[] = {
        {"the client certificate", "client.pfx", "corvnet test client", true},
        {"no certificate", nullptr, nullptr, false},
        {"a server's certificate", "localhost.pfx", "localhost", false},
    };
    for (auto &c : cases) {
        InetDeleteSecurityCredentialsA(&credentials);
        std::string pfx = c.pfx ? set->Path(c.pfx) : std::string();
        ASSERT_TRUE(InetCreateSecurityCredentialsA(0, c.pfx ? CREDENTIAL_PFXFILE : 0, nullptr,
                                                   c.pfx ? TestCertificates::kPfxPassword : nullptr,
                                                   c.pfx ? pfx.c_str() : nullptr, c.name, nullptr,
                                                   &credentials))
            << c.what;
        SOCKET h = InetConnectExA("localhost", server.port, INET_PROTOCOL_TCP, 10,
                                  INET_OPTION_SECURE, 0, 0, credentials);
        DWORD error = InetGetLastError();
        char line[16] = {};
        INT n = sizeof(line);
        if (c.accepted) {
            ASSERT_NE(INVALID_SOCKET, h) << c.what << std::hex << " " << error;
            // The server sends each line back reversed.
            EXPECT_TRUE(InetWriteLineA(h, "hello", nullptr)) << c.what;
            EXPECT_TRUE(InetReadLineA(h, line, &n))
                << c.what << std::hex << " " << InetGetLastError();
            EXPECT_STREQ("olleh", line) << c.what;
            EXPECT_EQ(0, InetDisconnect(h));
        } else if (own && h != INVALID_SOCKET) {
            // Over TLS 1.3 the client's part of the handshake is over before the server
            // judges its certificate: the server's alert ends the first read.
            EXPECT_TRUE(InetWriteLineA(h, "hello", nullptr)) << c.what;
            EXPECT_FALSE(InetReadLineA(h, line, &n)) << c.what;
            EXPECT_EQ(LN_ERROR_SECURITY_DECRYPTION, InetGetLastError())
                << c.what << std::hex << " " << InetGetLastError();
            InetDisconnect(h);
        } else {
            EXPECT_EQ(INVALID_SOCKET, h) << c.what;
            EXPECT_EQ(LN_ERROR_SECURITY_CONTEXT, error) << c.what << std::hex << " " << error;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Halves, ClientCertificate,
                         ::testing::Values(kPlatformClient, kCorvtlsClient), ClientHalfName);

} // namespace
