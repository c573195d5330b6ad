// corvtls.dll through its function table, as the library calls it: Wine's own Schannel client
// and openssl s_client against its server half, its client half (the platform's) against
// openssl s_server, and the inputs a server must survive.
#include "tls_harness.h"
#include "test_support.h"
#include <corvnet.h> /* INET_SETTINGS_KEY */
#include <stdio.h>
#include <gtest/gtest.h>
#include <string.h>
#include <vector>

namespace {

// A linear congruential generator, so the same size and seed give the same bytes in every run and
// a test can call it again for the expected text instead of keeping a copy. The unsigned
// arithmetic wraps by definition. With seed 1 the first state is 1103527590 (0x41C67EA6) and the
// first byte is 0xC6. A shorter text is the beginning of a longer one with the same seed.
std::string Pattern(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i++) {
        seed = seed * 1103515245u + 12345u;
        // Bits 16 to 23 of the state: the lowest bits of such a generator repeat after very few
        // steps.
        s[i] = static_cast<char>(seed >> 16);
    }
    return s;
}

// Looks at the mark in the upper half and at nothing else, so true does not mean that the handle
// is valid: a made-up handle with the mark passes here too.
bool IsOwn(const SecHandle &h)
{
    return h.dwUpper == kOwnHandleTag;
}

// Base of the tests below. googletest builds a new object for each test, so pfx is loaded afresh
// each time, and the contexts taken from pfx.cert are borrowed: they must not be used after the
// fixture has gone.
class Corvtls : public testing::Test {
  protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so the bodies use both tables and
        // pfx.cert without checking them again.
        ASSERT_NE(nullptr, CorvtlsTable()) << "corvtls.dll or its InitSecurityInterfaceA";
        ASSERT_NE(nullptr, PlatformTable());
        ASSERT_TRUE(EnsureCertificates()) << "openssl did not make the certificates";
        ASSERT_TRUE(pfx.FromPfx());
    }
    ServerCertificate pfx;

    // A Wine client and a corvtls server, handshaken in memory.
    void Connect(Endpoint &client, Endpoint &server, size_t chunk = 0,
                 PCCERT_CONTEXT cert = nullptr)
    {
        ASSERT_EQ(SEC_E_OK, AcquireClient(client.table, &client.cred));
        // Without a certificate of the caller's the PFX's is served. The 0 names no protocols and
        // leaves the choice to the module.
        ASSERT_EQ(SEC_E_OK, AcquireServer(server.table, cert ? cert : pfx.cert, 0, &server.cred));
        std::string why;
        // An ASSERT leaves just the function it stands in. A caller has to wrap Connect in
        // ASSERT_NO_FATAL_FAILURE, or it would go on with endpoints that have no context.
        ASSERT_TRUE(HandshakeInMemory(client, server, chunk, &why)) << why;
    }
};

TEST_F(Corvtls, TableRoutesHandleFreeEntriesToThePlatform)
{
    PSecurityFunctionTableA t = CorvtlsTable();
    EXPECT_GE(t->dwVersion, 1u);
    // Each of these entries has to be filled in, since a caller jumps through the table without
    // looking.
    for (void *entry : {(void *)t->AcquireCredentialsHandleA, (void *)t->FreeCredentialsHandle,
                        (void *)t->InitializeSecurityContextA, (void *)t->AcceptSecurityContext,
                        (void *)t->DeleteSecurityContext, (void *)t->ApplyControlToken,
                        (void *)t->QueryContextAttributesA, (void *)t->FreeContextBuffer,
                        (void *)t->EncryptMessage, (void *)t->DecryptMessage})
        EXPECT_NE(nullptr, entry);
    // This call takes no handle whose mark could tell whose it is, so the entry is the platform's
    // own function pointer, not a wrapper round it.
    EXPECT_EQ((void *)PlatformTable()->EnumerateSecurityPackagesA,
              (void *)t->EnumerateSecurityPackagesA);
    // Asking again gives the same table, so a pointer kept from an earlier call stays good.
    EXPECT_EQ(t, CorvtlsTable());
}

// Wine's Schannel client against the server half in memory: handshake, data both ways in
// whole buffers and in small pieces (the incomplete-record and extra-bytes paths), then
// close-notify both ways.
struct ExchangeCase {
    const char *name;
    size_t chunk; // bytes a side receives at a time, 0 for everything there is
    size_t bytes; // each way
};
// googletest finds this overload through the argument's namespace and prints the case's name in
// its messages; without it the struct would be shown as raw bytes.
void PrintTo(const ExchangeCase &c, std::ostream *out)
{
    *out << c.name;
}
class WineClient : public Corvtls, public testing::WithParamInterface<ExchangeCase> {};

TEST_P(WineClient, HandshakesExchangesAndCloses)
{
    // The flag says which side the endpoint plays: true for the server.
    Endpoint client(PlatformTable(), false), server(CorvtlsTable(), true);
    ASSERT_NO_FATAL_FAILURE(Connect(client, server, GetParam().chunk));
    // The two marks show that the test really sets the two implementations against each other, not
    // one against itself.
    EXPECT_TRUE(IsOwn(server.ctx));
    EXPECT_FALSE(IsOwn(client.ctx));

    SecPkgContext_ConnectionInfo serverInfo = {}, clientInfo = {};
    ASSERT_EQ(SEC_E_OK, server.table->QueryContextAttributesA(
                            &server.ctx, SECPKG_ATTR_CONNECTION_INFO, &serverInfo));
    ASSERT_EQ(SEC_E_OK, client.table->QueryContextAttributesA(
                            &client.ctx, SECPKG_ATTR_CONNECTION_INFO, &clientInfo));
    EXPECT_EQ(DWORD(SP_PROT_TLS1_2_SERVER), serverInfo.dwProtocol); // Wine never offers 1.3
    EXPECT_EQ(DWORD(SP_PROT_TLS1_2_CLIENT), clientInfo.dwProtocol);
    // Each side reports from its own state, so equal values mean that both understood the same
    // suite.
    EXPECT_EQ(clientInfo.aiCipher, serverInfo.aiCipher);
    EXPECT_EQ(clientInfo.dwCipherStrength, serverInfo.dwCipherStrength);
    EXPECT_GE(serverInfo.dwCipherStrength, 128u);
    EXPECT_EQ(ALG_ID(0xAE06), serverInfo.aiExch); // ECDHE
    // 16384 bytes (2 to the 14th) is the most plain text that one TLS record may carry. The header
    // is at least the five bytes of type, version and length.
    EXPECT_LE(server.sizes.cbMaximumMessage, 16384u);
    EXPECT_GT(server.sizes.cbMaximumMessage, 0u);
    EXPECT_GE(server.sizes.cbHeader, 5u);
    // No client certificate was asked for, so there is none to give.
    PCCERT_CONTEXT peer = nullptr;
    EXPECT_NE(SEC_E_OK, server.table->QueryContextAttributesA(
                            &server.ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &peer));
    EXPECT_EQ(nullptr, peer);

    std::string why;
    // Different seeds for the two directions: data that came back to its own sender would not
    // compare equal.
    std::string up = Pattern(GetParam().bytes, 1), down = Pattern(GetParam().bytes, 2);
    ASSERT_TRUE(Transfer(client, server, up, GetParam().chunk, &why)) << why;
    ASSERT_TRUE(Transfer(server, client, down, GetParam().chunk, &why)) << why;

    // The server says goodbye first; Wine's client reads the alert as an empty record.
    std::string alert;
    ASSERT_EQ(SEC_E_OK, server.Shutdown(alert));
    ASSERT_FALSE(alert.empty());
    client.in += alert;
    std::string none;
    SECURITY_STATUS seen = client.Open(none);
    // Two answers count as right: the context reported as expired, or success without any plain
    // text. Success with text would mean that the alert was taken for data.
    EXPECT_TRUE(seen == SEC_I_CONTEXT_EXPIRED || (seen == SEC_E_OK && none.empty()))
        << std::hex << seen;
    std::string late;
    // After its own close-notify the server may still read but not send, so sealing is refused
    // with the status for an expired context.
    EXPECT_EQ(SEC_E_CONTEXT_EXPIRED, server.Seal("late", late));
    // The client's alert reaches the server as the end of the connection.
    std::string answer;
    ASSERT_EQ(SEC_E_OK, client.Shutdown(answer));
    server.in += answer;
    EXPECT_EQ(SEC_I_CONTEXT_EXPIRED, server.Open(none));
    // Asked a second time without new input: the end of the connection is a lasting state, and a
    // caller that reads once more gets the same answer instead of being told to wait for more
    // bytes.
    EXPECT_EQ(SEC_I_CONTEXT_EXPIRED, server.Open(none));
}

// All sizes are well over one record: 384 KiB takes at least 24 records of 16384 bytes. In pieces
// of five bytes a record's header can arrive without any of its body, and 48 KiB already makes
// more than 9,800 pieces each way. 1459 does not divide the record size, so the pieces end at
// shifting places within the records.
const ExchangeCase kExchangeCases[] = {
    {"WholeBuffers", 0, 384 * 1024},
    {"FiveByteReads", 5, 48 * 1024},
    {"UnevenSegments", 1459, 256 * 1024},
};
INSTANTIATE_TEST_SUITE_P(Exchanges, WineClient, testing::ValuesIn(kExchangeCases),
                         [](const testing::TestParamInfo<ExchangeCase> &info) {
                             // The name becomes part of the test's name, so it has to be unique
                             // within the table and made of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

// Contexts on several threads at once, each used only by its own thread.
TEST_F(Corvtls, ContextsOnSeveralThreadsAtOnce)
{
    // What one thread is given and what it leaves behind. The thread writes ok and why, and the
    // test reads them after its wait, so the threads need no lock for them.
    struct Run {
        // Borrowed from the fixture and shared by all six threads.
        PCCERT_CONTEXT cert;
        std::string why;
        bool ok = false;
        static DWORD WINAPI Main(LPVOID p)
        {
            auto *run = static_cast<Run *>(p);
            // Both endpoints live on this thread's stack, so no context is touched by another
            // thread; what the threads do share is the module, its table and the certificate.
            Endpoint client(PlatformTable(), false), server(CorvtlsTable(), true);
            if (AcquireClient(client.table, &client.cred) != SEC_E_OK ||
                AcquireServer(server.table, run->cert, 0, &server.cred) != SEC_E_OK) {
                run->why = "credentials";
                return 0;
            }
            run->ok = HandshakeInMemory(client, server, 0, &run->why);
            for (unsigned i = 0; run->ok && i < 4; i++) {
                // The seeds are 0 to 3 one way and 9 to 12 the other, so no text occurs twice in a
                // thread and a record delivered out of turn is noticed. The first failure ends the
                // loop, and why keeps its reason.
                run->ok = Transfer(client, server, Pattern(40000, i), 0, &run->why) &&
                          Transfer(server, client, Pattern(40000, i + 9), 700, &run->why);
            }
            return 0;
        }
    };
    Run runs[6];
    HANDLE threads[6];
    for (int i = 0; i < 6; i++) {
        runs[i].cert = pfx.cert;
        threads[i] = CreateThread(nullptr, 0, Run::Main, &runs[i], 0, nullptr);
        ASSERT_NE(nullptr, threads[i]);
    }
    // Waits for all six, up to two minutes. Once a thread has ended, its writes to its Run can be
    // read here.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(6, threads, TRUE, 120000));
    for (int i = 0; i < 6; i++) {
        CloseHandle(threads[i]);
        EXPECT_TRUE(runs[i].ok) << i << ": " << runs[i].why;
    }
}

// --- openssl s_client against the server half over a loopback socket -------------------
enum class KeyKind { FromPfx, OwnExportable, OwnLocked };
// One way for s_client to meet the server. The protocol is stated twice, as each end names it,
// because the test checks both reports.
struct ServeCase {
    const char *name;
    KeyKind key;
    // Put into the shell command as it stands; empty leaves s_client to its defaults.
    const char *clientOptions;
    const char *version; // as s_client reports it
    DWORD protocol;      // as the server reports it
};
void PrintTo(const ServeCase &c, std::ostream *out)
{
    *out << c.name;
}
class OpensslClient : public Corvtls, public testing::WithParamInterface<ServeCase> {};

TEST_P(OpensslClient, GetsTheReplyOverTheNegotiatedProtocol)
{
    const ServeCase &c = GetParam();
    // Declared outside the branch because cert borrows from it: it has to live until the server
    // endpoint is done with the key.
    ServerCertificate own;
    PCCERT_CONTEXT cert = pfx.cert;
    if (c.key != KeyKind::FromPfx) {
        ASSERT_TRUE(own.WithOwnKey("server-key.der", c.key == KeyKind::OwnExportable));
        cert = own.cert;
    }
    Endpoint server(CorvtlsTable(), true);
    ASSERT_EQ(SEC_E_OK, AcquireServer(server.table, cert, 0, &server.cred));

    unsigned short port = 0;
    // The socket listens before the client is started, so s_client cannot be refused for coming
    // too early.
    SOCKET listener = RawListen(&port);
    ASSERT_NE(INVALID_SOCKET, listener);
    UnixCommand client;
    char command[512];
    // printf writes the request line without an end, the first echo ends it and the second adds
    // the empty line, so the request ends in two line feeds, which is what the server reads for.
    // -ign_eof keeps s_client running when its input file ends; otherwise it could leave before
    // the reply. -brief makes it print the "Protocol version:" line that is looked for in err.
    snprintf(command, sizeof command,
             "printf 'GET /hello HTTP/1.0' > request && echo >> request && echo >> request && "
             "timeout 30 openssl s_client -connect 127.0.0.1:%u -brief -ign_eof %s "
             "< request > out 2> err",
             port, c.clientOptions);
    ASSERT_TRUE(client.Start(command));
    SOCKET s = RawAccept(listener, 20000);
    closesocket(listener);
    ASSERT_NE(INVALID_SOCKET, s);

    std::string why;
    // A server has no peer name to give, hence the null pointer.
    ASSERT_TRUE(HandshakeOverSocket(server, s, nullptr, &why)) << why;
    std::string request;
    EXPECT_TRUE(ReadUntil(server, s, request, "\n\n", 20000)) << request;
    // Position 0, not just found: nothing may come before the request in the decrypted text.
    EXPECT_EQ(0u, request.find("GET /hello HTTP/1.0"));
    SecPkgContext_ConnectionInfo info = {};
    ASSERT_EQ(SEC_E_OK, server.table->QueryContextAttributesA(&server.ctx,
                                                              SECPKG_ATTR_CONNECTION_INFO, &info));
    EXPECT_EQ(c.protocol, info.dwProtocol);

    std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello from corvtls\n";
    std::string records, alert;
    ASSERT_EQ(SEC_E_OK, server.Seal(reply, records));
    ASSERT_TRUE(SendAll(s, records));
    ASSERT_EQ(SEC_E_OK, server.Shutdown(alert));
    ASSERT_TRUE(SendAll(s, alert));
    std::string rest;
    // The text is one that does not come, so the loop ends with the connection or after ten
    // seconds. The result is not checked: what matters is that the socket stays open while the
    // client reads the reply.
    ReadUntil(server, s, rest, "never sent", 10000); // until its close-notify or its close
    closesocket(s);

    // The output files are read after the client has ended, when they are complete.
    ASSERT_TRUE(client.Wait(30000)) << "openssl s_client did not end";
    std::string out = client.Output("out"), err = client.Output("err");
    EXPECT_NE(std::string::npos, out.find("hello from corvtls")) << out << err;
    EXPECT_NE(std::string::npos, err.find(std::string("Protocol version: ") + c.version)) << err;
}

const ServeCase kServeCases[] = {
    // The key of a PFX as the library imports it (held by the store's context, readable): the
    // engine signs for itself, RSA-PSS included, so TLS 1.3 is offered.
    {"PfxKey", KeyKind::FromPfx, "", "TLSv1.3", SP_PROT_TLS1_3_SERVER},
    {"PfxKeyClientOnlyTls13", KeyKind::FromPfx, "-tls1_3", "TLSv1.3", SP_PROT_TLS1_3_SERVER},
    {"PfxKeyClientAtMostTls12", KeyKind::FromPfx, "-tls1_2", "TLSv1.2", SP_PROT_TLS1_2_SERVER},
    // A key CryptoAPI will not give out signs through it: no RSA-PSS, so TLS 1.2 only.
    {"LockedKeyInNamedContainer", KeyKind::OwnLocked, "", "TLSv1.2", SP_PROT_TLS1_2_SERVER},
    // An exportable key is copied into the engine, which can make PSS signatures.
    {"ExportableKey", KeyKind::OwnExportable, "", "TLSv1.3", SP_PROT_TLS1_3_SERVER},
    {"ExportableKeyClientAtMostTls12", KeyKind::OwnExportable, "-tls1_2", "TLSv1.2",
     SP_PROT_TLS1_2_SERVER},
};
INSTANTIATE_TEST_SUITE_P(Serving, OpensslClient, testing::ValuesIn(kServeCases),
                         [](const testing::TestParamInfo<ServeCase> &info) {
                             return std::string(info.param.name);
                         });

// --- Credentials the server half refuses or accepts ------------------------------------
struct CredentialCase {
    const char *name;
    int certificate; // 0 none, 1 the PFX's, 2 the CA's (no key), 3 with another key, 4 with
                     // its key locked in a container (CryptoAPI signs)
    DWORD protocols;
    SECURITY_STATUS expected;
};
void PrintTo(const CredentialCase &c, std::ostream *out)
{
    *out << c.name;
}
class ServerCredentials : public Corvtls, public testing::WithParamInterface<CredentialCase> {};

TEST_P(ServerCredentials, AreRefusedOrAcquired)
{
    const CredentialCase &c = GetParam();
    // Holds the certificate of cases 2, 3 and 4 until the credentials made from it have been
    // released. In case 0 cert stays null and is passed on like that.
    ServerCertificate other;
    PCCERT_CONTEXT cert = nullptr;
    if (c.certificate == 1)
        cert = pfx.cert;
    if (c.certificate == 2) {
        ASSERT_TRUE(other.FromPem("ca.pem"));
        cert = other.cert;
    }
    if (c.certificate == 3) {
        ASSERT_TRUE(other.WithOwnKey("other-key.der", true));
        cert = other.cert;
    }
    if (c.certificate == 4) {
        ASSERT_TRUE(other.WithOwnKey("server-key.der", false));
        cert = other.cert;
    }
    CredHandle cred = {};
    SECURITY_STATUS status = AcquireServer(CorvtlsTable(), cert, c.protocols, &cred);
    EXPECT_EQ(c.expected, status) << std::hex << status;
    if (status == SEC_E_OK) {
        EXPECT_TRUE(IsOwn(cred));
        EXPECT_EQ(SEC_E_OK, CorvtlsTable()->FreeCredentialsHandle(&cred));
        // The same variable is freed again: the second release must be answered with an error, not
        // release something twice.
        EXPECT_EQ(SEC_E_INVALID_HANDLE, CorvtlsTable()->FreeCredentialsHandle(&cred));
    }
}

const CredentialCase kCredentialCases[] = {
    {"NoCertificate", 0, 0, SEC_E_NO_CREDENTIALS},
    {"CertificateWithoutPrivateKey", 2, 0, SEC_E_NO_CREDENTIALS},
    {"KeyOfAnotherCertificate", 3, 0, SEC_E_NO_CREDENTIALS},
    {"OnlySsl3", 1, SP_PROT_SSL3_SERVER, SEC_E_ALGORITHM_MISMATCH},
    {"OnlyTls13WithPfxKey", 1, SP_PROT_TLS1_3_SERVER, SEC_E_OK},
    {"OnlyTls13WithCryptoApiKey", 4, SP_PROT_TLS1_3_SERVER, SEC_E_ALGORITHM_MISMATCH},
    {"OnlyClientBits", 1, SP_PROT_TLS1_2_CLIENT, SEC_E_ALGORITHM_MISMATCH},
    {"Tls10BitServedAsTls12", 1, SP_PROT_TLS1_0_SERVER | SP_PROT_SSL3_SERVER, SEC_E_OK},
    {"Tls12Bit", 1, SP_PROT_TLS1_2_SERVER, SEC_E_OK},
    {"PlatformDefault", 1, 0, SEC_E_OK},
};
INSTANTIATE_TEST_SUITE_P(Cases, ServerCredentials, testing::ValuesIn(kCredentialCases),
                         [](const testing::TestParamInfo<CredentialCase> &info) {
                             return std::string(info.param.name);
                         });

// The key of a PFX, read out of the platform's import, signs for its certificate whatever
// its numbers: the key of tests/corvtls/pfx-import-key.pem (for which the private exponent
// the import gave out did not belong to the primes, and the credentials were refused) and
// seven fresh ones, each in a PFX of its own.
TEST_F(Corvtls, EveryPfxKeyIsReadOutWhole)
{
    const int kKeys = 8;
    UnixCommand maker;
    char command[768];
    // k1.pem is copied in first, so the loop finds it and makes no new key for i = 1; for 2 to 8
    // the file is absent and genrsa runs. Any step that fails ends the shell with 1, which the
    // status check below reports before a missing file could confuse the import.
    snprintf(command, sizeof command,
             "cp \"$CORVNET_SOURCE_DIR/tests/corvtls/pfx-import-key.pem\" k1.pem && "
             "for i in $(seq %d); do { [ -f k$i.pem ] || openssl genrsa -out k$i.pem 2048; } "
             ">/dev/null 2>&1 && openssl req -x509 -key k$i.pem -out c$i.pem -days 1 "
             "-subj /CN=localhost >/dev/null 2>&1 && openssl pkcs12 -export -in c$i.pem "
             "-inkey k$i.pem -passout pass:corvtls-test -out p$i.pfx || exit 1; done",
             kKeys);
    ASSERT_TRUE(maker.Start(command));
    ASSERT_TRUE(maker.Wait(60000));
    ASSERT_EQ(0, maker.status);
    for (int i = 1; i <= kKeys; i++) {
        char name[32];
        // The slash is part of the name because it is appended directly to the directory.
        snprintf(name, sizeof name, "/p%d.pfx", i);
        std::string pfx = ReadFileBytes(UnixToWindowsPath(maker.dir + name));
        ASSERT_FALSE(pfx.empty()) << name;
        // The blob points into the string and copies nothing, so the string has to outlive the
        // import. The cast takes off const because the structure has no const form.
        CRYPT_DATA_BLOB blob = {static_cast<DWORD>(pfx.size()),
                                reinterpret_cast<BYTE *>(const_cast<char *>(pfx.data()))};
        // Without persistence the key stays with the certificate's context instead of going into a
        // named container, and the exportable flag is what lets it be read out. The password must
        // be the one given to -passout above.
        HCERTSTORE store = PFXImportCertStore(
            &blob, L"corvtls-test", CRYPT_USER_KEYSET | CRYPT_EXPORTABLE | PKCS12_NO_PERSIST_KEY);
        ASSERT_NE(nullptr, store) << name;
        // Each PFX was made with a single certificate, so the first one found is the one wanted.
        PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr);
        ASSERT_NE(nullptr, cert) << name;
        CredHandle cred = {};
        // Asking for TLS 1.3 alone makes this a test of the key: a module that could only sign
        // through CryptoAPI would have no protocol left and answer SEC_E_ALGORITHM_MISMATCH.
        EXPECT_EQ(SEC_E_OK, AcquireServer(CorvtlsTable(), cert, SP_PROT_TLS1_3_SERVER, &cred))
            << name << ": TLS 1.3 needs the key read out";
        // The check above does not end the test, so the handle may still be empty here.
        if (cred.dwLower || cred.dwUpper)
            CorvtlsTable()->FreeCredentialsHandle(&cred);
        // The context that the enumeration returned is the caller's to free, as it is not passed
        // back in for a next one.
        CertFreeCertificateContext(cert);
        CertCloseStore(store, 0);
    }
}

TEST_F(Corvtls, HandlesUsedOnTheWrongSideAreRefused)
{
    PSecurityFunctionTableA t = CorvtlsTable();
    CredHandle inbound = {}, outbound = {};
    ASSERT_EQ(SEC_E_OK, AcquireServer(t, pfx.cert, 0, &inbound));
    ASSERT_EQ(SEC_E_OK, AcquireClient(t, &outbound));
    EXPECT_FALSE(IsOwn(outbound)); // the platform's, handed through
    // An empty buffer for the token. If one of the calls leaves an alert in it, it is released
    // with FreeContextBuffer further down.
    SecBuffer out = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc output = {SECBUFFER_VERSION, 1, &out};
    ULONG attributes = 0;
    TimeStamp expiry;
    CtxtHandle ctx = {};
    // Server credentials cannot start a client handshake.
    EXPECT_TRUE(FAILED(t->InitializeSecurityContextA(
        &inbound, nullptr, const_cast<char *>("localhost"), kClientRequest, 0, SECURITY_NATIVE_DREP,
        nullptr, 0, &ctx, &output, &attributes, &expiry)));
    // The two halves are or-ed, so the result is 0 only if both are: a failed first call must
    // leave no handle that somebody might later delete.
    EXPECT_EQ(0u, ctx.dwLower | ctx.dwUpper);
    // Client credentials go to the platform, which has no server side.
    char hello[] = "\x16\x03\x01\x00\x01\x01";
    // Six bytes, without the literal's terminator: 0x16 for a handshake record, version 3.1, a
    // length of 1, and the one byte 0x01 that starts a ClientHello. The buffer is well formed at
    // record level, so the refusal comes from the credentials' side.
    SecBuffer in[2] = {{6, SECBUFFER_TOKEN, hello}, {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc input = {SECBUFFER_VERSION, 2, in};
    EXPECT_EQ(SEC_E_UNSUPPORTED_FUNCTION,
              t->AcceptSecurityContext(&outbound, nullptr, &input, kServerRequest,
                                       SECURITY_NATIVE_DREP, &ctx, &output, &attributes, &expiry));
    // Plain text where a ClientHello belongs fails the handshake at once, with no context.
    char http[] = "GET / HTTP/1.0\r\n\r\n";
    // The descriptor still points at this array, so changing the element changes the input of the
    // next call.
    in[0] = {static_cast<ULONG>(strlen(http)), SECBUFFER_TOKEN, http};
    SECURITY_STATUS status =
        t->AcceptSecurityContext(&inbound, nullptr, &input, kServerRequest, SECURITY_NATIVE_DREP,
                                 &ctx, &output, &attributes, &expiry);
    // SEC_E_INCOMPLETE_MESSAGE is a failure code as well, so FAILED alone would accept a server
    // that goes on waiting for more of the text.
    EXPECT_TRUE(FAILED(status) && status != SEC_E_INCOMPLETE_MESSAGE) << std::hex << status;
    EXPECT_EQ(0u, ctx.dwLower | ctx.dwUpper);
    if (out.pvBuffer)
        EXPECT_EQ(SEC_E_OK, t->FreeContextBuffer(out.pvBuffer));
    // A forged handle with the module's mark is refused, never handed to the platform.
    CtxtHandle forged = {0x1234, kOwnHandleTag};
    SecPkgContext_StreamSizes sizes;
    EXPECT_EQ(SEC_E_INVALID_HANDLE,
              t->QueryContextAttributesA(&forged, SECPKG_ATTR_STREAM_SIZES, &sizes));
    EXPECT_EQ(SEC_E_INVALID_HANDLE, t->DeleteSecurityContext(&forged));
    // The refusals above must not have used up the credentials: both are still released normally.
    EXPECT_EQ(SEC_E_OK, t->FreeCredentialsHandle(&inbound));
    EXPECT_EQ(SEC_E_OK, t->FreeCredentialsHandle(&outbound));
}

// --- Records a server must take apart safely -------------------------------------------
class Records : public Corvtls {
  protected:
    void SetUp() override
    {
        // The base comes first because Connect serves the certificate that it loads.
        Corvtls::SetUp();
        ASSERT_NO_FATAL_FAILURE(Connect(client, server));
        ASSERT_EQ(SEC_E_OK, client.Seal(Pattern(1000, 5), record));
        ASSERT_GT(record.size(), 1000u);
    }
    Endpoint client{PlatformTable(), false}, server{CorvtlsTable(), true};
    std::string record; // one record from the client, 1000 bytes of data
};

TEST_F(Records, EveryTruncationIsIncompleteAndTellsWhatIsMissing)
{
    // Tries every length from 1 to 40 and then every 97th (137, 234 and so on): the interesting
    // boundaries are near the header, and the rest needs just samples.
    for (size_t k = 1; k < record.size(); k += k < 40 ? 1 : 97) {
        // A fresh copy for each length, since DecryptMessage works in the caller's buffer.
        std::string part = record.substr(0, k);
        SecBuffer b[4] = {{static_cast<ULONG>(k), SECBUFFER_DATA, part.data()},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc d = {SECBUFFER_VERSION, 4, b};
        ASSERT_EQ(SEC_E_INCOMPLETE_MESSAGE,
                  server.table->DecryptMessage(&server.ctx, &d, 0, nullptr))
            << k;
        // Before five bytes are there the record's length is not known, so the server can only ask
        // for the rest of the header: with 3 bytes it says 2. From 5 on it knows the length and
        // asks for all that is left.
        size_t missing = k < 5 ? 5 - k : record.size() - k;
        EXPECT_EQ(ULONG(SECBUFFER_MISSING), b[1].BufferType) << k;
        EXPECT_EQ(missing, b[1].cbBuffer) << k;
        // A caller adds the next bytes to the same buffer and tries again, so a partial record
        // must be left as it came.
        EXPECT_EQ(0, memcmp(part.data(), record.data(), k)) << "input changed at " << k;
    }
    // Nothing was used up: the whole record still decrypts.
    server.in = record;
    std::string plain;
    // Would fail if one of the partial attempts had moved the server's record number on.
    EXPECT_EQ(SEC_E_OK, server.Open(plain));
    EXPECT_EQ(Pattern(1000, 5), plain);
}

TEST_F(Records, TwoRecordsInOneBufferComeOneAtATime)
{
    std::string second;
    // Sealed after the record from SetUp and therefore delivered after it: in the other order the
    // record numbers would not fit.
    ASSERT_EQ(SEC_E_OK, client.Seal("second", second));
    server.in = record + second;
    std::string plain;
    ASSERT_EQ(SEC_E_OK, server.Open(plain));
    EXPECT_EQ(Pattern(1000, 5), plain);
    EXPECT_EQ(second, server.in); // the extra buffer held exactly the second record
    ASSERT_EQ(SEC_E_OK, server.Open(plain));
    // Open appends to its output, so both texts are there in order.
    EXPECT_EQ(Pattern(1000, 5) + "second", plain);
    EXPECT_TRUE(server.in.empty());
}

enum class Damage { Xor, Set, Subtract };
// One byte of a good record to spoil. The value is the mask, the new byte or the amount taken off,
// according to the kind of damage.
struct DamageCase {
    const char *name;
    size_t offset; // counted from the record's last byte when fromEnd is set
    bool fromEnd;
    Damage damage;
    unsigned char value;
};
void PrintTo(const DamageCase &c, std::ostream *out)
{
    *out << c.name;
}
class DamagedRecord : public Records, public testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedRecord, FailsToDecryptAndTheConnectionStaysFailed)
{
    const DamageCase &c = GetParam();
    std::string bad = record;
    // Counted from the end, offset 0 is the last byte: size - 1 - 0.
    size_t at = c.fromEnd ? bad.size() - 1 - c.offset : c.offset;
    unsigned char byte = static_cast<unsigned char>(bad[at]);
    byte = c.damage == Damage::Set        ? c.value
           : c.damage == Damage::Subtract ? static_cast<unsigned char>(byte - c.value)
                                          : static_cast<unsigned char>(byte ^ c.value);
    bad[at] = static_cast<char>(byte);
    server.in = bad;
    std::string plain;
    SECURITY_STATUS status = server.Open(plain);
    EXPECT_TRUE(FAILED(status) && status != SEC_E_INCOMPLETE_MESSAGE) << std::hex << status;
    // Nothing decrypted from a record that fails its check may reach the caller.
    EXPECT_TRUE(plain.empty());
    server.in = record;
    // Now the undamaged record, which would have been accepted before. One bad record ends a TLS
    // connection for good, so reading and, below, sealing must both fail from here on.
    EXPECT_TRUE(FAILED(server.Open(plain)));
    std::string out;
    EXPECT_TRUE(FAILED(server.Seal("after", out)));
}

// Byte 0 is the record type, 1 and 2 the version, 3 and 4 the length with its high byte first.
// Setting byte 3 to 0xFF announces at least 65280 bytes, far above the limit for a record. Taking
// 1 from it shortens the record by 256, so the last 16 bytes then taken for the tag are not the
// tag.
const DamageCase kDamageCases[] = {
    {"CiphertextByte", 40, false, Damage::Xor, 0x01},
    {"AuthenticationTag", 0, true, Damage::Xor, 0x80},
    {"ExplicitNonce", 6, false, Damage::Xor, 0x10},
    {"ContentType", 0, false, Damage::Set, 0x30},     // not a record type at all
    {"HugeLength", 3, false, Damage::Set, 0xFF},      // announces more than any record holds
    {"ShorterLength", 3, false, Damage::Subtract, 1}, // 256 bytes short of its end
};
INSTANTIATE_TEST_SUITE_P(Cases, DamagedRecord, testing::ValuesIn(kDamageCases),
                         [](const testing::TestParamInfo<DamageCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(Records, ATooSmallTrailerIsRefusedAndTheConnectionGoesOn)
{
    // Header, 100 bytes of data and trailer lie one after another, as EncryptMessage is usually
    // given them. The memory is large enough for the full trailer; only the size stated below is
    // one byte short.
    std::vector<char> buffer(server.sizes.cbHeader + 100 + server.sizes.cbTrailer);
    SecBuffer b[4] = {{server.sizes.cbHeader, SECBUFFER_STREAM_HEADER, buffer.data()},
                      {100, SECBUFFER_DATA, buffer.data() + server.sizes.cbHeader},
                      {server.sizes.cbTrailer - 1, SECBUFFER_STREAM_TRAILER,
                       buffer.data() + server.sizes.cbHeader + 100},
                      {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc d = {SECBUFFER_VERSION, 4, b};
    EXPECT_EQ(SEC_E_BUFFER_TOO_SMALL, server.table->EncryptMessage(&server.ctx, 0, &d, 0));
    std::string why;
    // The refusal must come before a record number is spent: otherwise the next record would carry
    // a number that the client does not expect, and this transfer would fail.
    EXPECT_TRUE(Transfer(server, client, Pattern(5000, 8), 0, &why)) << why;
}

TEST_F(Records, ADeletedContextIsGone)
{
    // A copy of the value, to call with it after the deletion whatever happens to the original.
    CtxtHandle old = server.ctx;
    ASSERT_EQ(SEC_E_OK, server.table->DeleteSecurityContext(&server.ctx));
    server.ctx = {};
    SecPkgContext_StreamSizes sizes;
    EXPECT_EQ(SEC_E_INVALID_HANDLE,
              server.table->QueryContextAttributesA(&old, SECPKG_ATTR_STREAM_SIZES, &sizes));
    SecBuffer b = {0, SECBUFFER_DATA, nullptr};
    SecBufferDesc d = {SECBUFFER_VERSION, 1, &b};
    // The handle is judged before the buffers: this descriptor holds nothing usable, yet the
    // answer has to be about the handle.
    EXPECT_EQ(SEC_E_INVALID_HANDLE, server.table->EncryptMessage(&old, 0, &d, 0));
    EXPECT_EQ(SEC_E_INVALID_HANDLE, server.table->DecryptMessage(&old, &d, 0, nullptr));
    EXPECT_EQ(SEC_E_INVALID_HANDLE, server.table->DeleteSecurityContext(&old));
    // The credentials outlive their contexts and make new ones.
    Endpoint again(PlatformTable(), false), server2(CorvtlsTable(), true);
    ASSERT_EQ(SEC_E_OK, AcquireClient(again.table, &again.cred));
    server2.cred = server.cred;
    // Moved rather than shared: after this the credentials belong to one endpoint.
    server.cred = {};
    std::string why;
    EXPECT_TRUE(HandshakeInMemory(again, server2, 0, &why)) << why;
}

// Asks corvtls for its table again with the settings value "SecurityClient" (read then) set to
// corvtls for this process alone: HKEY_CURRENT_USER points at a private key meanwhile.
bool AskForTheTableWithOwnClient(bool own)
{
    // The process number is in the name so that two test runs at once do not use the same key.
    char root[64];
    snprintf(root, sizeof root, "Software\\corvnet-tests\\corvtls-client-%lu",
             GetCurrentProcessId());
    // The settings path is repeated below the private root: once HKEY_CURRENT_USER points at that
    // root, the usual path leads here.
    std::string settings = std::string(root) + "\\" + INET_SETTINGS_KEY;
    HKEY rootKey = nullptr, key = nullptr;
    // Creating the deep key also creates the root above it, so the root can be opened right after.
    if (RegCreateKeyExA(HKEY_CURRENT_USER, settings.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                        &key, nullptr) != ERROR_SUCCESS ||
        RegOpenKeyExA(HKEY_CURRENT_USER, root, 0, KEY_ALL_ACCESS, &rootKey) != ERROR_SUCCESS)
        return false;
    // Without own the key exists but has no value, which is the setting's absent state. The size
    // of 8 is the seven letters and the terminator.
    if (own)
        RegSetValueExA(key, "SecurityClient", 0, REG_SZ, reinterpret_cast<const BYTE *>("corvtls"),
                       8);
    RegCloseKey(key);
    auto init = reinterpret_cast<INIT_SECURITY_INTERFACE_A>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleA("corvtls.dll"), "InitSecurityInterfaceA")));
    // The order matters: the override has to be in place when init reads the setting. The table
    // must also come back at the same address, since the other tests keep pointers to it.
    bool asked = init && RegOverridePredefKey(HKEY_CURRENT_USER, rootKey) == ERROR_SUCCESS &&
                 init() == CorvtlsTable();
    // Puts the real key back, also when a step above failed. It has to happen before the deletion
    // below, whose path starts at the real HKEY_CURRENT_USER.
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegCloseKey(rootKey);
    RegDeleteTreeA(HKEY_CURRENT_USER, root);
    return asked;
}

// With "SecurityClient" saying corvtls, outbound credentials are the module's own: refused
// unless they leave the server's certificate to the caller (this client judges none), and then
// a corvtls client and server shake hands in memory over TLS 1.3, a byte at a time too, and
// carry records both ways; the client reads the server's certificate with the chain it sent.
// Asked again without the value, clients are the platform's once more.
TEST_F(Corvtls, ItsOwnClientHalfWhenTheSettingsChooseIt)
{
    // The choice lasts in the module until it is asked again, so it would also hold for later
    // tests if the end of this one did not ask without the value.
    ASSERT_TRUE(AskForTheTableWithOwnClient(true));
    PSecurityFunctionTableA t = CorvtlsTable();
    // No flags are set, so these credentials do not say that the caller will check the server's
    // certificate; that is what gets them refused.
    SCHANNEL_CRED checking = {};
    checking.dwVersion = SCHANNEL_CRED_VERSION;
    CredHandle refused = {};
    TimeStamp expiry;
    EXPECT_EQ(SEC_E_UNSUPPORTED_FUNCTION,
              t->AcquireCredentialsHandleA(nullptr, const_cast<char *>(UNISP_NAME_A),
                                           SECPKG_CRED_OUTBOUND, nullptr, &checking, nullptr,
                                           nullptr, &refused, &expiry));
    // Piece sizes for the handshake: 0 for whole messages, 1 for a byte at a time. The data
    // afterwards goes in pieces of 1000 in the second round.
    for (size_t chunk : {size_t(0), size_t(1)}) {
        SCOPED_TRACE(chunk);
        Endpoint client(t, false), server(t, true);
        ASSERT_EQ(SEC_E_OK, AcquireClient(t, &client.cred));
        EXPECT_TRUE(IsOwn(client.cred));
        ASSERT_EQ(SEC_E_OK, AcquireServer(t, pfx.cert, 0, &server.cred));
        std::string why;
        ASSERT_TRUE(HandshakeInMemory(client, server, chunk, &why)) << why;
        SecPkgContext_ConnectionInfo info = {};
        ASSERT_EQ(SEC_E_OK,
                  t->QueryContextAttributesA(&client.ctx, SECPKG_ATTR_CONNECTION_INFO, &info));
        EXPECT_EQ(static_cast<DWORD>(SP_PROT_TLS1_3_CLIENT), info.dwProtocol);
        PCCERT_CONTEXT peer = nullptr;
        ASSERT_EQ(SEC_E_OK,
                  t->QueryContextAttributesA(&client.ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &peer));
        ASSERT_NE(nullptr, peer);
        // Compares the encoded bytes, so it must be the very certificate that was served and not
        // just one with the same name.
        EXPECT_EQ(0, memcmp(peer->pbCertEncoded, pfx.cert->pbCertEncoded, peer->cbCertEncoded));
        CertFreeCertificateContext(peer);
        // Both texts need several records: 40000 bytes at least three and 70000 at least five.
        std::string up = Pattern(40000, 1), down = Pattern(70000, 2);
        EXPECT_TRUE(Transfer(client, server, up, chunk ? 1000 : 0, &why)) << why;
        EXPECT_TRUE(Transfer(server, client, down, chunk ? 1000 : 0, &why)) << why;
    }
    ASSERT_TRUE(AskForTheTableWithOwnClient(false));
    // The check needs new credentials, since the choice shows in the handle that acquiring them
    // returns.
    Endpoint platform(t, false);
    ASSERT_EQ(SEC_E_OK, AcquireClient(t, &platform.cred));
    EXPECT_FALSE(IsOwn(platform.cred));
}

// --- The client half is the platform's: against openssl s_server ------------------------
TEST_F(Corvtls, ClientHalfBehavesAsThePlatformsOwn)
{
    unsigned short port = ClosedTcpPort();
    UnixCommand peer;
    char command[512];
    // -naccept 2 ends the server after two connections, one for each table below, and -www makes
    // it answer a GET with a status page. The timeout ends it if a connection does not come about.
    snprintf(command, sizeof command,
             "timeout 40 openssl s_server -accept 127.0.0.1:%u -cert '%s/server.pem' "
             "-key '%s/server.key' -www -naccept 2 > out 2> err",
             port, CertDirUnix().c_str(), CertDirUnix().c_str());
    ASSERT_TRUE(peer.Start(command));
    struct Seen {
        SecPkgContext_ConnectionInfo info = {};
        SecPkgContext_StreamSizes sizes = {};
        std::string reply;
        // Starts as true so that the check at the end passes only if the loop really stored an
        // answer.
        bool own = true;
    } seen[2];
    // Index 0 is corvtls and index 1 the platform, whose values are the expected ones in the
    // comparisons below.
    PSecurityFunctionTableA tables[2] = {CorvtlsTable(), PlatformTable()};
    for (int i = 0; i < 2; i++) {
        SOCKET s = INVALID_SOCKET;
        // The server needs a moment to start listening: up to 200 tries with 50 ms between them,
        // about ten seconds of pauses. Each try takes a new socket, as one whose connect failed is
        // not used again.
        for (int tries = 0; tries < 200 && s == INVALID_SOCKET; tries++) {
            s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            sockaddr_in a = LoopbackAddress(port);
            if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                closesocket(s);
                s = INVALID_SOCKET;
                Sleep(50);
            }
        }
        ASSERT_NE(INVALID_SOCKET, s) << "openssl s_server did not listen";
        Endpoint client(tables[i], false);
        ASSERT_EQ(SEC_E_OK, AcquireClient(client.table, &client.cred));
        std::string why;
        ASSERT_TRUE(HandshakeOverSocket(client, s, "localhost", &why)) << why;
        // Either mark would show that corvtls had kept the client for itself, so both handles are
        // looked at.
        seen[i].own = IsOwn(client.ctx) || IsOwn(client.cred);
        seen[i].sizes = client.sizes;
        ASSERT_EQ(SEC_E_OK, client.table->QueryContextAttributesA(
                                &client.ctx, SECPKG_ATTR_CONNECTION_INFO, &seen[i].info));
        PCCERT_CONTEXT peerCert = nullptr;
        ASSERT_EQ(SEC_E_OK, client.table->QueryContextAttributesA(
                                &client.ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &peerCert));
        ASSERT_NE(nullptr, peerCert);
        char subject[256] = {};
        CertNameToStrA(X509_ASN_ENCODING, &peerCert->pCertInfo->Subject, CERT_X500_NAME_STR,
                       subject, sizeof subject);
        EXPECT_STREQ("CN=localhost", subject);
        CertFreeCertificateContext(peerCert);
        std::string request, alert;
        ASSERT_EQ(SEC_E_OK, client.Seal("GET / HTTP/1.0\r\n\r\n", request));
        ASSERT_TRUE(SendAll(s, request));
        ReadUntil(client, s, seen[i].reply, "</HTML>", 20000);
        EXPECT_EQ(SEC_E_OK, client.Shutdown(alert));
        EXPECT_FALSE(alert.empty());
        closesocket(s);
    }
    EXPECT_FALSE(seen[0].own);
    for (const Seen &s : seen)
        EXPECT_EQ(0u, s.reply.find("HTTP/1.0 200 ok")) << s.reply;
    EXPECT_EQ(seen[1].info.dwProtocol, seen[0].info.dwProtocol);
    // Fixes the protocol itself: the comparisons alone would also hold if both clients had agreed
    // on another one.
    EXPECT_EQ(DWORD(SP_PROT_TLS1_2_CLIENT), seen[0].info.dwProtocol);
    EXPECT_EQ(seen[1].info.aiCipher, seen[0].info.aiCipher);
    EXPECT_EQ(seen[1].info.dwCipherStrength, seen[0].info.dwCipherStrength);
    EXPECT_EQ(seen[1].info.aiHash, seen[0].info.aiHash);
    EXPECT_EQ(seen[1].info.aiExch, seen[0].info.aiExch);
    EXPECT_EQ(seen[1].sizes.cbHeader, seen[0].sizes.cbHeader);
    EXPECT_EQ(seen[1].sizes.cbTrailer, seen[0].sizes.cbTrailer);
    EXPECT_EQ(seen[1].sizes.cbMaximumMessage, seen[0].sizes.cbMaximumMessage);
    // The server ends by itself after its second connection, so a wait that succeeds shows that
    // both clients reached it.
    EXPECT_TRUE(peer.Wait(20000));
}

} // namespace
