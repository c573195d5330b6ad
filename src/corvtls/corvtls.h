/*
 * corvtls.h - corvtls.dll: a security provider with the Schannel function table. Server
 * contexts run on mbedTLS inside this module; client credentials and contexts belong to the
 * platform's own security module, to which those calls are handed unchanged.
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

/* --- Server credentials ------------------------------------------------------------------
 * How the private key signs: a copy of the key inside mbedTLS, or CryptoAPI calls on a key
 * that stays in its container. */
struct CryptoApiKey {
    HCRYPTPROV legacy;  /* the handle the certificate gave (SHA-1 and MD5+SHA-1 only) */
    HCRYPTPROV sha2;    /* the same container opened with the AES provider, for SHA-2 */
    DWORD keySpec;      /* AT_KEYEXCHANGE or AT_SIGNATURE */
    size_t modulusSize; /* bytes of a signature */
};

struct ServerCredentials {
    LONG references; /* the handle and every context made with it */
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
};

/* From a SCHANNEL_CRED with one certificate context; the status tells why not. */
SECURITY_STATUS CreateServerCredentials(const SCHANNEL_CRED *schannelCred,
                                        ServerCredentials **credentials);
void ReleaseServerCredentials(ServerCredentials *credentials);

/* The server protocols enabled by SP_PROT_* server bits, within what the key allows.
 * FALSE when none of them can be offered. */
BOOL ServerVersionRange(DWORD enabledProtocols, BOOL keyCanSignPss,
                        mbedtls_ssl_protocol_version *minVersion,
                        mbedtls_ssl_protocol_version *maxVersion);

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

/* --- Server contexts ----------------------------------------------------------------------- */
struct ServerContext;

/* Makes the context ask for a client certificate and accept only one the platform finds
 * good for client authentication (client_certificates.cpp). */
void RequireClientCertificate(mbedtls_ssl_context *ssl, ServerCredentials *credentials);

SECURITY_STATUS AcceptServerContext(ServerCredentials *credentials, ServerContext **context,
                                    PSecBufferDesc input, ULONG contextReq, PSecBufferDesc output,
                                    ULONG *contextAttr);
/* The token that ends the connection, once ApplyControlToken asked for it. */
SECURITY_STATUS ContinueServerContext(ServerContext *context, PSecBufferDesc input,
                                      ULONG contextReq, PSecBufferDesc output, ULONG *contextAttr);
SECURITY_STATUS EncryptServerMessage(ServerContext *context, PSecBufferDesc message);
SECURITY_STATUS DecryptServerMessage(ServerContext *context, PSecBufferDesc message);
SECURITY_STATUS ApplyServerControlToken(ServerContext *context, PSecBufferDesc input);
SECURITY_STATUS QueryServerContext(ServerContext *context, ULONG attribute, void *buffer);
void DeleteServerContext(ServerContext *context);

/* --- TLS records ------------------------------------------------------------------------ */
constexpr size_t kRecordHeaderSize = 5;
/* Largest record body a peer may send (TLS 1.2 ciphertext limit). */
constexpr size_t kMaxRecordBody = 16384 + 2048;
/* How many bytes the record starting at data needs in all; a header that is no TLS record's,
 * or announces more than any record may hold, counts as its own five bytes, so that the engine
 * sees it at once and refuses it. Fewer than five bytes: the header's size. */
size_t RecordSizeAt(const BYTE *data, size_t available);
