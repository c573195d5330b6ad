// Secure client connections to openssl s_server through the exported functions: the server's
// certificate checked for each class of certificate, a fault failing the connect unless the
// credentials opt in to its class, and the security information of the connection. Each test
// runs with both client halves: the platform's Schannel, and corvtls.dll's own on mbedTLS
// (chosen by the "SecurityClient" setting), whose handshakes the library checks alike.
#include "library_fixture.h"
#include "provider_settings.h"
#include "security_info.h"
#include "test_certificates.h"
#include <stddef.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

struct SecureClient : ClientHalfTest {
    // A secure connect to host:port with credentials of these options and protocols (none
    // when both are 0).
    SOCKET Connect(const char *host, unsigned short port, DWORD dwOptions = 0, DWORD dwProtocol = 0)
    {
        InetDeleteSecurityCredentialsA(&credentials);
        if (dwOptions || dwProtocol)
            InetCreateSecurityCredentialsA(dwProtocol, dwOptions, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, &credentials);
        return InetConnectExA(host, port, INET_PROTOCOL_TCP, 10, INET_OPTION_SECURE, 0, 0,
                              credentials);
    }
};

// A line goes through the server and comes back reversed.
void ExpectEcho(SOCKET h, const char *what)
{
    // The newline is part of the test: the server reverses line by line and keeps the newline at
    // the end, so "hello\n" comes back as "olleh\n".
    EXPECT_EQ(6, InetWrite(h, "hello\n", 6)) << what << std::hex << " " << InetGetLastError();
    char buf[16] = {};
    int got = 0;
    for (int i = 0; i < 20 && got < 6; i++) {
        // The reply may come in pieces, so each read appends to the last. One byte of the zeroed
        // buffer is kept back, 15 of 16 being offered to the first read, so the text stays
        // terminated for the comparison.
        int n = InetRead(h, buf + got, sizeof(buf) - 1 - got);
        if (n <= 0)
            break;
        got += n;
    }
    EXPECT_STREQ("olleh\n", buf) << what;
}

// Null gives an empty string, so a missing text shows up as a failed comparison and not as a
// crash.
std::string Narrow(LPCWSTR text)
{
    char buf[512] = {};
    if (text)
        WideCharToMultiByte(CP_ACP, 0, text, -1, buf, sizeof(buf), nullptr, nullptr);
    return buf;
}

// The result is in UTC, as certificate times are, and stays all zero if the conversion fails.
SYSTEMTIME TimeOf(const FILETIME &t)
{
    SYSTEMTIME s = {};
    FileTimeToSystemTime(&t, &s);
    return s;
}

bool SameTime(const SYSTEMTIME &a, const SYSTEMTIME &b)
{
    // SYSTEMTIME is eight WORDs without padding, so comparing the bytes compares exactly the
    // fields.
    return memcmp(&a, &b, sizeof(a)) == 0;
}

TEST_P(SecureClient, AValidCertificateConnectsAndEveryFieldIsReported)
{
    TlsServer server("localhost");
    ASSERT_NE(0, server.port);
    SOCKET h = Connect("localhost", server.port);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    ExpectEcho(h, "valid");

    PCCERT_CONTEXT ca = set->PeerCertificate("ca");
    PCCERT_CONTEXT leaf = set->PeerCertificate("localhost");
    ASSERT_TRUE(ca && leaf);
    char caName[128] = {};
    CertGetNameStringA(ca, CERT_NAME_ATTR_TYPE, 0, const_cast<char *>(szOID_COMMON_NAME), caName,
                       sizeof(caName));
    std::string issuer = std::string("CN=") + caName + ", O=corvnet tests";

    SECURITYINFOA a = {};
    a.dwSize = sizeof(a);
    ASSERT_TRUE(InetGetSecurityInformationA(h, &a)) << std::hex << InetGetLastError();
    EXPECT_EQ(sizeof(SECURITYINFOA), a.dwSize);
    // Wine negotiates TLS 1.2 with an ECDHE key exchange and AES-256-GCM against OpenSSL 3
    // (ECDHE-RSA-AES256-GCM-SHA384); corvtls TLS 1.3 with the same algorithms
    // (TLS_AES_256_GCM_SHA384 over an ECDHE group).
    DWORD version = own ? SECURITY_PROTOCOL_TLS1_3 : SECURITY_PROTOCOL_TLS1_2;
    EXPECT_EQ(static_cast<DWORD>(SECURITY_PROTOCOL_TLS1), a.dwProtocol);
    EXPECT_EQ(static_cast<DWORD>(SECURITY_CIPHER_AES_GCM), a.dwCipher);
    EXPECT_EQ(256u, a.dwCipherStrength);
    EXPECT_EQ(static_cast<DWORD>(SECURITY_HASH_SHA384), a.dwHash);
    EXPECT_EQ(static_cast<DWORD>(SECURITY_KEYEX_ECDHE), a.dwKeyExchange);
    EXPECT_EQ(static_cast<DWORD>(SECURITY_CERTIFICATE_VALID), a.dwCertStatus);
    EXPECT_TRUE(SameTime(TimeOf(leaf->pCertInfo->NotBefore), a.stCertIssued));
    EXPECT_TRUE(SameTime(TimeOf(leaf->pCertInfo->NotAfter), a.stCertExpires));
    ASSERT_NE(nullptr, a.lpszCertIssuer);
    ASSERT_NE(nullptr, a.lpszCertSubject);
    EXPECT_EQ(issuer, a.lpszCertIssuer);
    EXPECT_STREQ("CN=localhost, O=corvnet tests", a.lpszCertSubject);

    // The long record adds the exact version, in both forms.
    SECURITYINFOEXA ex = {};
    ex.dwSize = sizeof(ex);
    ASSERT_TRUE(InetGetSecurityInformationA(h, reinterpret_cast<LPSECURITYINFOA>(&ex)));
    EXPECT_EQ(sizeof(SECURITYINFOEXA), ex.dwSize);
    EXPECT_EQ(0,
              memcmp(&a.dwProtocol, &ex.dwProtocol, offsetof(SECURITYINFOA, lpszCertIssuer) - 4));
    EXPECT_EQ(version, ex.dwProtocolVersion);
    SECURITYINFOEXW exw = {};
    exw.dwSize = sizeof(exw);
    ASSERT_TRUE(InetGetSecurityInformationW(h, reinterpret_cast<LPSECURITYINFOW>(&exw)));
    EXPECT_EQ(sizeof(SECURITYINFOEXW), exw.dwSize);
    EXPECT_EQ(version, exw.dwProtocolVersion);
    EXPECT_EQ("CN=localhost, O=corvnet tests", Narrow(exw.lpszCertSubject));

    // The wide form reports the same, with its own copies of the texts; a second call makes
    // new texts.
    SECURITYINFOW w = {};
    w.dwSize = sizeof(w);
    ASSERT_TRUE(InetGetSecurityInformationW(h, &w)) << std::hex << InetGetLastError();
    EXPECT_EQ(0, memcmp(&a, &w, offsetof(SECURITYINFOA, lpszCertIssuer)));
    EXPECT_EQ(issuer, Narrow(w.lpszCertIssuer));
    EXPECT_EQ("CN=localhost, O=corvnet tests", Narrow(w.lpszCertSubject));
    SECURITYINFOA again = {};
    again.dwSize = sizeof(again);
    ASSERT_TRUE(InetGetSecurityInformationA(h, &again));
    EXPECT_EQ(issuer, again.lpszCertIssuer);
    EXPECT_NE(a.lpszCertIssuer, again.lpszCertIssuer);
    EXPECT_NE(a.lpszCertSubject, again.lpszCertSubject);
    SECURITYINFOW wideAgain = {};
    wideAgain.dwSize = sizeof(wideAgain);
    ASSERT_TRUE(InetGetSecurityInformationW(h, &wideAgain));
    EXPECT_NE(w.lpszCertIssuer, wideAgain.lpszCertIssuer);
    EXPECT_NE(w.lpszCertSubject, wideAgain.lpszCertSubject);

    ExpectEcho(h, "after the queries");
    CertFreeCertificateContext(ca);
    CertFreeCertificateContext(leaf);
    InetDisconnect(h);
}

TEST_P(SecureClient, NegotiatedAlgorithmsAreReportedThroughTheTables)
{
    struct {
        const char *serverArgs;
        DWORD cipher, cipherStrength, hash, hashStrength, keyExchange;
        bool corvtls; // corvtls's client offers it (ECDHE with AEAD suites only)
    } cases[] = {
        // RSA key exchange, AES in CBC mode with SHA-1 records (the platform's Schannel here
        // still offers them: it takes no suite list).
        {"-tls1_2 -cipher AES128-SHA", SECURITY_CIPHER_AES, 128, SECURITY_HASH_SHA, 160,
         SECURITY_KEYEX_RSA, false},
        {"-tls1_2 -cipher AES256-SHA", SECURITY_CIPHER_AES, 256, SECURITY_HASH_SHA, 160,
         SECURITY_KEYEX_RSA, false},
        // ECDHE with AES-GCM; the hash is the suite's key derivation hash.
        {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", SECURITY_CIPHER_AES_GCM, 128,
         SECURITY_HASH_SHA256, 256, SECURITY_KEYEX_ECDHE, true},
        {"-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256", SECURITY_CIPHER_AES_GCM, 128,
         SECURITY_HASH_SHA256, 256, SECURITY_KEYEX_ECDHE, true},
    };
    for (auto &c : cases) {
        // Wine's client stops at TLS 1.2.
        if (own ? !c.corvtls : strstr(c.serverArgs, "-tls1_3") != nullptr)
            continue;
        TlsServer server("localhost", nullptr, c.serverArgs);
        ASSERT_NE(0, server.port) << c.serverArgs;
        SOCKET h = Connect("localhost", server.port);
        ASSERT_NE(INVALID_SOCKET, h) << c.serverArgs << std::hex << " " << InetGetLastError();
        SECURITYINFOA a = {};
        a.dwSize = sizeof(a);
        ASSERT_TRUE(InetGetSecurityInformationA(h, &a)) << c.serverArgs;
        EXPECT_EQ(static_cast<DWORD>(SECURITY_PROTOCOL_TLS1), a.dwProtocol) << c.serverArgs;
        EXPECT_EQ(c.cipher, a.dwCipher) << c.serverArgs;
        EXPECT_EQ(c.cipherStrength, a.dwCipherStrength) << c.serverArgs;
        EXPECT_EQ(c.hash, a.dwHash) << c.serverArgs;
        EXPECT_EQ(c.hashStrength, a.dwHashStrength) << c.serverArgs;
        EXPECT_EQ(c.keyExchange, a.dwKeyExchange) << c.serverArgs;
        ExpectEcho(h, c.serverArgs);
        InetDisconnect(h);
    }
}

// TLS 1.0 and 1.1 are deprecated: the default (and the TLS1 bit) offers 1.2 and 1.3 only,
// and a server that speaks nothing newer is refused unless the caller names its version.
TEST_P(SecureClient, DeprecatedVersionsOnlyWhenNamed)
{
    // OpenSSL itself allows the old versions only at security level 0.
    const char kOld[] = " -cipher DEFAULT@SECLEVEL=0";
    struct {
        std::string serverArgs;
        DWORD protocol; // the caller's choice, 0 for the default
        bool connects;
        bool corvtlsConnects; // corvtls's client speaks nothing older than TLS 1.2
    } cases[] = {
        {"-tls1_2", 0, true, true},
        {"-tls1_2", SECURITY_PROTOCOL_TLS1, true, true},
        {"-tls1_2", SECURITY_PROTOCOL_TLS1_2, true, true},
        {"-tls1_3", SECURITY_PROTOCOL_TLS1_2, false, false},
        {"-tls1_3", SECURITY_PROTOCOL_TLS1_3, false, true},
        {std::string("-tls1_1") + kOld, 0, false, false},
        {std::string("-tls1_1") + kOld, SECURITY_PROTOCOL_TLS1, false, false},
        {std::string("-tls1") + kOld, 0, false, false},
        {std::string("-tls1_1") + kOld, SECURITY_PROTOCOL_TLS1_1, true, false},
        {std::string("-tls1") + kOld, SECURITY_PROTOCOL_TLS1 | SECURITY_PROTOCOL_TLS1_0, true,
         false},
        {"-tls1_2", SECURITY_PROTOCOL_TLS1_1, false, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.serverArgs + " protocol " + std::to_string(c.protocol));
        TlsServer server("localhost", nullptr, c.serverArgs.c_str());
        ASSERT_NE(0, server.port);
        SOCKET h = Connect("localhost", server.port, 0, c.protocol);
        EXPECT_EQ(own ? c.corvtlsConnects : c.connects, h != INVALID_SOCKET)
            << std::hex << InetGetLastError();
        if (h != INVALID_SOCKET) {
            ExpectEcho(h, c.serverArgs.c_str());
            InetDisconnect(h);
        } else {
            EXPECT_NE(0u, InetGetLastError());
        }
    }
}

struct CertificateCase {
    // The certificate the server presents, an issuer for it to send along or null, and the name
    // the client connects to.
    const char *cert, *chain, *host;
    DWORD status; // the true verdict, as the security information reports it
    DWORD optIn;  // the opt-in that keeps the connection
    DWORD other;  // an opt-in that does not
};

const CertificateCase kFaultyCertificates[] = {
    {"othername", nullptr, "localhost", SECURITY_CERTIFICATE_NOMATCH,
     CREDENTIAL_ACCEPT_NAME_MISMATCH, CREDENTIAL_ACCEPT_UNTRUSTED | CREDENTIAL_ACCEPT_EXPIRED},
    // A dotted address is matched against the address entries only: this certificate has
    // none, and the next names the address as a DNS entry and as its common name.
    {"othername", nullptr, "127.0.0.1", SECURITY_CERTIFICATE_NOMATCH,
     CREDENTIAL_ACCEPT_NAME_MISMATCH, CREDENTIAL_ACCEPT_INVALID},
    {"addressname", nullptr, "127.0.0.1", SECURITY_CERTIFICATE_NOMATCH,
     CREDENTIAL_ACCEPT_NAME_MISMATCH, CREDENTIAL_ACCEPT_UNTRUSTED},
    {"expired", nullptr, "localhost", SECURITY_CERTIFICATE_EXPIRED, CREDENTIAL_ACCEPT_EXPIRED,
     CREDENTIAL_ACCEPT_NAME_MISMATCH | CREDENTIAL_ACCEPT_INVALID},
    {"notyet", nullptr, "localhost", SECURITY_CERTIFICATE_EXPIRED, CREDENTIAL_ACCEPT_EXPIRED,
     CREDENTIAL_ACCEPT_UNTRUSTED},
    {"selfsigned", nullptr, "localhost", SECURITY_CERTIFICATE_UNTRUSTED,
     CREDENTIAL_ACCEPT_UNTRUSTED, CREDENTIAL_ACCEPT_NAME_MISMATCH | CREDENTIAL_ACCEPT_EXPIRED},
    // The issuer neither sent nor known: a partial chain.
    {"stranger", nullptr, "localhost", SECURITY_CERTIFICATE_UNTRUSTED, CREDENTIAL_ACCEPT_UNTRUSTED,
     CREDENTIAL_ACCEPT_INVALID},
    // The issuer sent along, a root nobody trusts.
    {"stranger", "stranger-ca", "localhost", SECURITY_CERTIFICATE_UNTRUSTED,
     CREDENTIAL_ACCEPT_UNTRUSTED, CREDENTIAL_ACCEPT_NAME_MISMATCH},
    // Two faults: both classes must be opted in to.
    {"selfsigned-other", nullptr, "localhost", SECURITY_CERTIFICATE_UNTRUSTED,
     CREDENTIAL_ACCEPT_UNTRUSTED | CREDENTIAL_ACCEPT_NAME_MISMATCH, CREDENTIAL_ACCEPT_UNTRUSTED},
    {"selfsigned-other", nullptr, "localhost", SECURITY_CERTIFICATE_UNTRUSTED,
     CREDENTIAL_ACCEPT_UNTRUSTED | CREDENTIAL_ACCEPT_NAME_MISMATCH,
     CREDENTIAL_ACCEPT_NAME_MISMATCH},
    {"expired-other", nullptr, "localhost", SECURITY_CERTIFICATE_EXPIRED,
     CREDENTIAL_ACCEPT_EXPIRED | CREDENTIAL_ACCEPT_NAME_MISMATCH, CREDENTIAL_ACCEPT_EXPIRED},
};

std::string Label(const CertificateCase &c)
{
    // Gives "stranger+stranger-ca for localhost" when an issuer is sent along and "expired for
    // localhost" when not.
    return std::string(c.cert) + (c.chain ? "+" : "") + (c.chain ? c.chain : "") + " for " + c.host;
}

TEST_P(SecureClient, EachFaultyCertificateFailsTheConnectWithoutItsOptIn)
{
    for (const CertificateCase &c : kFaultyCertificates) {
        TlsServer server(c.cert, c.chain);
        ASSERT_NE(0, server.port) << Label(c);
        for (DWORD options : {DWORD(0), DWORD(CREDENTIAL_USERSTORE), c.other}) {
            InetSetLastError(0);
            EXPECT_EQ(INVALID_SOCKET, Connect(c.host, server.port, options))
                << Label(c) << std::hex << " options " << options;
            EXPECT_EQ(LN_ERROR_SECURITY_CERTIFICATE, InetGetLastError())
                << Label(c) << std::hex << " options " << options;
        }
    }
}

TEST_P(SecureClient, AnOptInKeepsTheConnectionAndTheTrueVerdictIsReported)
{
    for (const CertificateCase &c : kFaultyCertificates) {
        TlsServer server(c.cert, c.chain);
        ASSERT_NE(0, server.port) << Label(c);
        for (DWORD options : {c.optIn, DWORD(CREDENTIAL_ACCEPT_ANY)}) {
            SOCKET h = Connect(c.host, server.port, options);
            ASSERT_NE(INVALID_SOCKET, h)
                << Label(c) << std::hex << " options " << options << " " << InetGetLastError();
            ExpectEcho(h, Label(c).c_str());
            SECURITYINFOW w = {};
            w.dwSize = sizeof(w);
            ASSERT_TRUE(InetGetSecurityInformationW(h, &w)) << Label(c);
            EXPECT_EQ(c.status, w.dwCertStatus) << Label(c);
            EXPECT_NE(nullptr, w.lpszCertSubject) << Label(c);
            EXPECT_NE(nullptr, w.lpszCertIssuer) << Label(c);
            EXPECT_NE(0, w.stCertExpires.wYear) << Label(c);
            InetDisconnect(h);
        }
    }
}

// The handshake's three callers check the certificate alike: the secure connect, the
// asynchronous secure connect (its window procedure) and security enabled on an open
// connection. A name mismatch fails each without its opt-in and is kept with it.
enum Caller { kConnect, kAsyncConnect, kEnableSecurity };

TEST_P(SecureClient, EveryCallerFailsClosedAndHonoursTheOptIn)
{
    TlsServer server("othername");
    ASSERT_NE(0, server.port);
    const UINT kEventMessage = WM_USER + 7;
    EventRecorder events(kEventMessage);
    ASSERT_NE(nullptr, events.hWnd);
    for (Caller caller : {kConnect, kAsyncConnect, kEnableSecurity}) {
        for (DWORD options : {DWORD(0), DWORD(CREDENTIAL_ACCEPT_NAME_MISMATCH)}) {
            SCOPED_TRACE(testing::Message() << "caller " << caller << " options " << options);
            InetDeleteSecurityCredentialsA(&credentials);
            if (options)
                ASSERT_TRUE(InetCreateSecurityCredentialsA(0, options, nullptr, nullptr, nullptr,
                                                           nullptr, nullptr, &credentials));
            SOCKET h = INVALID_SOCKET;
            DWORD error = 0;
            if (caller == kConnect) {
                h = InetConnectExA("localhost", server.port, INET_PROTOCOL_TCP, 10,
                                   INET_OPTION_SECURE, 0, 0, credentials);
                error = h == INVALID_SOCKET ? InetGetLastError() : 0;
            } else if (caller == kAsyncConnect) {
                h = InetAsyncConnectExA("localhost", server.port, INET_PROTOCOL_TCP, 10,
                                        INET_OPTION_SECURE, 0, 0, credentials, events.hWnd,
                                        kEventMessage);
                ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
                ASSERT_TRUE(events.PumpUntilCount(h, INET_EVENT_CONNECT, 1, 15000));
                error = events.Find(h, INET_EVENT_CONNECT)->error();
                events.messages.clear();
                // A failed connect releases its handle.
                EXPECT_EQ(error == 0, InetIsConnected(h) != FALSE);
            } else {
                h = InetConnectA("localhost", server.port, INET_PROTOCOL_TCP, 10);
                ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
                error = InetEnableSecurityA(h, 0, credentials) == 0 ? 0 : InetGetLastError();
            }
            if (!options) {
                EXPECT_EQ(caller == kAsyncConnect ? LOWORD(LN_ERROR_SECURITY_CERTIFICATE)
                                                  : LN_ERROR_SECURITY_CERTIFICATE,
                          error);
                if (caller == kEnableSecurity)
                    InetDisconnect(h);
                continue;
            }
            ASSERT_EQ(0u, error) << std::hex << error;
            SECURITYINFOA a = {};
            a.dwSize = sizeof(a);
            ASSERT_TRUE(InetGetSecurityInformationA(h, &a)) << std::hex << InetGetLastError();
            EXPECT_EQ(static_cast<DWORD>(SECURITY_CERTIFICATE_NOMATCH), a.dwCertStatus);
            EXPECT_STREQ("CN=other.invalid, O=corvnet tests", a.lpszCertSubject);
            if (caller != kAsyncConnect)
                ExpectEcho(h, "opted in");
            InetDisconnect(h);
        }
    }
}

// Valid for the name, and for the address its address entry holds.
TEST_P(SecureClient, AValidCertificateNeedsNoOptIn)
{
    TlsServer server("localhost", "ca");
    ASSERT_NE(0, server.port);
    for (const char *host : {"localhost", "127.0.0.1"})
        for (DWORD options : {DWORD(0), DWORD(CREDENTIAL_ACCEPT_ANY)}) {
            SCOPED_TRACE(host);
            SOCKET h = Connect(host, server.port, options);
            ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
            SECURITYINFOA a = {};
            a.dwSize = sizeof(a);
            ASSERT_TRUE(InetGetSecurityInformationA(h, &a));
            EXPECT_EQ(static_cast<DWORD>(SECURITY_CERTIFICATE_VALID), a.dwCertStatus);
            ExpectEcho(h, "valid");
            InetDisconnect(h);
        }
}

// An asynchronous secure connect with INET_OPTION_EVENT_HANDSHAKE reports the connection,
// then the handshake's end: 0 with a working channel against a valid server, the certificate
// error against a refused one, and a timeout against a server that never answers the hello,
// each without the window's thread waiting for it.
TEST_P(SecureClient, AHandshakeByEventsEndsWithItsOwnEvent)
{
    const UINT kMessage = WM_USER + 23;
    EventRecorder events{kMessage};
    ASSERT_NE(nullptr, events.hWnd);
    TlsServer good("localhost"), refused("selfsigned");
    ASSERT_NE(0, good.port);
    ASSERT_NE(0, refused.port);
    unsigned short silentPort = 0;
    SOCKET silent = RawListen(&silentPort); // takes the connection, never answers
    struct {
        unsigned short port;
        UINT timeout;
        DWORD error;
    } cases[] = {
        {good.port, 10, 0},
        {refused.port, 10, LN_ERROR_SECURITY_CERTIFICATE},
        {silentPort, 2, LN_ERROR_OPERATION_TIMEOUT},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.port);
        DWORD started = GetTickCount();
        SOCKET h = InetAsyncConnectExA("localhost", c.port, INET_PROTOCOL_TCP, c.timeout,
                                       INET_OPTION_SECURE | INET_OPTION_EVENT_HANDSHAKE, 0, 0,
                                       nullptr, events.hWnd, kMessage);
        ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
        EXPECT_LT(GetTickCount() - started, 2000u) << "the connect waited";
        ASSERT_TRUE(events.PumpUntilCount(h, INET_EVENT_SECURE, 1, 15000));
        std::vector<UINT> order = events.Events(h);
        ASSERT_GE(order.size(), 2u);
        EXPECT_EQ(static_cast<UINT>(INET_EVENT_CONNECT), order[0]);
        EXPECT_EQ(0u, events.Find(h, INET_EVENT_CONNECT)->error());
        EXPECT_EQ(static_cast<WORD>(c.error), events.Find(h, INET_EVENT_SECURE)->error());
        if (c.error == 0) {
            // The handle is event-driven: a read takes what has come.
            EXPECT_EQ(6, InetWrite(h, "hello\n", 6)) << std::hex << InetGetLastError();
            char buf[16] = {};
            int got = 0;
            for (int i = 0; i < 200 && got < 6; i++) {
                int n = InetRead(h, buf + got, sizeof(buf) - 1 - got);
                if (n > 0)
                    got += n;
                else
                    PumpFor(10);
            }
            EXPECT_STREQ("olleh\n", buf);
        } else {
            EXPECT_EQ(INET_ERROR, InetWrite(h, "x", 1));
            EXPECT_EQ(c.error, InetGetLastError());
        }
        InetDisconnect(h);
        events.messages.clear();
    }
    closesocket(silent);
}

// Reads what the server sends until it ends the connection (bounded).
std::string ReadAll(SOCKET h)
{
    std::string got;
    char buf[4096];
    for (int i = 0; i < 200; i++) {
        int n = InetRead(h, buf, sizeof(buf));
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// s_server -www answers a request with a page that says whether the session was "New" or
// "Reused". Connections to one server resume after the first (over TLS 1.3 with the ticket the
// first read took, over TLS 1.2 with the session kept at the handshake's end); a server of the
// same name on another port is not offered the first one's session, so that a TLS 1.2 session
// never narrows what is offered to a TLS 1.3 server. Wine's client keeps no sessions.
TEST_P(SecureClient, AClientComingBackToItsServerResumes)
{
    if (!own)
        GTEST_SKIP() << "Wine's Schannel client keeps no sessions";
    TlsServer tls12("localhost", nullptr, "-www -tls1_2"), tls13("localhost", nullptr, "-www");
    ASSERT_NE(0, tls12.port);
    ASSERT_NE(0, tls13.port);
    struct {
        unsigned short port;
        const char *version;
    } servers[] = {{tls12.port, "TLSv1.2"}, {tls13.port, "TLSv1.3"}};
    for (int round = 0; round < 3; round++) {
        for (auto &server : servers) {
            SCOPED_TRACE(testing::Message() << server.version << " round " << round);
            SOCKET h = Connect("localhost", server.port);
            ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
            const char request[] = "GET / HTTP/1.0\r\n\r\n";
            ASSERT_EQ(static_cast<int>(sizeof(request) - 1),
                      InetWrite(h, request, sizeof(request) - 1));
            std::string page = ReadAll(h);
            std::string expected = std::string(round ? "Reused, " : "New, ") + server.version;
            EXPECT_NE(std::string::npos, page.find(expected)) << page.substr(0, 1500);
            InetDisconnect(h);
        }
    }
}

// ALPN: the protocols set on a connected handle go with the hello of the handshake that
// InetEnableSecurity runs, and the one the server picked is read afterwards (nothing without a
// list); s_server ends the handshake when it takes none of them; a list that cannot be sent is
// refused when it is set.
TEST_P(SecureClient, OffersApplicationProtocolsAndReadsTheOneAgreed)
{
    TlsServer server("localhost", nullptr, "-alpn http/1.1,h2");
    ASSERT_NE(0, server.port);
    struct {
        const char *offered, *agreed;
    } cases[] = {
        {"x-corvnet, h2", "h2"},
        {"http/1.1", "http/1.1"},
        {"x-corvnet", nullptr},
        {nullptr, ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.offered ? c.offered : "(none)");
        SOCKET h =
            InetConnectExA("localhost", server.port, INET_PROTOCOL_TCP, 10, 0, 0, 0, nullptr);
        ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
        EXPECT_EQ(INET_ERROR, InetGetApplicationProtocolA(h, nullptr, 0)) << "before security";
        ASSERT_EQ(0, InetSetApplicationProtocolsA(h, c.offered)) << std::hex << InetGetLastError();
        if (!c.agreed) {
            EXPECT_EQ(INET_ERROR, InetEnableSecurityA(h, 0, nullptr));
            EXPECT_EQ(LN_ERROR_SECURITY_CONTEXT, InetGetLastError());
            InetDisconnect(h);
            continue;
        }
        ASSERT_EQ(0, InetEnableSecurityA(h, 0, nullptr)) << std::hex << InetGetLastError();
        char agreed[16] = "unchanged";
        int length = static_cast<int>(strlen(c.agreed));
        EXPECT_EQ(length, InetGetApplicationProtocolA(h, nullptr, 0));
        EXPECT_EQ(length, InetGetApplicationProtocolA(h, agreed, sizeof(agreed)));
        if (length)
            EXPECT_STREQ(c.agreed, agreed);
        WCHAR wide[16] = {};
        EXPECT_EQ(length, InetGetApplicationProtocolW(h, wide, 16));
        EXPECT_EQ(std::string(c.agreed), Narrow(length ? wide : L""));
        if (length) {
            EXPECT_EQ(INET_ERROR, InetGetApplicationProtocolA(h, agreed, length));
            EXPECT_EQ(LN_ERROR_BUFFER_TOO_SMALL, InetGetLastError());
        }
        ExpectEcho(h, c.offered ? c.offered : "(none)");
        InetDisconnect(h);
    }
    SOCKET h = InetConnectExA("localhost", server.port, INET_PROTOCOL_TCP, 10, 0, 0, 0, nullptr);
    ASSERT_NE(INVALID_SOCKET, h);
    std::string longName(256, 'a');
    for (const char *bad : {",", "h2,,http/1.1", "h2, ", longName.c_str(), "a,b,c,d,e,f,g,h,i"}) {
        EXPECT_EQ(INET_ERROR, InetSetApplicationProtocolsA(h, bad)) << bad;
        EXPECT_EQ(LN_ERROR_INVALID_PARAMETER, InetGetLastError()) << bad;
    }
    EXPECT_EQ(0, InetSetApplicationProtocolsW(h, L"h2"));
    EXPECT_EQ(INET_ERROR, InetSetApplicationProtocolsA(INVALID_SOCKET, "h2"));
    InetDisconnect(h);
}

INSTANTIATE_TEST_SUITE_P(Halves, SecureClient, ::testing::Values(kPlatformClient, kCorvtlsClient),
                         ClientHalfName);

} // namespace
