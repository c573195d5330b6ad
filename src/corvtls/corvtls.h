/*
 * corvtls.h - corvtls.dll: a security provider with the Schannel function table. Server
 * contexts run on mbedTLS inside this module. Client credentials and contexts belong to the
 * platform's own security module, to which those calls are handed unchanged, unless the
 * settings value "SecurityClient" names this module: then clients run on mbedTLS too.
 */
#pragma once
#define SECURITY_WIN32
#include <windows.h>
#include <wincrypt.h>
#include <security.h>
#include <schannel.h>
#include <stddef.h>

#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ticket.h>
#include <mbedtls/x509_crt.h>

/* --- Handles of this module -------------------------------------------------------------
 * A handle this module made carries this tag in dwUpper, a value no platform handle has (it
 * lies above the 2 GiB a 32-bit process addresses), and its slot and generation in dwLower. */
constexpr ULONG_PTR kOwnHandleTag = 0xC7A5E1D3;

enum HandleKind : DWORD { kCredentialsHandle = 1, kContextHandle = 2 };

inline bool IsOwnHandle(const SecHandle *handle)
{
    return handle && handle->dwUpper == kOwnHandleTag;
}
/* Registers a record and writes its handle; FALSE when the table cannot grow. */
BOOL AddOwnHandle(void *record, HandleKind kind, SecHandle *handle);
/* The record of a live handle of that kind, or nullptr. */
void *FindOwnHandle(const SecHandle *handle, HandleKind kind);
void RemoveOwnHandle(const SecHandle *handle);

/* Buffers handed to callers (output tokens) and given back through FreeContextBuffer. */
void *AllocContextBuffer(size_t size);
/* TRUE when the buffer was one of this module's and is now freed. */
BOOL FreeOwnContextBuffer(void *buffer);

/* The module's private heap, for its own records. */
void *ModuleAlloc(size_t size);
void *ModuleRealloc(void *block, size_t size);
void ModuleFree(void *block);

/* --- mbedTLS, process-wide -----------------------------------------------------------------
 * mbedTLS is built without its threading layer, and its PSA key store and the random
 * generator are process-wide, so every call into it runs under this one lock. Contexts on
 * different threads therefore never meet inside mbedTLS. */
struct TlsLock {
    TlsLock();
    ~TlsLock();
    TlsLock(const TlsLock &) = delete;
    TlsLock &operator=(const TlsLock &) = delete;
};
/* Seeds the generator and starts PSA once; FALSE when that failed. Call under TlsLock. */
BOOL StartTlsEngine();
int TlsRandom(void *unused, unsigned char *output, size_t length);

/* --- Credentials -------------------------------------------------------------------------
 * How the private key signs: a copy of the key inside mbedTLS, or CryptoAPI calls on a key
 * that stays in its container. */
struct CryptoApiKey {
    HCRYPTPROV legacy;  /* the handle the certificate gave (SHA-1 and MD5+SHA-1 only) */
    HCRYPTPROV sha2;    /* the same container opened with the AES provider, for SHA-2 */
    DWORD keySpec;      /* AT_KEYEXCHANGE or AT_SIGNATURE */
    size_t modulusSize; /* bytes of a signature */
};

/* A client's session kept for the next connection to the same server (name and port). */
struct ClientSession {
    char target[264];
    mbedtls_ssl_session session;
    BOOL held;
    DWORD stamp; /* when it was kept, to replace the oldest */
};
#define CLIENT_SESSION_SLOTS 8

struct TlsCredentials {
    LONG references; /* the handle and every context made with it */
    BOOL client;
    BOOL hasCertificate; /* a client may have none */
    mbedtls_x509_crt certificate;
    mbedtls_pk_context key;
    CryptoApiKey cryptoKey;
    BOOL keyInCryptoApi; /* key is CryptoAPI's: it cannot be read out */
    /* A key read out that CryptoAPI signs with as well, for TLS 1.2 (cryptoApiSigns). */
    mbedtls_pk_context cryptoApiKey;
    BOOL cryptoApiSigns;
    mbedtls_ssl_protocol_version minVersion, maxVersion;
    mbedtls_ssl_config config;
    /* The keys of the session tickets this server issues and takes back: made at random,
     * replaced as they age, held in memory only. */
    mbedtls_ssl_ticket_context tickets;
    int suites[8];
    uint16_t signatureAlgorithms[8];
    /* A client's sessions by target name (client_sessions.cpp). */
    ClientSession sessions[CLIENT_SESSION_SLOTS];
};

/* From a SCHANNEL_CRED: a server's with one certificate context, a client's with one or none.
 * The status tells why not. */
SECURITY_STATUS CreateTlsCredentials(const SCHANNEL_CRED *schannelCred, BOOL client,
                                     TlsCredentials **credentials);
void ReleaseTlsCredentials(TlsCredentials *credentials);

/* The protocols enabled by the side's SP_PROT_* bits, within what the key allows (no key: any).
 * FALSE when none of them can be offered. */
BOOL ProtocolVersionRange(DWORD enabledProtocols, BOOL client, BOOL keyCanSignPss,
                          mbedtls_ssl_protocol_version *minVersion,
                          mbedtls_ssl_protocol_version *maxVersion);

/* Whether the settings choose this module's own client half (the value "SecurityClient"
 * under the library's settings key was "corvtls" when the caller last asked for the table). */
BOOL OwnClientChosen();

/* A kept session for the server (the key the caller named it by), set on the new connection and
 * given up by the cache (a ticket is for one connection). Call under TlsLock. */
void ResumeClientSession(TlsCredentials *credentials, const char *target, mbedtls_ssl_context *ssl);
/* Keeps the connection's session for the target, replacing one kept before. */
void KeepClientSession(TlsCredentials *credentials, const char *target,
                       const mbedtls_ssl_context *ssl);
void ForgetClientSessions(TlsCredentials *credentials);

/* --- The suites this module offers, one table for configuration and reports ------------- */
struct SuiteInfo {
    int id;
    BOOL tls13;
    ALG_ID cipher;
    DWORD cipherStrength;
    ALG_ID hash;
    DWORD hashStrength;
    DWORD explicitNonce; /* bytes between the record header and the ciphertext */
};
extern const SuiteInfo kSuites[];
extern const size_t kSuiteCount;
const SuiteInfo *FindSuite(int id);

/* --- Contexts ---------------------------------------------------------------------------- */
struct TlsContext;

/* Makes the context ask for a client certificate and accept only one the platform finds
 * good for client authentication (peer_certificates.cpp). */
void RequireClientCertificate(mbedtls_ssl_context *ssl, TlsCredentials *credentials);
/* The peer's certificate as the platform sees it: the leaf in a memory store with the
 * other certificates the peer sent. Null when it cannot be made. */
PCCERT_CONTEXT PeerCertificateContext(const mbedtls_x509_crt *leaf);

BOOL IsClientContext(const TlsContext *context);
/* A client context's first call (no context yet) and every later one of its handshake. */
SECURITY_STATUS InitializeClientContext(TlsCredentials *credentials, TlsContext **context,
                                        const char *target, PSecBufferDesc input, ULONG contextReq,
                                        PSecBufferDesc output, ULONG *contextAttr);

SECURITY_STATUS AcceptServerContext(TlsCredentials *credentials, TlsContext **context,
                                    PSecBufferDesc input, ULONG contextReq, PSecBufferDesc output,
                                    ULONG *contextAttr);
/* A finished context's call: the token that ends the connection, once ApplyControlToken
 * asked for it, or an answer DecryptMessage kept. */
SECURITY_STATUS ContinueTlsContext(TlsContext *context, PSecBufferDesc input, ULONG contextReq,
                                   PSecBufferDesc output, ULONG *contextAttr);
SECURITY_STATUS EncryptTlsMessage(TlsContext *context, PSecBufferDesc message);
SECURITY_STATUS DecryptTlsMessage(TlsContext *context, PSecBufferDesc message);
SECURITY_STATUS ApplyTlsControlToken(TlsContext *context, PSecBufferDesc input);
SECURITY_STATUS QueryTlsContext(TlsContext *context, ULONG attribute, void *buffer);
void DeleteTlsContext(TlsContext *context);

/* --- TLS records ------------------------------------------------------------------------ */
constexpr size_t kRecordHeaderSize = 5;
/* Largest record body a peer may send (TLS 1.2 ciphertext limit). */
constexpr size_t kMaxRecordBody = 16384 + 2048;
/* How many bytes the record starting at data needs in all; a header that is no TLS record's,
 * or announces more than any record may hold, counts as its own five bytes, so that the engine
 * sees it at once and refuses it. Fewer than five bytes: the header's size. */
size_t RecordSizeAt(const BYTE *data, size_t available);
