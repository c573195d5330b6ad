/*
 * secure.h - the secure channel as the other parts call it, and the secure state that a
 * handle has only while it is secure.
 */
#ifndef CORVNET_SECURE_H
#define CORVNET_SECURE_H

#include "core/internal.h"
#include <wincrypt.h>
#define SECURITY_WIN32
#include <security.h>
#include <schannel.h>

/* A secure handle's buffers: the encrypted input starts with room for one record of the
 * largest size (a header, 16 KiB of data and the 2 KiB a record may add) and grows only when
 * a handshake needs more, up to the limit; the decrypted plaintext holds one record's. */
#define SECURE_INPUT_SIZE 20480
#define SECURE_INPUT_LIMIT 0x20000
#define SECURE_PLAINTEXT_SIZE 17408

/* The CryptoAPI functions the secure channel calls, bound by name from crypt32.dll: the
 * result, the name and the parameters of each. One list gives SecurityApi its members and
 * the loader its binding. */
#define CRYPTO_CALLS(X)                                                                            \
    X(HCERTSTORE, CertOpenStore, (LPCSTR, DWORD, HCRYPTPROV_LEGACY, DWORD, const void *))          \
    X(HCERTSTORE, CertOpenSystemStoreA, (HCRYPTPROV_LEGACY, LPCSTR))                               \
    X(BOOL, CertCloseStore, (HCERTSTORE, DWORD))                                                   \
    X(BOOL, CertFreeCertificateContext, (PCCERT_CONTEXT))                                          \
    X(PCCERT_CONTEXT, CertEnumCertificatesInStore, (HCERTSTORE, PCCERT_CONTEXT))                   \
    X(PCCERT_CONTEXT, CertFindCertificateInStore,                                                  \
      (HCERTSTORE, DWORD, DWORD, DWORD, const void *, PCCERT_CONTEXT))                             \
    X(PCCERT_CHAIN_CONTEXT, CertFindChainInStore,                                                  \
      (HCERTSTORE, DWORD, DWORD, DWORD, const void *, PCCERT_CHAIN_CONTEXT))                       \
    X(BOOL, CertVerifyCertificateChainPolicy,                                                      \
      (LPCSTR, PCCERT_CHAIN_CONTEXT, PCERT_CHAIN_POLICY_PARA, PCERT_CHAIN_POLICY_STATUS))          \
    X(VOID, CertFreeCertificateChain, (PCCERT_CHAIN_CONTEXT))                                      \
    X(BOOL, CertGetCertificateChain,                                                               \
      (HCERTCHAINENGINE, PCCERT_CONTEXT, LPFILETIME, HCERTSTORE, PCERT_CHAIN_PARA, DWORD, LPVOID,  \
       PCCERT_CHAIN_CONTEXT *))                                                                    \
    X(DWORD, CertGetNameStringA, (PCCERT_CONTEXT, DWORD, DWORD, void *, LPSTR, DWORD))             \
    X(DWORD, CertNameToStrA, (DWORD, PCERT_NAME_BLOB, DWORD, LPSTR, DWORD))                        \
    X(BOOL, CertGetCertificateContextProperty, (PCCERT_CONTEXT, DWORD, void *, DWORD *))           \
    X(PCERT_EXTENSION, CertFindExtension, (LPCSTR, DWORD, CERT_EXTENSION *))                       \
    X(BOOL, CryptDecodeObjectEx,                                                                   \
      (DWORD, LPCSTR, const BYTE *, DWORD, DWORD, PCRYPT_DECODE_PARA, void *, DWORD *))
/* Bound where the platform has them (not the 95 family, nor NT 4), both or neither. */
#define CRYPTO_PFX_CALLS(X)                                                                        \
    X(BOOL, PFXIsPFXBlob, (CRYPT_DATA_BLOB *))                                                     \
    X(HCERTSTORE, PFXImportCertStore, (CRYPT_DATA_BLOB *, LPCWSTR, DWORD))

/* The platform's security and certificate functions, bound by name on the first secure call
 * (LoadSecurityProvider): the library imports neither module. */
struct SecurityApi {
    SecurityFunctionTableA table; /* the provider's table, its first 28 entries copied */
    HMODULE securityModule;
    HMODULE certificateModule;
    BOOL configuredModule; /* the settings named the security module (not the platform's) */
    volatile LONG state;   /* SECURITY_* below */
#define X(result, name, params) result(WINAPI *name) params;
    CRYPTO_CALLS(X)
    /* Optional, both or neither: PFX files need them. */
    CRYPTO_PFX_CALLS(X)
#undef X
};
#define SECURITY_NOT_ATTEMPTED 0
#define SECURITY_LOADING 1 /* one thread loads; the others wait for its verdict */
#define SECURITY_READY 2
#define SECURITY_FAILED 3
extern SecurityApi g_security;

/* Whether the platform's functions are bound; records LN_ERROR_SECURITY_NOT_INITIALIZED
 * when they are not. */
BOOL SecurityReady();
/* Whether a load was ever started since start-up (or the last unload). */
BOOL SecurityEverAttempted();
/* The registry value that names a security module to load instead of the platform's:
 * under the current user's key below, REG_SZ, a full path or a module name. */
#define SECURITY_PROVIDER_VALUE "SecurityProvider"

/* What a secure handle adds to its record. Made on the library's heap when the handle
 * becomes secure, with its two buffers; freed with the handle. */
struct SecureState {
    HANDLE certStore;
    DWORD enabledProtocols; /* SECURITY_PROTOCOL_* bits */
    DWORD certificateError; /* the last failed certificate policy check, 0 when none */
    LPSTR issuerA;
    LPWSTR issuerW;
    LPSTR subjectA;
    LPWSTR subjectW;
    LONG lastSecurityStatus;
    SCHANNEL_CRED schannelCred;
    CredHandle credentials;
    CtxtHandle context;
    DWORD streamSizes[5];  /* header, trailer, maximum message, buffer count, block size */
    LPBYTE encryptedInput; /* inputCapacity bytes */
    LPBYTE decryptedData;  /* SECURE_PLAINTEXT_SIZE bytes */
    DWORD inputCapacity;
    DWORD undecryptedCount;
    DWORD decryptedCount;
    LONG pendingDecrypt; /* the encrypted input holds bytes to decrypt before receiving more */
    LPSECURITYCREDENTIALSA credentialsCopy; /* the handle's own copy, on the library heap */
    LPWSTR hostNameW; /* the name the server's certificate was checked against */
    /* Why the handshake failed (the peer's certificate refused, or the exchange itself): no
     * data goes to or comes from the peer, every secure call fails with it. 0 otherwise. */
    DWORD handshakeError;
    /* The shared entry whose credentials the handle uses (credentials is its copy), or
     * null when the handle owns its credentials. */
    struct SharedCredentials *sharedCredentials;
    LONG peerEnd; /* SECURE_CLOSE_*: how the peer ended its side, once it has */
    /* Records an event-driven write encrypted that the socket has not taken yet: they go
     * before anything else is sent (RECORD_OUTPUT_PENDING while there are any). */
    LPBYTE pendingOutput;
    DWORD pendingCount;
};

/* Gives the handle its secure state with both buffers (the state it has already, if any);
 * null with LN_ERROR_OUT_OF_MEMORY recorded. */
SecureState *CreateSecureState(SOCKET hSocket);
/* Makes the encrypted input hold at least cbNeeded bytes (what it holds kept), up to
 * SECURE_INPUT_LIMIT. FALSE with LN_ERROR_SECURITY_CONTEXT (past the limit) or
 * LN_ERROR_OUT_OF_MEMORY recorded. */
BOOL ReserveSecureInput(SecureState *secure, DWORD cbNeeded);
/* Frees the handle's secure state and its credentials copy; nothing when it has none. */
VOID FreeSecureState(SocketRecord *record);

/* Plaintext a secure handle can hand out without receiving: decrypted bytes, or a whole
 * record waiting to be decrypted. */
inline BOOL SecureDataWaiting(const SocketRecord *record)
{
    const SecureState *secure = record->secure;
    return secure &&
           (secure->decryptedCount > 0 || (secure->pendingDecrypt && secure->undecryptedCount > 0));
}

/* Whether the peer of a secure handle ended the stream without its close-notify: an end of
 * data that may have cut what it sent. */
inline BOOL SecureStreamTruncated(const SocketRecord *record)
{
    return (record->options & INET_OPTION_SECURE) && record->secure &&
           record->secure->peerEnd == SECURE_CLOSE_TRUNCATED;
}

/* Converts a wide credentials record into a new ANSI block of the library heap (freed by
 * the caller with LibFree); a null record gives null. FALSE with the error recorded. */
BOOL CredentialsToAnsi(const SECURITYCREDENTIALSW *lpWide, LPSECURITYCREDENTIALSA *lppAnsi);
/* ALPN (application_protocols.cpp). At most this many protocols, of this many list bytes. */
#define APPLICATION_PROTOCOLS_MAX 8
#define APPLICATION_LIST_MAX 255
/* The comma-separated names (spaces around them ignored) as a SEC_APPLICATION_PROTOCOLS
 * buffer into lpOut; its size, or 0 when the list is empty, holds an empty or over-long name,
 * too many names, or does not fit. */
DWORD EncodeApplicationProtocols(LPCSTR lpszList, LPBYTE lpOut, DWORD cbOut);
/* Gives the handle the source's list (a listener's, for a handle it accepted); FALSE with the
 * error recorded when it cannot. */
BOOL CopyApplicationProtocols(SOCKET hTarget, const SocketRecord *source);

BOOL LoadSecurityProvider();
VOID UnloadSecurityProvider();
/* Sends the close-notify alert (unless the write side is shut down already). */
BOOL SendCloseNotify(SOCKET hSocket);
/* Deletes the context, frees the credentials handle, closes the store. */
VOID ReleaseSecurityContext(SOCKET hSocket);
/* The secure end of a released record (one out of the table, looked up by nobody): the
 * close-notify, sent within the handle's timeout (60 s for none), a reset instead when the
 * peer takes nothing in that time, then the context as ReleaseSecurityContext gives it back. */
VOID CloseSecureRecord(SocketRecord *record);
/* Waits until the socket can be read or written, within the handle's timeout (0: none; for
 * a handshake, 60 s), as a blocking wait that a cancel or an abort ends: FALSE with the
 * error recorded (INET_EVENT_TIMEOUT delivered at a timeout, the handle released by an
 * abort). */
BOOL WaitForSecureSocket(SOCKET hSocket, BOOL bWrite, BOOL bHandshake);
/* Sends every byte, resuming after short sends and waiting out a full buffer; the records
 * an event-driven write left waiting go first. */
BOOL SendSecureBytes(SOCKET hSocket, const void *lpData, DWORD cbData);
/* Sends what the socket takes now of the records an event-driven write left waiting. TRUE
 * when none are left; FALSE when some still wait (LN_ERROR_OPERATION_WOULD_BLOCK recorded) or
 * the send failed (its error recorded). */
BOOL SendPendingOutput(SOCKET hSocket, SocketRecord *record);
/* Sends what the socket takes now of an event-driven write's records (none may be waiting)
 * and keeps the rest waiting. FALSE with the error recorded (the send's, or
 * LN_ERROR_OUT_OF_MEMORY). */
BOOL SendOrKeepOutput(SOCKET hSocket, SocketRecord *record, const BYTE *lpData, DWORD cbData);
/* A notification of a handle whose records wait for room: a write notification sends more of
 * them, and reaches the application only once none are left (TRUE: taken here). */
BOOL TakeOutputNotification(SOCKET hSocket, SocketRecord *record, WORD wEvent);
/* Goes on with a handshake over the existing context (a renegotiation), from the given
 * input. */
BOOL ContinueHandshake(SOCKET hSocket, BOOL bServer, const BYTE *lpInput, DWORD cbInput);
/* Application data of a secure handle: plaintext bytes handed out (0 at the end of the
 * connection) or taken and sent as records, up to four in one send (the count taken is
 * returned); -1 with the error recorded. They wait by
 * themselves with the handle's timeout. Once the peer has ended its side (peerEnd), a read
 * with nothing held returns 0 at once, as a plain handle does after a FIN. */
INT SecureRead(SOCKET hSocket, LPVOID lpBuffer, INT cbBuffer);
/* One receive after the encrypted input held: the count, 0 when the peer closed (marked in
 * the record), -1 with the provider's error recorded, or -1 with *lpGone set when the record
 * with that serial went away during the receive (its secure state with it). For the reads
 * and for a handshake by events. */
INT ReceiveRecordBytes(SOCKET hSocket, DWORD serial, SecureState *secure, BOOL *lpGone);
/* Hands out held plaintext: at most cbBuffer bytes, the rest moved to the front; the count.
 * Also for the clear reads of a handle that went back to clear text with plaintext held. */
INT TakePlaintext(SecureState *secure, LPVOID lpBuffer, INT cbBuffer);
/* For InetFlush: drops the plaintext held and every complete record's, after one receive of
 * what the socket has (bReceive; the caller's select said it is readable, so nothing waits
 * here). The count received, 0 when the peer closed, -1 with the error recorded. */
INT DiscardSecureInput(SOCKET hSocket, BOOL bReceive);
INT SecureWrite(SOCKET hSocket, LPCVOID lpBuffer, INT cbBuffer);
/* Gives the handle its credentials: dwProtocol 0 becomes 11 in the caller's record, the
 * enabled protocols and the handle's own copy are set. FALSE with the error recorded. */
BOOL BindSocketCredentials(SOCKET hSocket, LPSECURITYCREDENTIALSA lpCredentials);
/* Opens the store the handle's credentials name (a PFX file, or a system store, "MY" when
 * none is named) as the handle's store, for the server side or the client's. FALSE with the
 * error recorded. */
BOOL OpenCertificateStore(SOCKET hSocket, LPCSTR lpszCertStore, BOOL bServer);
/* The first certificate of the handle's store whose friendly name is lpszCertName (any
 * case), else the first whose subject contains it; null when none. The caller frees it. */
PCCERT_CONTEXT FindCertificate(SOCKET hSocket, LPCSTR lpszCertName);
/* Tries the store's certificates for client authentication that the server's issuer list
 * accepts; TRUE when one was acquired as the handle's credentials. */
BOOL SelectClientCertificate(SOCKET hSocket);
/* Acquires the platform's outbound credentials, with a certificate when one is named. */
BOOL AcquireClientCredentials(SOCKET hSocket, LPCSTR lpszCertStore, LPCSTR lpszCertName);
/* The client's first message sent (a fresh context made for it); then the whole client
 * handshake on a connected blocking handle. */
BOOL BeginClientHandshake(SOCKET hSocket);
BOOL StartClientHandshake(SOCKET hSocket);
/* Checks the server's certificate of a client handle after its handshake and keeps the
 * verdict as the handle's certificate error. TRUE when the certificate is valid, or when the
 * credentials copy opts in (CREDENTIAL_ACCEPT_*) to every class of fault it has; otherwise
 * FALSE with LN_ERROR_SECURITY_CERTIFICATE (no certificate, no chain, no policy, or a
 * fault not opted in to), LN_ERROR_INVALID_HOSTNAME or LN_ERROR_OUT_OF_MEMORY. */
BOOL VerifyServerCertificate(SOCKET hSocket);
/* The verdict on a server's certificate for the host name: the chain (with the certificates
 * of the certificate's own store, as the peer sent them), the SSL policy and the chain's trust
 * status. TRUE with *lpdwCertError the error code to keep (0 when valid) and *lpdwFaults the
 * CREDENTIAL_ACCEPT_* class of every fault found; FALSE when no chain or policy verdict could
 * be had. */
BOOL CheckServerCertificate(PCCERT_CONTEXT lpCertificate, LPCWSTR lpszHost, DWORD *lpdwCertError,
                            DWORD *lpdwFaults);
/* Whether the decoded subjectAltName holds the address (network order, 4 or 16 bytes) as an
 * iPAddress entry. */
BOOL AltNamesHoldAddress(const CERT_ALT_NAME_INFO *lpNames, const BYTE *lpAddress, DWORD cbAddress);
/* The CREDENTIAL_ACCEPT_* class that covers a certificate error code (0 for 0). */
DWORD CertificateFaultClass(DWORD dwCertError);
/* Whether the CREDENTIAL_ACCEPT_* bits of dwOptions cover every fault class in dwFaults. */
BOOL CertificateAccepted(DWORD dwFaults, DWORD dwOptions);
/* What InetGetSecurityInformation reports for the platform's values. */
DWORD CertificateStatusFromError(DWORD dwCertError);         /* SECURITY_CERTIFICATE_* */
DWORD SecurityProtocolFrom(DWORD dwPlatformProtocol);        /* SECURITY_PROTOCOL_*: TLS1 */
DWORD SecurityProtocolVersionFrom(DWORD dwPlatformProtocol); /* SECURITY_PROTOCOL_TLS1_2... */
/* SECURITY_CIPHER_*, from the platform's value and the suite's name (may be null). */
DWORD SecurityCipherFrom(DWORD aiCipher, LPCWSTR lpszSuite);
DWORD SecurityHashFrom(DWORD aiHash);            /* SECURITY_HASH_* */
DWORD SecurityKeyExchangeFrom(DWORD aiExchange); /* SECURITY_KEYEX_* */
/* Switch SSL/TLS on or off on an open TCP connection: 0 or INET_ERROR with the error
 * recorded; they keep the handle's secure option bit in step. */
INT EnableSocketSecurity(SOCKET hSocket, LPSECURITYCREDENTIALSA lpCredentials);
INT DisableSocketSecurity(SOCKET hSocket);
/* Acquires the platform's inbound credentials with the named certificate (a server always
 * needs one). FALSE with the error recorded. */
BOOL AcquireServerCredentials(SOCKET hSocket, LPCSTR lpszCertStore, LPCSTR lpszCertName);
/* The steps of a handshake, for the blocking loop and the event-driven one: one call of the
 * side's function over the input held (its output token, what it left, its attributes), the
 * token sent when it is for the peer, what was not consumed kept at the front, what followed
 * the last message kept as the first encrypted input, and the record sizes asked for once
 * the context is complete. */
SECURITY_STATUS CallHandshake(const SocketRecord *record, SecureState *secure, BOOL bServer,
                              BOOL *lpFirst, LPBYTE lpInput, DWORD cbHeld, SecBuffer *lpOut,
                              SecBuffer *lpExtra, ULONG *lpAttributes);
BOOL HandOnToken(SOCKET hSocket, BOOL bServer, SECURITY_STATUS status, ULONG attributes,
                 SecBuffer *lpOut);
DWORD KeepUnconsumed(LPBYTE lpInput, DWORD cbHeld, const SecBuffer *lpExtra);
BOOL KeepHandshakeExtra(SecureState *secure, const SecBuffer *lpExtra, const BYTE *lpInput,
                        DWORD dwHeld);
BOOL QueryStreamSizes(SecureState *secure);
/* A handshake that runs by the handle's events (INET_OPTION_EVENT_HANDSHAKE): the server's
 * start gives the handle its notification (the caller's window, or its own hidden one for
 * callbacks registered later); the client's, on a handle whose asynchronous connect has
 * completed, sends the client's first message. Both mark the handle RECORD_HANDSHAKING and
 * arm its timeout (60 s for none); each notification of the handle then goes on with the
 * exchange, without waiting, until its end is reported by INET_EVENT_SECURE (0, or the
 * handshake's error, which the handle keeps; a client checks the server's certificate
 * first). FALSE with the error recorded when it could not start. */
BOOL StartEventHandshake(SOCKET hSocket, HWND hEventWnd, UINT uEventMsg);
BOOL StartClientEventHandshake(SOCKET hSocket);
/* The notification of a handle in an event-driven handshake (FD_READ, FD_WRITE, FD_CLOSE):
 * TRUE when the handshake took it, FALSE when it is to be delivered as usual. */
BOOL TakeHandshakeNotification(SOCKET hSocket, SocketRecord *record, WORD wEvent, WORD wError);
/* The handshake's timer and its entry go with a released record. */
VOID EndRecordHandshake(SocketRecord *record);
/* Platform credentials shared by side and configuration: the take finds an entry for the
 * handle's credentials copy and gives the handle its credentials (FALSE when there is none);
 * after a fresh acquisition, the share makes the handle's credentials an entry the next handles
 * take (the handle keeps them to itself when no slot is free; FALSE with LN_ERROR_OUT_OF_MEMORY
 * when the entry cannot be made); the drop gives the handle's reference back (its credentials
 * are the entry's: nothing is freed); the forget frees every entry no handle holds, once the
 * last start's handles are released. */
BOOL TakeSharedCredentials(SecureState *secure, BOOL bServer);
BOOL ShareCredentials(SecureState *secure, BOOL bServer);
VOID DropSharedCredentials(SecureState *secure);
VOID ForgetSharedCredentials();

/* Clean certificate verdicts kept for a short time (verdict_cache.cpp): whether the
 * certificate was found without fault for the host lately, with the certificate stores
 * unchanged since; remembering one; forgetting them all. */
BOOL RecallCleanVerdict(PCCERT_CONTEXT lpCertificate, LPCWSTR lpszHost);
VOID RememberCleanVerdict(PCCERT_CONTEXT lpCertificate, LPCWSTR lpszHost);
VOID ForgetCertificateVerdicts();
/* The whole server handshake on a freshly accepted blocking handle. */
BOOL ServerHandshake(SOCKET hSocket);

#endif
