// The check of a server's certificate against the platform's CryptoAPI, on certificates that
// openssl made for this run, and the tables that turn the platform's values into what the
// security information reports.
#include "library_fixture.h"
#include "secure/secure.h"
#include "test_certificates.h"
#include <gtest/gtest.h>
#include <string.h>
#include <vector>

namespace {

// Fixture for the tests that need real certificates. It only borrows the set and does not free it.
struct Certificates : LibraryTest {
    TestCertificates *set = nullptr;

    // A failed ASSERT here keeps the test body from running, so the tests can use set and the
    // security functions without checking them again.
    void SetUp() override
    {
        // Before anything builds a chain: the test CA must be in the Root store by then.
        set = TestCertificates::Get();
        ASSERT_NE(nullptr, set) << TestCertificates::Error();
        LibraryTest::SetUp();
        ASSERT_TRUE(LoadSecurityProvider());
    }
};

// Each fault class is the very flag that opts in to accepting it, so a mask of faults can be held
// directly against a mask of options.
const DWORD kUntrusted = CREDENTIAL_ACCEPT_UNTRUSTED, kName = CREDENTIAL_ACCEPT_NAME_MISMATCH,
            kTime = CREDENTIAL_ACCEPT_EXPIRED, kOther = CREDENTIAL_ACCEPT_INVALID;

// The verdict is a single code, while the faults add up. An expired certificate for the wrong host
// still has the verdict CERT_E_EXPIRED, but its faults are kTime | kName, so accepting the expiry
// alone cannot hide the wrong name.
TEST_F(Certificates, EachClassOfCertificateGetsItsVerdict)
{
    struct {
        // sentIssuer names the certificate the peer sends along with its own, nullptr when it
        // sends just the leaf. It decides how far a chain can be built: "stranger" alone ends in
        // CERT_E_UNTRUSTEDCA, with "stranger-ca" in CERT_E_UNTRUSTEDROOT.
        const char *cert, *sentIssuer;
        const wchar_t *host;
        HRESULT verdict;
        DWORD faults;
    } cases[] = {
        {"localhost", nullptr, L"localhost", S_OK, 0},
        {"localhost", "ca", L"localhost", S_OK, 0},
        {"othername", nullptr, L"other.invalid", S_OK, 0},
        {"othername", nullptr, L"localhost", CERT_E_CN_NO_MATCH, kName},
        // A dotted address is checked as the name it is; this certificate names no address.
        {"othername", nullptr, L"127.0.0.1", CERT_E_CN_NO_MATCH, kName},
        {"expired", nullptr, L"localhost", CERT_E_EXPIRED, kTime},
        {"expired", nullptr, L"other.invalid", CERT_E_EXPIRED, kTime | kName},
        {"notyet", nullptr, L"localhost", CERT_E_EXPIRED, kTime},
        {"selfsigned", nullptr, L"localhost", CERT_E_UNTRUSTEDROOT, kUntrusted},
        {"selfsigned", nullptr, L"other.invalid", CERT_E_UNTRUSTEDROOT, kUntrusted | kName},
        // The issuer neither sent nor known: the chain stops short of a root.
        {"stranger", nullptr, L"localhost", CERT_E_UNTRUSTEDCA, kUntrusted},
        {"stranger", nullptr, L"other.invalid", CERT_E_UNTRUSTEDCA, kUntrusted | kName},
        // The issuer sent, but a root nobody trusts.
        {"stranger", "stranger-ca", L"localhost", CERT_E_UNTRUSTEDROOT, kUntrusted},
    };
    for (auto &c : cases) {
        // The host is narrowed one character at a time, which is enough because the hosts in the
        // table are plain ASCII.
        std::string label = std::string(c.cert) + (c.sentIssuer ? " + " : "") +
                            (c.sentIssuer ? c.sentIssuer : "") + " for " +
                            std::string(c.host, c.host + wcslen(c.host));
        PCCERT_CONTEXT cert = set->PeerCertificate(c.cert, c.sentIssuer);
        ASSERT_NE(nullptr, cert) << label;
        // Neither value is an expected result, so an output the check leaves unwritten fails the
        // comparison, also in the rows that expect 0.
        DWORD verdict = 0xDEAD, faults = 0xDEAD;
        // TRUE is expected for the bad certificates too: the return value says that the check
        // could be carried out, and what it found is in verdict and faults.
        EXPECT_TRUE(CheckServerCertificate(cert, c.host, &verdict, &faults)) << label;
        EXPECT_EQ(static_cast<DWORD>(c.verdict), verdict) << label << std::hex << " " << verdict;
        EXPECT_EQ(c.faults, faults) << label << std::hex << " " << faults;
        // Each row gets a context of its own to release. The checks since the ASSERT are EXPECTs,
        // so a failing row still comes here and the loop goes on.
        CertFreeCertificateContext(cert);
    }
}

// Counts the chains the library builds, through its bound entry.
struct ChainCount {
    static inline LONG chains = 0;
    static inline decltype(g_security.CertGetCertificateChain) original = nullptr;
    static BOOL WINAPI Counting(HCERTCHAINENGINE engine, PCCERT_CONTEXT cert, LPFILETIME time,
                                HCERTSTORE store, PCERT_CHAIN_PARA para, DWORD flags,
                                LPVOID reserved, PCCERT_CHAIN_CONTEXT *chain)
    {
        ++chains;
        return original(engine, cert, time, store, para, flags, reserved, chain);
    }
    ChainCount()
    {
        original = g_security.CertGetCertificateChain;
        g_security.CertGetCertificateChain = Counting;
        ForgetCertificateVerdicts();
    }
    ~ChainCount()
    {
        g_security.CertGetCertificateChain = original;
        ForgetCertificateVerdicts();
    }
    // The chains one check of the certificate for the host built, and its verdict.
    LONG Check(PCCERT_CONTEXT cert, const wchar_t *host, DWORD *verdict)
    {
        LONG before = chains;
        DWORD faults = 0;
        *verdict = 0xDEAD;
        EXPECT_TRUE(CheckServerCertificate(cert, host, verdict, &faults));
        return chains - before;
    }
};

TEST_F(Certificates, ACleanVerdictIsKeptForItsCertificateAndNameAndAFaultNever)
{
    ChainCount count;
    PCCERT_CONTEXT good = set->PeerCertificate("localhost");
    PCCERT_CONTEXT self = set->PeerCertificate("selfsigned");
    PCCERT_CONTEXT other = set->PeerCertificate("othername");
    ASSERT_TRUE(good && self && other);
    DWORD verdict = 0;
    EXPECT_EQ(1, count.Check(good, L"localhost", &verdict));
    EXPECT_EQ(0u, verdict);
    EXPECT_EQ(0, count.Check(good, L"localhost", &verdict)) << "the clean verdict is kept";
    EXPECT_EQ(0u, verdict);
    EXPECT_EQ(0, count.Check(good, L"LocalHost", &verdict)) << "names compare without case";
    // Another name, another certificate for the name, or one with a fault: built every time.
    EXPECT_EQ(1, count.Check(good, L"other.invalid", &verdict));
    EXPECT_EQ(static_cast<DWORD>(CERT_E_CN_NO_MATCH), verdict);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(1, count.Check(self, L"localhost", &verdict)) << "an untrusted one, run " << i;
        EXPECT_EQ(static_cast<DWORD>(CERT_E_UNTRUSTEDROOT), verdict);
        EXPECT_EQ(1, count.Check(other, L"localhost", &verdict)) << "a wrong name, run " << i;
        EXPECT_EQ(static_cast<DWORD>(CERT_E_CN_NO_MATCH), verdict);
    }
    EXPECT_EQ(0, count.Check(good, L"localhost", &verdict)) << "still kept beside the others";
    ForgetCertificateVerdicts();
    EXPECT_EQ(1, count.Check(good, L"localhost", &verdict));
    for (PCCERT_CONTEXT cert : {good, self, other})
        CertFreeCertificateContext(cert);
}

// A change below the machine's certificate stores drops what was kept. The machine's key is
// a private one for this process (RegOverridePredefKey), made after the first chain: the
// platform's chain engine has read the real stores by then, and the stores of the prefix
// are never changed here.
TEST_F(Certificates, AChangeOfTheCertificateStoresDropsTheKeptVerdicts)
{
    ChainCount count;
    PCCERT_CONTEXT good = set->PeerCertificate("localhost");
    ASSERT_NE(nullptr, good);
    char own[64];
    wsprintfA(own, "Software\\corvnet-tests\\machine-%lu", GetCurrentProcessId());
    HKEY machine = nullptr, stores = nullptr, certificates = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, own, 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &machine, nullptr));
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExA(machine, "Software\\Microsoft\\SystemCertificates", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &stores, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_LOCAL_MACHINE, machine));
    DWORD verdict = 0;
    EXPECT_EQ(1, count.Check(good, L"localhost", &verdict));
    EXPECT_EQ(0u, verdict);
    EXPECT_EQ(0, count.Check(good, L"localhost", &verdict));
    // A root store's key appears: the kept verdict goes, and the next check builds the chain.
    EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExA(stores, "Root\\Certificates", 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &certificates, nullptr));
    EXPECT_EQ(1, count.Check(good, L"localhost", &verdict));
    EXPECT_EQ(0u, verdict);
    EXPECT_EQ(0, count.Check(good, L"localhost", &verdict)) << "kept again, watched afresh";
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    ForgetCertificateVerdicts();
    RegCloseKey(certificates);
    RegCloseKey(stores);
    RegCloseKey(machine);
    RegDeleteTreeA(HKEY_CURRENT_USER, own);
    CertFreeCertificateContext(good);
}

// Works on the plain library fixture: the state is set by hand, so no certificates are needed.
struct SecurityInfoState : LibraryTest {};

TEST_F(SecurityInfoState, AFailedLoadIsReportedOnEveryHandleAfterTheRecordIsCleared)
{
    SOCKET h = InetListen(INET_ADDRESS_LOOPBACK, 0);
    ASSERT_NE(INVALID_SOCKET, h);
    LONG state = g_security.state;
    g_security.state = SECURITY_FAILED;
    BYTE bytes[sizeof(SECURITYINFOA) + 8];
    const DWORD kGiven = sizeof(SECURITYINFOA) + 4;
    memset(bytes, 0xCC, sizeof(bytes));
    *reinterpret_cast<DWORD *>(bytes) = kGiven;
    InetSetLastError(0);
    EXPECT_FALSE(InetGetSecurityInformationA(h, reinterpret_cast<LPSECURITYINFOA>(bytes)));
    EXPECT_EQ(LN_ERROR_SECURITY_NOT_INITIALIZED, InetGetLastError());
    EXPECT_EQ(sizeof(SECURITYINFOA), *reinterpret_cast<DWORD *>(bytes));
    for (DWORD i = 4; i < kGiven; i++)
        EXPECT_EQ(0, bytes[i]) << i;
    SECURITYINFOW w = {};
    w.dwSize = sizeof(w);
    InetSetLastError(0);
    EXPECT_FALSE(InetGetSecurityInformationW(h, &w));
    EXPECT_EQ(LN_ERROR_SECURITY_NOT_INITIALIZED, InetGetLastError());
    g_security.state = state;
}

// Two mappings of the same code are checked side by side: the status that is reported and the
// class that must be opted in to. They are not one to one: a revoked certificate has a status of
// its own but shares the class kOther with the invalid ones.
TEST(CertificateTables, EachVerdictHasItsStatusAndClass)
{
    // Codes without an entry of their own fall to INVALID and kOther. The last row, 1, shows that
    // this holds even for a value that is not a failure HRESULT; S_OK alone counts as valid.
    struct {
        HRESULT code;
        DWORD status, fault;
    } cases[] = {
        {S_OK, SECURITY_CERTIFICATE_VALID, 0},
        {CERT_E_CN_NO_MATCH, SECURITY_CERTIFICATE_NOMATCH, kName},
        {CERT_E_EXPIRED, SECURITY_CERTIFICATE_EXPIRED, kTime},
        {CERT_E_REVOKED, SECURITY_CERTIFICATE_REVOKED, kOther},
        {CERT_E_UNTRUSTEDROOT, SECURITY_CERTIFICATE_UNTRUSTED, kUntrusted},
        {CERT_E_UNTRUSTEDTESTROOT, SECURITY_CERTIFICATE_UNTRUSTED, kUntrusted},
        {TRUST_E_EXPLICIT_DISTRUST, SECURITY_CERTIFICATE_UNTRUSTED, kUntrusted},
        {CERT_E_UNTRUSTEDCA, SECURITY_CERTIFICATE_UNTRUSTED, kUntrusted},
        {CERT_E_CHAINING, SECURITY_CERTIFICATE_INVALID, kOther},
        {CERT_E_WRONG_USAGE, SECURITY_CERTIFICATE_INVALID, kOther},
        {TRUST_E_CERT_SIGNATURE, SECURITY_CERTIFICATE_INVALID, kOther},
        {CERT_E_VALIDITYPERIODNESTING, SECURITY_CERTIFICATE_INVALID, kOther},
        {E_FAIL, SECURITY_CERTIFICATE_INVALID, kOther},
        {1, SECURITY_CERTIFICATE_INVALID, kOther},
    };
    for (auto &c : cases) {
        DWORD code = static_cast<DWORD>(c.code);
        EXPECT_EQ(c.status, CertificateStatusFromError(code)) << std::hex << code;
        EXPECT_EQ(c.fault, CertificateFaultClass(code)) << std::hex << code;
    }
}

// Acceptance needs the options to cover all the fault bits. With kUntrusted | kName, opting in to
// CREDENTIAL_ACCEPT_UNTRUSTED leaves kName uncovered and the certificate is refused; with both
// flags it is accepted. No faults need no options, and unrelated option bits change nothing.
TEST(CertificateTables, AFaultIsAcceptedOnlyWhenEveryClassOfItIsOptedIn)
{
    struct {
        DWORD faults, options;
        BOOL accepted;
    } cases[] = {
        {0, 0, TRUE},
        {0, CREDENTIAL_USERSTORE, TRUE},
        {kUntrusted, 0, FALSE},
        {kUntrusted, CREDENTIAL_ACCEPT_UNTRUSTED, TRUE},
        {kUntrusted,
         CREDENTIAL_ACCEPT_NAME_MISMATCH | CREDENTIAL_ACCEPT_EXPIRED | CREDENTIAL_ACCEPT_INVALID,
         FALSE},
        {kName, CREDENTIAL_ACCEPT_NAME_MISMATCH | CREDENTIAL_PFXFILE, TRUE},
        {kName, CREDENTIAL_ACCEPT_UNTRUSTED, FALSE},
        {kTime, CREDENTIAL_ACCEPT_EXPIRED, TRUE},
        {kTime, CREDENTIAL_ACCEPT_INVALID, FALSE},
        {kOther, CREDENTIAL_ACCEPT_INVALID, TRUE},
        {kOther,
         CREDENTIAL_ACCEPT_UNTRUSTED | CREDENTIAL_ACCEPT_NAME_MISMATCH | CREDENTIAL_ACCEPT_EXPIRED,
         FALSE},
        {kUntrusted | kName, CREDENTIAL_ACCEPT_UNTRUSTED, FALSE},
        {kUntrusted | kName, CREDENTIAL_ACCEPT_NAME_MISMATCH, FALSE},
        {kUntrusted | kName, CREDENTIAL_ACCEPT_UNTRUSTED | CREDENTIAL_ACCEPT_NAME_MISMATCH, TRUE},
        {kUntrusted | kName | kTime | kOther, CREDENTIAL_ACCEPT_ANY, TRUE},
        {kUntrusted | kName | kTime | kOther, 0xFFFFFFFF, TRUE},
        // Store options alone accept nothing.
        {kName, CREDENTIAL_USERSTORE | CREDENTIAL_MACHINESTORE | CREDENTIAL_PFXFILE, FALSE},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.accepted, CertificateAccepted(c.faults, c.options))
            << std::hex << c.faults << " " << c.options;
}

DWORD CipherWithoutSuite(DWORD aiCipher)
{
    return SecurityCipherFrom(aiCipher, nullptr);
}

TEST(CertificateTables, NegotiatedValuesMapToTheReportedConstants)
{
    struct {
        DWORD (*map)(DWORD);
        DWORD from, to;
    } cases[] = {
        {SecurityProtocolFrom, SP_PROT_PCT1_CLIENT, SECURITY_PROTOCOL_PCT1},
        {SecurityProtocolFrom, SP_PROT_SSL2_CLIENT, SECURITY_PROTOCOL_SSL2},
        {SecurityProtocolFrom, SP_PROT_SSL3_CLIENT, SECURITY_PROTOCOL_SSL3},
        {SecurityProtocolFrom, SP_PROT_TLS1_0_CLIENT, SECURITY_PROTOCOL_TLS1},
        {SecurityProtocolFrom, SP_PROT_TLS1_1_CLIENT, SECURITY_PROTOCOL_TLS1},
        {SecurityProtocolFrom, SP_PROT_TLS1_2_CLIENT, SECURITY_PROTOCOL_TLS1},
        {SecurityProtocolFrom, SP_PROT_TLS1_3_CLIENT, SECURITY_PROTOCOL_TLS1},
        // The server side reports the same families.
        {SecurityProtocolFrom, SP_PROT_TLS1_0_SERVER, SECURITY_PROTOCOL_TLS1},
        {SecurityProtocolFrom, SP_PROT_TLS1_2_SERVER, SECURITY_PROTOCOL_TLS1},
        {SecurityProtocolFrom, SP_PROT_TLS1_3_SERVER, SECURITY_PROTOCOL_TLS1},
        {SecurityProtocolFrom, SP_PROT_SSL3_SERVER, SECURITY_PROTOCOL_SSL3},
        {SecurityProtocolFrom, 0, SECURITY_PROTOCOL_UNKNOWN},
        // The exact versions, both sides.
        {SecurityProtocolVersionFrom, SP_PROT_TLS1_0_CLIENT, SECURITY_PROTOCOL_TLS1_0},
        {SecurityProtocolVersionFrom, SP_PROT_TLS1_1_SERVER, SECURITY_PROTOCOL_TLS1_1},
        {SecurityProtocolVersionFrom, SP_PROT_TLS1_2_CLIENT, SECURITY_PROTOCOL_TLS1_2},
        {SecurityProtocolVersionFrom, SP_PROT_TLS1_2_SERVER, SECURITY_PROTOCOL_TLS1_2},
        {SecurityProtocolVersionFrom, SP_PROT_TLS1_3_SERVER, SECURITY_PROTOCOL_TLS1_3},
        {SecurityProtocolVersionFrom, SP_PROT_SSL3_CLIENT, SECURITY_PROTOCOL_SSL3},
        {SecurityProtocolVersionFrom, 0, SECURITY_PROTOCOL_UNKNOWN},
        {CipherWithoutSuite, CALG_RC2, SECURITY_CIPHER_RC2},
        {CipherWithoutSuite, CALG_RC4, SECURITY_CIPHER_RC4},
        {CipherWithoutSuite, CALG_DES, SECURITY_CIPHER_DES},
        {CipherWithoutSuite, CALG_3DES, SECURITY_CIPHER_DES3},
        {CipherWithoutSuite, CALG_SKIPJACK, SECURITY_CIPHER_SKIPJACK},
        {CipherWithoutSuite, CALG_AES_256, SECURITY_CIPHER_AES},
        {CipherWithoutSuite, CALG_AES_128, SECURITY_CIPHER_AES},
        {CipherWithoutSuite, 0, SECURITY_CIPHER_UNKNOWN},
        {SecurityHashFrom, CALG_MD5, SECURITY_HASH_MD5},
        {SecurityHashFrom, CALG_SHA1, SECURITY_HASH_SHA},
        {SecurityHashFrom, CALG_SHA_256, SECURITY_HASH_SHA256},
        {SecurityHashFrom, CALG_SHA_384, SECURITY_HASH_SHA384},
        {SecurityHashFrom, CALG_SHA_512, SECURITY_HASH_SHA512},
        {SecurityHashFrom, 0, SECURITY_HASH_UNKNOWN},
        {SecurityKeyExchangeFrom, CALG_RSA_SIGN, SECURITY_KEYEX_RSA},
        {SecurityKeyExchangeFrom, CALG_RSA_KEYX, SECURITY_KEYEX_RSA},
        {SecurityKeyExchangeFrom, CALG_KEA_KEYX, SECURITY_KEYEX_KEA},
        {SecurityKeyExchangeFrom, CALG_DH_EPHEM, SECURITY_KEYEX_DH},
        {SecurityKeyExchangeFrom, CALG_ECDH_EPHEM, SECURITY_KEYEX_ECDHE},
        {SecurityKeyExchangeFrom, CALG_ECDH, SECURITY_KEYEX_ECDH},
        {SecurityKeyExchangeFrom, CALG_DH_SF, SECURITY_KEYEX_UNKNOWN},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.to, c.map(c.from)) << std::hex << c.from;
}

// The mode of AES, and ChaCha20 (which has no platform value), come from the suite's name.
TEST(CertificateTables, TheSuitesNameTellsTheCiphersMode)
{
    struct {
        DWORD aiCipher;
        const wchar_t *suite;
        DWORD cipher;
    } cases[] = {
        {CALG_AES_256, L"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", SECURITY_CIPHER_AES_GCM},
        {CALG_AES_128, L"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", SECURITY_CIPHER_AES},
        {CALG_AES_128, L"", SECURITY_CIPHER_AES},
        {0, L"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", SECURITY_CIPHER_CHACHA20_POLY1305},
        {0, L"<unknown>", SECURITY_CIPHER_UNKNOWN},
        {CALG_3DES, L"TLS_RSA_WITH_3DES_EDE_CBC_SHA", SECURITY_CIPHER_DES3},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.cipher, SecurityCipherFrom(c.aiCipher, c.suite)) << c.aiCipher;
}

// Address entries match only an address of the same length and bytes: never a DNS entry
// that spells the address, nor an IPv4 address within a longer one.
TEST(CertificateNames, AnAddressMatchesOnlyAnAddressEntryOfTheSameBytes)
{
    BYTE v4[4] = {127, 0, 0, 1}, other[4] = {127, 0, 0, 2};
    BYTE mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
    WCHAR dns[] = L"127.0.0.1";
    CERT_ALT_NAME_ENTRY byName = {};
    byName.dwAltNameChoice = CERT_ALT_NAME_DNS_NAME;
    byName.pwszDNSName = dns;
    CERT_ALT_NAME_ENTRY byAddress = {}, byOther = {}, byMapped = {};
    byAddress.dwAltNameChoice = byOther.dwAltNameChoice = byMapped.dwAltNameChoice =
        CERT_ALT_NAME_IP_ADDRESS;
    byAddress.IPAddress = {sizeof(v4), v4};
    byOther.IPAddress = {sizeof(other), other};
    byMapped.IPAddress = {sizeof(mapped), mapped};
    struct {
        std::vector<CERT_ALT_NAME_ENTRY> entries;
        bool held;
    } cases[] = {
        {{byAddress}, true}, {{byName, byOther, byAddress}, true},
        {{byName}, false},   {{byOther}, false},
        {{byMapped}, false}, {{}, false},
    };
    for (auto &c : cases) {
        CERT_ALT_NAME_INFO names = {static_cast<DWORD>(c.entries.size()), c.entries.data()};
        EXPECT_EQ(c.held, AltNamesHoldAddress(&names, v4, sizeof(v4)) != FALSE)
            << c.entries.size() << " entries";
    }
}

} // namespace
