// Choosing the security provider, and its client half, for one test process.
#pragma once
#include "library_fixture.h"
#include "test_certificates.h"
#include "test_support.h"
#include <string>

// ChooseCorvtlsForThisProcess (test_support.h) as a test's assertion.
inline ::testing::AssertionResult LoadCorvtlsForThisProcess(bool ownClient = false)
{
    std::string why;
    if (!ChooseCorvtlsForThisProcess(ownClient, &why))
        return ::testing::AssertionFailure() << why;
    return ::testing::AssertionSuccess();
}

enum ClientHalf { kPlatformClient, kCorvtlsClient };

// A test run with each client half: the platform's Schannel, and corvtls.dll's own on
// mbedTLS (chosen by the "SecurityClient" setting), with the run's certificates and the
// credentials the test makes, deleted at its end.
struct ClientHalfTest : LibraryTest, ::testing::WithParamInterface<ClientHalf> {
    TestCertificates *set = nullptr;
    LPSECURITYCREDENTIALSA credentials = nullptr;
    bool own = false; // corvtls's client half runs the handshakes

    void SetUp() override
    {
        // Before anything builds a chain: the test CA must be in the Root store by then.
        set = TestCertificates::Get();
        ASSERT_NE(nullptr, set) << TestCertificates::Error();
        LibraryTest::SetUp();
        own = GetParam() == kCorvtlsClient;
        if (own)
            ASSERT_TRUE(LoadCorvtlsForThisProcess(true));
    }
    void TearDown() override
    {
        InetDeleteSecurityCredentialsA(&credentials);
        LibraryTest::TearDown();
    }
};

// The instance names of the two halves, for INSTANTIATE_TEST_SUITE_P.
inline std::string ClientHalfName(const ::testing::TestParamInfo<ClientHalf> &info)
{
    return info.param == kCorvtlsClient ? "Corvtls" : "Platform";
}
