// Platform credentials shared by side and configuration: secure connects with the same
// credentials acquire them once (a platform that caches sessions resumes only for the
// handle that made them), other protocols or another side acquire their own, and the last
// stop of the library gives them back. Against openssl s_server of the test set.
#include "library_fixture.h"
#include "secure/secure.h"
#include "test_certificates.h"
#include <gtest/gtest.h>

namespace {

// Counts the acquisitions and releases of platform credentials through the bound table.
struct CredentialCalls {
    static inline LONG acquired = 0, freed = 0;
    static inline ACQUIRE_CREDENTIALS_HANDLE_FN_A acquire = nullptr;
    static inline FREE_CREDENTIALS_HANDLE_FN release = nullptr;
    static SECURITY_STATUS SEC_ENTRY Acquire(LPSTR principal, LPSTR package, ULONG use, PVOID id,
                                             PVOID data, SEC_GET_KEY_FN getKey, PVOID argument,
                                             PCredHandle credentials, PTimeStamp expiry)
    {
        ++acquired;
        return acquire(principal, package, use, id, data, getKey, argument, credentials, expiry);
    }
    static SECURITY_STATUS SEC_ENTRY Free(PCredHandle credentials)
    {
        ++freed;
        return release(credentials);
    }
    CredentialCalls()
    {
        acquired = freed = 0;
        acquire = g_security.table.AcquireCredentialsHandleA;
        release = g_security.table.FreeCredentialsHandle;
        g_security.table.AcquireCredentialsHandleA = Acquire;
        g_security.table.FreeCredentialsHandle = Free;
    }
    ~CredentialCalls()
    {
        g_security.table.AcquireCredentialsHandleA = acquire;
        g_security.table.FreeCredentialsHandle = release;
    }
};

struct SharedCredentials : LibraryTest {
    TestCertificates *set = nullptr;
    void SetUp() override
    {
        ASSERT_NE(nullptr, set = TestCertificates::Get()) << TestCertificates::Error();
        LibraryTest::SetUp();
        ASSERT_TRUE(LoadSecurityProvider());
    }
};

TEST_F(SharedCredentials, ConnectsWithOneConfigurationAcquireOnce)
{
    TlsServer server("localhost");
    ASSERT_NE(0, server.port);
    CredentialCalls calls;
    LPSECURITYCREDENTIALSA tls12 = nullptr;
    ASSERT_TRUE(InetCreateSecurityCredentialsA(SECURITY_PROTOCOL_TLS1_2, 0, nullptr, nullptr,
                                               nullptr, nullptr, nullptr, &tls12));
    struct {
        const char *what;
        LPSECURITYCREDENTIALSA credentials;
        LONG acquiredAfter;
    } steps[] = {
        {"no record", nullptr, 1},
        {"no record again", nullptr, 1},
        {"TLS 1.2 only", tls12, 2},
        {"TLS 1.2 only again", tls12, 2},
        {"no record a third time", nullptr, 2},
    };
    for (auto &step : steps) {
        SOCKET h = InetConnectExA("localhost", server.port, INET_PROTOCOL_TCP, 10,
                                  INET_OPTION_SECURE, 0, 0, step.credentials);
        ASSERT_NE(INVALID_SOCKET, h) << step.what << std::hex << " " << InetGetLastError();
        EXPECT_EQ(step.acquiredAfter, CredentialCalls::acquired) << step.what;
        EXPECT_EQ(0, InetDisconnect(h));
    }
    EXPECT_EQ(0, CredentialCalls::freed) << "an entry nobody holds stays for the next connect";
    InetDeleteSecurityCredentialsA(&tls12);
    StopLibrary();
    EXPECT_EQ(2, CredentialCalls::freed) << "the last stop gives both back";
    ASSERT_TRUE(StartLibrary());
}

} // namespace
