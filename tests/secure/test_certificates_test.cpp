// The test certificate set itself, as the secure tests rely on it. Here, beside the other
// tests that import PFX files, because imports share one key container.
#include "test_certificates.h"
#include <gtest/gtest.h>
#include <string.h>
#include <vector>

namespace {

// The set's PFX, as the credentials of a server would open it: the localhost certificate with
// a private key the platform can use.
TEST(TestCertificateSet, ThePfxHoldsTheLocalhostCertificateAndItsKey)
{
    TestCertificates *set = TestCertificates::Get();
    ASSERT_NE(nullptr, set) << TestCertificates::Error();
    std::vector<BYTE> pfx = set->Read("localhost.pfx"), der = set->Read("localhost.der");
    CRYPT_DATA_BLOB blob = {static_cast<DWORD>(pfx.size()), pfx.data()};
    ASSERT_TRUE(PFXIsPFXBlob(&blob));
    wchar_t password[32] = {};
    MultiByteToWideChar(CP_ACP, 0, TestCertificates::kPfxPassword, -1, password, 32);
    HCERTSTORE store = PFXImportCertStore(&blob, password, CRYPT_USER_KEYSET);
    ASSERT_NE(nullptr, store) << std::hex << GetLastError();
    PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(nullptr, cert);
    EXPECT_EQ(der.size(), cert->cbCertEncoded);
    EXPECT_EQ(0, memcmp(der.data(), cert->pbCertEncoded, der.size()));
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
    DWORD spec = 0;
    BOOL mustFree = FALSE;
    EXPECT_TRUE(CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &key, &spec, &mustFree))
        << std::hex << GetLastError();
    if (mustFree)
        CryptReleaseContext(key, 0);
    // Only the leaf is in it.
    EXPECT_EQ(nullptr, CertEnumCertificatesInStore(store, cert));
    CertCloseStore(store, 0);
}

} // namespace
