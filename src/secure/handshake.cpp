/*
 * handshake.cpp - turning a connected TCP handle into a secure one and back: the client and
 * server handshakes through the security provider, tokens exchanged over the handle's
 * socket; the close-notify alert at the end; InetEnableSecurity and InetDisableSecurity.
 */
#include "connect/connect.h"
#include "events/events.h"
#include "provider/socket_helpers.h"
#include "secure/secure.h"
#include "transfer/transfer.h"

#define HANDSHAKE_BUFFER_SIZE 0x20000
#define CLIENT_REQUEST_FLAGS                                                                       \
    (ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |                   \
     ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_EXTENDED_ERROR | ISC_REQ_STREAM)
#define SERVER_REQUEST_FLAGS                                                                       \
    (ASC_REQ_SEQUENCE_DETECT | ASC_REQ_REPLAY_DETECT | ASC_REQ_CONFIDENTIALITY |                   \
     ASC_REQ_ALLOCATE_MEMORY | ASC_REQ_EXTENDED_ERROR | ASC_REQ_STREAM)
/* A server whose credentials ask for it requires a client certificate, which its provider
 * checks. */
static ULONG ServerRequestFlags(const SecureState *secure)
{
    const LPSECURITYCREDENTIALSA credentials = secure->credentialsCopy;
    BOOL mutual = credentials && (credentials->dwOptions & CREDENTIAL_CLIENT_CERTIFICATE);
    return SERVER_REQUEST_FLAGS | (mutual ? ASC_REQ_MUTUAL_AUTH : 0);
}

/* A failed call whose output token is still sent, so that the peer hears the alert: the
 * client's and the server's calls mark it with bits of their own. */
#define CLIENT_RETURNED_EXTENDED_ERROR ISC_RET_EXTENDED_ERROR
#define SERVER_RETURNED_EXTENDED_ERROR ASC_RET_EXTENDED_ERROR
#define DEFAULT_HANDSHAKE_WAIT 60

/* Sends the bytes: every one, waiting out a full buffer, with bWait; otherwise what a
 * non-blocking socket takes now. The count sent, or -1 with the error recorded. */
static INT SendSecureOutput(SOCKET hSocket, DWORD serial, const void *lpData, DWORD cbData,
                            BOOL bWait)
{
    const char *next = static_cast<const char *>(lpData);
    DWORD taken = 0;
    while (taken < cbData) {
        int sent = SockSend(hSocket, next + taken, static_cast<int>(cbData - taken), 0);
        if (sent == SOCKET_ERROR && SockGetLastError() == WSAEWOULDBLOCK) {
            if (!bWait)
                break;
            /* A non-blocking socket whose buffer is full: wait until it takes more. */
            if (!WaitForSecureSocket(hSocket, TRUE, FALSE))
                return -1;
            continue;
        }
        if (sent <= 0) {
            if (sent == SOCKET_ERROR)
                SetErrorFromProvider();
            else
                SetLastLibraryError(LN_ERROR_CONNECTION_CLOSED);
            return -1;
        }
        SocketRecord *record = FindRecordAgain(hSocket, serial);
        if (!record)
            return -1;
        record->bytesSent += static_cast<DWORD>(sent);
        taken += static_cast<DWORD>(sent);
    }
    return static_cast<INT>(taken);
}

BOOL SendSecureBytes(SOCKET hSocket, const void *lpData, DWORD cbData)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return FALSE;
    DWORD serial = record->serial;
    SecureState *secure = record->secure;
    if (secure && secure->pendingCount > 0) {
        /* The waiting records are the stream's next bytes: they leave the state before the
         * send, which may dispatch messages that write again. */
        LPBYTE pending = secure->pendingOutput;
        DWORD count = secure->pendingCount;
        secure->pendingOutput = nullptr;
        secure->pendingCount = 0;
        ClearRecordFlag(record, RECORD_OUTPUT_PENDING);
        INT sent = SendSecureOutput(hSocket, serial, pending, count, TRUE);
        LibFree(pending);
        if (sent < 0)
            return FALSE;
    }
    return SendSecureOutput(hSocket, serial, lpData, cbData, TRUE) >= 0;
}

BOOL SendOrKeepOutput(SOCKET hSocket, SocketRecord *record, const BYTE *lpData, DWORD cbData)
{
    INT taken = SendSecureOutput(hSocket, record->serial, lpData, cbData, FALSE);
    if (taken < 0)
        return FALSE;
    DWORD left = cbData - static_cast<DWORD>(taken);
    if (left == 0)
        return TRUE;
    SecureState *secure = record->secure;
    secure->pendingOutput = static_cast<LPBYTE>(LibAlloc(left));
    if (!secure->pendingOutput) {
        SetLastLibraryError(LN_ERROR_OUT_OF_MEMORY);
        return FALSE;
    }
    CopyMemory(secure->pendingOutput, lpData + taken, left);
    secure->pendingCount = left;
    SetRecordFlag(record, RECORD_OUTPUT_PENDING);
    return TRUE;
}

BOOL SendPendingOutput(SOCKET hSocket, SocketRecord *record)
{
    SecureState *secure = record->secure;
    if (!secure || secure->pendingCount == 0)
        return TRUE;
    INT taken = SendSecureOutput(hSocket, record->serial, secure->pendingOutput,
                                 secure->pendingCount, FALSE);
    if (taken < 0)
        return FALSE;
    DWORD left = secure->pendingCount - static_cast<DWORD>(taken);
    MoveMemory(secure->pendingOutput, secure->pendingOutput + taken, left);
    secure->pendingCount = left;
    if (left > 0) {
        SetLastLibraryError(LN_ERROR_OPERATION_WOULD_BLOCK);
        return FALSE;
    }
    LibFree(secure->pendingOutput);
    secure->pendingOutput = nullptr;
    ClearRecordFlag(record, RECORD_OUTPUT_PENDING);
    return TRUE;
}

BOOL WaitForSecureSocket(SOCKET hSocket, BOOL bWrite, BOOL bHandshake)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return FALSE;
    UINT seconds = record->timeout;
    if (bHandshake && seconds == 0)
        seconds = DEFAULT_HANDSHAKE_WAIT;
    /* A wait like any other: InetCancelBlockingCall and InetAbortConnection end it. */
    return WaitOnSocket(hSocket, record, bWrite ? INET_STATUS_WRITE : INET_STATUS_READ,
                        bWrite ? SELECT_WRITE : SELECT_READ, seconds) != nullptr;
}

/* Sends an output token the provider allocated, and frees it. */
static BOOL SendToken(SOCKET hSocket, SecBuffer *lpToken)
{
    // An empty token counts as sent, as the provider may have nothing to say in a given step.
    BOOL sent = TRUE;
    if (lpToken->cbBuffer > 0 && lpToken->pvBuffer)
        sent = SendSecureBytes(hSocket, lpToken->pvBuffer, lpToken->cbBuffer);
    // Freed whether or not the send worked, so callers must not free it again. Clearing the buffer
    // afterwards keeps a stale pointer from being used or freed twice.
    if (lpToken->pvBuffer)
        g_security.table.FreeContextBuffer(lpToken->pvBuffer);
    lpToken->pvBuffer = nullptr;
    lpToken->cbBuffer = 0;
    return sent;
}

/* Receives more handshake input after the bytes held. The count received, 0 when the peer
 * closed, -1 with the error recorded. */
static INT ReceiveHandshakeInput(SOCKET hSocket, LPBYTE lpBuffer, DWORD dwHeld)
{
    if (dwHeld >= HANDSHAKE_BUFFER_SIZE) {
        SetLastLibraryError(LN_ERROR_SECURITY_CONTEXT);
        return -1;
    }
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return -1;
    DWORD serial = record->serial;
    if (!WaitForSecureSocket(hSocket, FALSE, TRUE))
        return -1;
    int received = SockRecv(hSocket, reinterpret_cast<char *>(lpBuffer + dwHeld),
                            static_cast<int>(HANDSHAKE_BUFFER_SIZE - dwHeld), 0);
    if (received == SOCKET_ERROR) {
        SetErrorFromProvider();
        return -1;
    }
    if ((record = FindRecordAgain(hSocket, serial)) != nullptr)
        record->bytesReceived += static_cast<DWORD>(received);
    return received;
}

/* What followed the last handshake message becomes the first encrypted input. */
BOOL KeepHandshakeExtra(SecureState *secure, const SecBuffer *lpExtra, const BYTE *lpInput,
                        DWORD dwHeld)
{
    DWORD extra = lpExtra->BufferType == SECBUFFER_EXTRA ? lpExtra->cbBuffer : 0;
    if (extra > dwHeld)
        return FALSE;
    /* More than the encrypted input holds came with the last message (only from a loop's
     * own input: the encrypted input itself never holds more than it can). */
    if (extra > secure->inputCapacity) {
        secure->undecryptedCount = 0;
        if (!ReserveSecureInput(secure, extra))
            return FALSE;
    }
    MoveMemory(secure->encryptedInput, lpInput + dwHeld - extra, extra);
    secure->undecryptedCount = extra;
    secure->pendingDecrypt = extra > 0;
    return TRUE;
}

/* Asks for the record sizes once the context is complete. */
BOOL QueryStreamSizes(SecureState *secure)
{
    SecPkgContext_StreamSizes sizes = {};
    secure->lastSecurityStatus = g_security.table.QueryContextAttributesA(
        &secure->context, SECPKG_ATTR_STREAM_SIZES, &sizes);
    if (secure->lastSecurityStatus != SEC_E_OK || sizes.cbMaximumMessage == 0)
        return FALSE;
    secure->streamSizes[0] = sizes.cbHeader;
    secure->streamSizes[1] = sizes.cbTrailer;
    secure->streamSizes[2] = sizes.cbMaximumMessage;
    secure->streamSizes[3] = sizes.cBuffers;
    secure->streamSizes[4] = sizes.cbBlockSize;
    return TRUE;
}

/* One call of the side's handshake function over the input held: the output token in *lpOut
 * (to be sent or freed), what the call did not consume in *lpExtra, the attributes it gave
 * in *lpAttributes. A server's first call makes the context. */
SECURITY_STATUS CallHandshake(const SocketRecord *record, SecureState *secure, BOOL bServer,
                              BOOL *lpFirst, LPBYTE lpInput, DWORD cbHeld, SecBuffer *lpOut,
                              SecBuffer *lpExtra, ULONG *lpAttributes)
{
    SecBuffer inBuffers[3] = {{cbHeld, SECBUFFER_TOKEN, lpInput}, {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc = {SECBUFFER_VERSION, 2, inBuffers};
    /* A server's first call takes the protocols it accepts. */
    if (bServer && *lpFirst && record->applicationProtocols) {
        inBuffers[2] = {record->applicationProtocolsSize, SECBUFFER_APPLICATION_PROTOCOLS,
                        record->applicationProtocols};
        inDesc.cBuffers = 3;
    }
    *lpOut = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, lpOut};
    TimeStamp expiry;
    *lpAttributes = 0;
    SECURITY_STATUS status;
    if (bServer) {
        status = g_security.table.AcceptSecurityContext(
            &secure->credentials, *lpFirst ? nullptr : &secure->context, &inDesc,
            ServerRequestFlags(secure), SECURITY_NATIVE_DREP, *lpFirst ? &secure->context : nullptr,
            &outDesc, lpAttributes, &expiry);
        *lpFirst = FALSE;
    } else {
        status = g_security.table.InitializeSecurityContextA(
            &secure->credentials, &secure->context, nullptr, CLIENT_REQUEST_FLAGS, 0,
            SECURITY_NATIVE_DREP, &inDesc, 0, nullptr, &outDesc, lpAttributes, &expiry);
    }
    *lpExtra = inBuffers[1];
    secure->lastSecurityStatus = status;
    return status;
}

/* Sends the call's output token when its status says it is for the peer (a failure too, when
 * it carries an alert), or frees it. FALSE when it was for the peer and did not go out. */
BOOL HandOnToken(SOCKET hSocket, BOOL bServer, SECURITY_STATUS status, ULONG attributes,
                 SecBuffer *lpOut)
{
    ULONG alert = bServer ? SERVER_RETURNED_EXTENDED_ERROR : CLIENT_RETURNED_EXTENDED_ERROR;
    if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED ||
        (FAILED(status) && (attributes & alert)))
        return SendToken(hSocket, lpOut);
    if (lpOut->pvBuffer)
        g_security.table.FreeContextBuffer(lpOut->pvBuffer);
    return TRUE;
}

/* Moves what a call did not consume (the start of the next message) to the front of the
 * input; the count held now. */
DWORD KeepUnconsumed(LPBYTE lpInput, DWORD cbHeld, const SecBuffer *lpExtra)
{
    DWORD extra = lpExtra->BufferType == SECBUFFER_EXTRA ? lpExtra->cbBuffer : 0;
    if (extra > cbHeld)
        extra = 0;
    MoveMemory(lpInput, lpInput + cbHeld - extra, extra);
    return extra;
}

/* The input area of a handshake, with the bytes already received at its start; null with
 * LN_ERROR_OUT_OF_MEMORY recorded. */
static LPBYTE StartHandshakeInput(const BYTE *lpInitial, DWORD cbInitial, DWORD *lpHeld)
{
    /* On the library's heap: the handle's own would keep it committed after the handshake. */
    LPBYTE input = static_cast<LPBYTE>(LibAlloc(HANDSHAKE_BUFFER_SIZE));
    *lpHeld = 0;
    if (!input) {
        SetLastLibraryError(LN_ERROR_OUT_OF_MEMORY);
        return nullptr;
    }
    if (lpInitial && cbInitial <= HANDSHAKE_BUFFER_SIZE) {
        CopyMemory(input, lpInitial, cbInitial);
        *lpHeld = cbInitial;
    }
    return input;
}

/* The exchange both sides run until the context is complete. With lpInitial the client's
 * input (renegotiation bytes) starts the loop. */
static BOOL HandshakeLoop(SOCKET hSocket, BOOL bServer, const BYTE *lpInitial, DWORD cbInitial)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    SecureState *secure = record ? CreateSecureState(hSocket) : nullptr;
    if (!secure)
        return FALSE;
    DWORD serial = record->serial;
    DWORD held = 0;
    LPBYTE input = StartHandshakeInput(lpInitial, cbInitial, &held);
    if (!input)
        return FALSE;
    BOOL first = bServer && !(secure->context.dwLower || secure->context.dwUpper);
    /* A renegotiation asks the provider first: it may have a message to send before
     * anything more can come (a client's hello, a server's refusal). */
    BOOL readNext = lpInitial == nullptr;
    BOOL specific = FALSE; /* an error of its own was recorded (timeout, wait, memory) */
    SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
    while (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_INCOMPLETE_MESSAGE ||
           (!bServer && status == SEC_I_INCOMPLETE_CREDENTIALS)) {
        if (held == 0 || status == SEC_E_INCOMPLETE_MESSAGE) {
            /* Not after the client's certificate was chosen: that call goes on as it is. */
            INT received = readNext ? ReceiveHandshakeInput(hSocket, input, held) : 0;
            if (readNext && received <= 0) {
                specific = received < 0 && GetLastLibraryError() != 0;
                status = SEC_E_INTERNAL_ERROR;
                break;
            }
            held += static_cast<DWORD>(received);
            readNext = TRUE;
        }
        SecBuffer out, extra;
        ULONG attributes;
        status =
            CallHandshake(record, secure, bServer, &first, input, held, &out, &extra, &attributes);
        BOOL sent = HandOnToken(hSocket, bServer, status, attributes, &out);
        if (!FindRecordAgain(hSocket, serial)) {
            /* Released while the token waited to go out: its state went with it. */
            LibFree(input);
            SetLastLibraryError(LN_ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (!sent && !bServer) {
            status = SEC_E_INTERNAL_ERROR;
            break;
        }
        if (status == SEC_E_INCOMPLETE_MESSAGE)
            continue;
        if (status == SEC_E_OK) {
            if (!KeepHandshakeExtra(secure, &extra, input, held))
                status = SEC_E_INTERNAL_ERROR;
            break;
        }
        if (FAILED(status))
            break;
        if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
            SelectClientCertificate(hSocket);
            readNext = FALSE;
            status = SEC_I_CONTINUE_NEEDED;
            continue;
        }
        held = KeepUnconsumed(input, held, &extra);
    }
    LibFree(input);
    if (status == SEC_E_OK && QueryStreamSizes(secure))
        return TRUE;
    if (!specific)
        SetLastLibraryError(LN_ERROR_SECURITY_CONTEXT);
    return FALSE;
}

BOOL BeginClientHandshake(SOCKET hSocket)
{
    if (!SecurityReady())
        return FALSE;
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return FALSE;
    SecureState *secure = CreateSecureState(hSocket);
    if (!secure)
        return FALSE;
    if (secure->context.dwLower || secure->context.dwUpper) {
        g_security.table.DeleteSecurityContext(&secure->context);
        ZeroMemory(&secure->context, sizeof(secure->context));
    }
    SecBuffer outBuffer = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &outBuffer};
    /* The first call takes the protocols to offer, and the server's name with its port: a
     * provider that keeps sessions tells the servers of one name apart by it. */
    CHAR server[sizeof(record->remoteHost) + 8];
    wsprintfA(server, "%s:%u", record->remoteHost,
              SockNtohs(record->tunnelPort ? record->tunnelPort : record->remotePort));
    SecBuffer inBuffers[2] = {{static_cast<ULONG>(lstrlenA(server)), SECBUFFER_TARGET_HOST, server},
                              {record->applicationProtocolsSize, SECBUFFER_APPLICATION_PROTOCOLS,
                               record->applicationProtocols}};
    SecBufferDesc inDesc = {SECBUFFER_VERSION, record->applicationProtocols ? 2UL : 1UL, inBuffers};
    ULONG attributes = 0;
    TimeStamp expiry;
    secure->lastSecurityStatus = g_security.table.InitializeSecurityContextA(
        &secure->credentials, nullptr, record->remoteHost[0] ? record->remoteHost : nullptr,
        CLIENT_REQUEST_FLAGS, 0, SECURITY_NATIVE_DREP, record->remoteHost[0] ? &inDesc : nullptr, 0,
        &secure->context, &outDesc, &attributes, &expiry);
    if (secure->lastSecurityStatus != SEC_I_CONTINUE_NEEDED) {
        if (outBuffer.pvBuffer)
            g_security.table.FreeContextBuffer(outBuffer.pvBuffer);
        SetLastLibraryError(LN_ERROR_SECURITY_NOT_INITIALIZED);
        return FALSE;
    }
    if (!SendToken(hSocket, &outBuffer)) {
        SetLastLibraryError(LN_ERROR_SECURITY_CONTEXT);
        return FALSE;
    }
    return TRUE;
}

BOOL StartClientHandshake(SOCKET hSocket)
{
    return BeginClientHandshake(hSocket) && HandshakeLoop(hSocket, FALSE, nullptr, 0);
}

// Resumes the exchange on the context the handle already has, starting with bytes the caller has
// received. A client must have a context by now: the loop passes it as an existing one and never
// creates it.
BOOL ContinueHandshake(SOCKET hSocket, BOOL bServer, const BYTE *lpInput, DWORD cbInput)
{
    return HandshakeLoop(hSocket, bServer, lpInput, cbInput);
}

// The client speaks first, so the loop is given no input and begins by waiting for the opening
// message.
BOOL ServerHandshake(SOCKET hSocket)
{
    if (!SecurityReady())
        return FALSE;
    return HandshakeLoop(hSocket, TRUE, nullptr, 0);
}

/* Makes the close-notify alert of the record's context into *lpToken (the provider's buffer,
 * freed with FreeContextBuffer): FALSE when the record has no context to close, or the
 * provider refused. Looks nothing up. */
static BOOL MakeCloseNotify(SocketRecord *record, SecBuffer *lpToken)
{
    *lpToken = {0, SECBUFFER_TOKEN, nullptr};
    if (!record->secure || g_security.state != SECURITY_READY ||
        HasRecordFlag(record, RECORD_WRITE_SHUT_DOWN))
        return FALSE;
    SecureState *secure = record->secure;
    if (!(secure->context.dwLower || secure->context.dwUpper))
        return FALSE;
    DWORD shutdown = SCHANNEL_SHUTDOWN;
    SecBuffer control = {sizeof(shutdown), SECBUFFER_TOKEN, &shutdown};
    SecBufferDesc controlDesc = {SECBUFFER_VERSION, 1, &control};
    secure->lastSecurityStatus = g_security.table.ApplyControlToken(&secure->context, &controlDesc);
    if (FAILED(secure->lastSecurityStatus))
        return FALSE;
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, lpToken};
    ULONG attributes = 0;
    TimeStamp expiry;
    BOOL server = !HasRecordFlag(record, RECORD_OUTBOUND);
    /* A server context makes its alert with its own call; a client with the client's. */
    secure->lastSecurityStatus =
        server ? g_security.table.AcceptSecurityContext(
                     &secure->credentials, &secure->context, nullptr, ServerRequestFlags(secure),
                     SECURITY_NATIVE_DREP, nullptr, &outDesc, &attributes, &expiry)
               : g_security.table.InitializeSecurityContextA(
                     &secure->credentials, &secure->context, nullptr, CLIENT_REQUEST_FLAGS, 0,
                     SECURITY_NATIVE_DREP, nullptr, 0, &secure->context, &outDesc, &attributes,
                     &expiry);
    if (FAILED(secure->lastSecurityStatus)) {
        if (lpToken->pvBuffer)
            g_security.table.FreeContextBuffer(lpToken->pvBuffer);
        *lpToken = {0, SECBUFFER_TOKEN, nullptr};
        return FALSE;
    }
    return TRUE;
}

BOOL SendCloseNotify(SOCKET hSocket)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return FALSE;
    DWORD serial = record->serial;
    SecBuffer token;
    if (!MakeCloseNotify(record, &token) || !SendToken(hSocket, &token))
        return FALSE;
    if ((record = FindRecordAgain(hSocket, serial)) && record->secure &&
        record->secure->certStore) {
        g_security.CertCloseStore(record->secure->certStore, 0);
        record->secure->certStore = nullptr;
    }
    return TRUE;
}

/* The security context, credentials and peer certificate store of the record, given back. */
static VOID ReleaseRecordContext(SocketRecord *record)
{
    if (!record->secure || g_security.state != SECURITY_READY)
        return;
    SecureState *secure = record->secure;
    if (secure->context.dwLower || secure->context.dwUpper)
        g_security.table.DeleteSecurityContext(&secure->context);
    if (secure->sharedCredentials)
        DropSharedCredentials(secure);
    else if (secure->credentials.dwLower || secure->credentials.dwUpper)
        g_security.table.FreeCredentialsHandle(&secure->credentials);
    ZeroMemory(&secure->context, sizeof(secure->context));
    ZeroMemory(&secure->credentials, sizeof(secure->credentials));
    if (secure->certStore) {
        g_security.CertCloseStore(secure->certStore, 0);
        secure->certStore = nullptr;
    }
}

VOID ReleaseSecurityContext(SOCKET hSocket)
{
    SocketRecord *record = FindSocketRecord(hSocket, FALSE);
    if (record)
        ReleaseRecordContext(record);
}

VOID CloseSecureRecord(SocketRecord *record)
{
    SecBuffer token;
    if (!HasRecordFlag(record, RECORD_LISTENING) && MakeCloseNotify(record, &token)) {
        UINT seconds = record->timeout ? record->timeout : DEFAULT_HANDSHAKE_WAIT;
        /* Records written and still waiting go before the close-notify, in the same time. */
        SecureState *secure = record->secure;
        BOOL sent = !secure->pendingCount || SendWithin(record->socket, secure->pendingOutput,
                                                        secure->pendingCount, 1000 * seconds);
        sent = sent && SendWithin(record->socket, token.pvBuffer, token.cbBuffer, 1000 * seconds);
        if (token.pvBuffer)
            g_security.table.FreeContextBuffer(token.pvBuffer);
        if (!sent && !HasRecordFlag(record, RECORD_ABORTIVE_CLOSE)) {
            /* A peer that took nothing in that time is not waited for again: the close
             * resets the connection. */
            LINGER linger = {1, 0};
            SockSetSockOpt(record->socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<char *>(&linger),
                           sizeof(linger));
            SetRecordFlag(record, RECORD_ABORTIVE_CLOSE);
        }
    }
    ReleaseRecordContext(record);
}

/* ---- InetEnableSecurity and InetDisableSecurity ----------------------------------------- */

/* The checks both make first: the caller's connected TCP handle. */
static SocketRecord *SecurableRecord(SOCKET hSocket)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return nullptr;
    // Tested before the connection, so a handle of another protocol gets the protocol error even
    // when it is not connected.
    if (record->protocol != IPPROTO_TCP) {
        SetLastLibraryError(LN_ERROR_PROTOCOL_NOT_SUPPORTED);
        return nullptr;
    }
    if (!HasRecordFlag(record, RECORD_CONNECTED)) {
        SetLastLibraryError(LN_ERROR_NOT_CONNECTED);
        return nullptr;
    }
    return record;
}

INT EnableSocketSecurity(SOCKET hSocket, LPSECURITYCREDENTIALSA lpCredentials)
{
    SocketRecord *record = SecurableRecord(hSocket);
    if (!record)
        return INET_ERROR;
    /* A second handshake would start in the middle of the TLS stream; after a failed one
     * the stream is in no state for data either way. */
    if (record->options & INET_OPTION_SECURE) {
        DWORD failed = record->secure ? record->secure->handshakeError : 0;
        if (failed)
            SetLastLibraryError(failed);
        return failed ? INET_ERROR : 0;
    }
    if (!LoadSecurityProvider())
        return INET_ERROR;
    SECURITYCREDENTIALSA none = {};
    none.dwSize = sizeof(none);
    LPSECURITYCREDENTIALSA credentials = lpCredentials ? lpCredentials : &none;
    if (!BindSocketCredentials(hSocket, credentials))
        return INET_ERROR;
    if (!(record = FindSocketRecord(hSocket, TRUE)))
        return INET_ERROR;
    record->options |= INET_OPTION_SECURE;
    /* A handle secure once before starts the new stream with no end seen. */
    if (record->secure)
        record->secure->peerEnd = SECURE_CLOSE_NONE;
    DWORD serial = record->serial;

    NotificationPause pause;
    if (!PauseNotification(hSocket, &pause)) {
        /* Nothing was exchanged: the handle is as it was. */
        if ((record = FindRecordAgain(hSocket, serial)))
            record->options &= ~static_cast<DWORD>(INET_OPTION_SECURE);
        return INET_ERROR;
    }
    BOOL outbound = HasRecordFlag(record, RECORD_OUTBOUND);
    BOOL done = outbound ? AcquireClientCredentials(hSocket, credentials->lpszCertStore,
                                                    credentials->lpszCertName) &&
                               StartClientHandshake(hSocket) && VerifyServerCertificate(hSocket)
                         : AcquireServerCredentials(hSocket, credentials->lpszCertStore,
                                                    credentials->lpszCertName) &&
                               ServerHandshake(hSocket);
    DWORD error = done ? 0 : GetLastLibraryError();
    if (!done && !error)
        error = LN_ERROR_SECURITY_CONTEXT;
    /* Neither a rejected peer nor one met halfway through the exchange gets data from this
     * handle, in the clear or not: the handle stays secure and failed. */
    if (!done && (record = FindRecordAgain(hSocket, serial)) && record->secure)
        record->secure->handshakeError = error;
    if (!ResumeNotification(&pause))
        return INET_ERROR;
    SetLastLibraryError(error);
    return error ? INET_ERROR : 0;
}

INT DisableSocketSecurity(SOCKET hSocket)
{
    if (!FindSocketRecord(hSocket, TRUE) || !SecurityReady())
        return INET_ERROR;
    SocketRecord *record = SecurableRecord(hSocket);
    if (!record)
        return INET_ERROR;
    if (!(record->options & INET_OPTION_SECURE))
        return 0;
    /* After a failed handshake the stream is neither secure nor clear. */
    if (record->secure && record->secure->handshakeError) {
        SetLastLibraryError(record->secure->handshakeError);
        return INET_ERROR;
    }
    DWORD serial = record->serial;
    BOOL sent = TRUE;
    if (HasRecordFlag(record, RECORD_WRITE_SHUT_DOWN)) {
        /* Nothing can be sent any more, the close-notify neither: the handle only goes
         * back to clear text. */
        TracePrintf(TRACE_INFO, "No close-notify: the sending side is shut down");
    } else {
        NotificationPause pause;
        if (!PauseNotification(hSocket, &pause))
            return INET_ERROR;
        sent = SendCloseNotify(hSocket);
        DWORD error = sent ? 0 : GetLastLibraryError();
        if (!ResumeNotification(&pause))
            return INET_ERROR;
        if (!sent) {
            SetLastLibraryError(error ? error : LN_ERROR_SECURITY_CONTEXT);
            return INET_ERROR;
        }
    }
    if ((record = FindRecordAgain(hSocket, serial))) {
        record->options &= ~static_cast<DWORD>(INET_OPTION_SECURE);
        /* Plaintext decrypted already stays for the clear reads; the records not yet
         * decrypted cannot be read in the clear. */
        if (record->secure) {
            record->secure->undecryptedCount = 0;
            record->secure->pendingDecrypt = FALSE;
        }
    }
    return 0;
}

extern "C" INT WINAPI InetEnableSecurityA(SOCKET hSocket, DWORD dwReserved,
                                          LPSECURITYCREDENTIALSA lpCredentials)
{
    return EnableSocketSecurity(hSocket, lpCredentials);
}

extern "C" INT WINAPI InetEnableSecurityW(SOCKET hSocket, DWORD dwReserved,
                                          LPSECURITYCREDENTIALSW lpCredentials)
{
    LPSECURITYCREDENTIALSA ansi = nullptr;
    if (!CredentialsToAnsi(lpCredentials, &ansi))
        return INET_ERROR;
    INT result = EnableSocketSecurity(hSocket, ansi);
    // The converted record can be freed at once, because BindSocketCredentials has given the
    // handle a copy of its own.
    LibFree(ansi);
    return result;
}

extern "C" INT WINAPI InetDisableSecurity(SOCKET hSocket, DWORD dwReserved)
{
    return DisableSocketSecurity(hSocket);
}

extern "C" INT WINAPI InetSecurityAuthenticationA(SOCKET hSocket, DWORD dwReserved1,
                                                  DWORD dwReserved2,
                                                  LPSECURITYCREDENTIALSA lpCredentials)
{
    // Turns the result round: 0 from InetEnableSecurityA becomes -1, and INET_ERROR becomes 0.
    // Callers of this entry point test for nonzero as success.
    return InetEnableSecurityA(hSocket, 0, lpCredentials) == 0 ? -1 : 0;
}

extern "C" INT WINAPI InetSecurityAuthenticationW(SOCKET hSocket, DWORD dwReserved1,
                                                  DWORD dwReserved2,
                                                  LPSECURITYCREDENTIALSW lpCredentials)
{
    return InetEnableSecurityW(hSocket, 0, lpCredentials) == 0 ? -1 : 0;
}
