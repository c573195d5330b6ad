/*
 * secure_records.cpp - application data on a secure handle: records received, decrypted and
 * handed out (SecureRead), plaintext encrypted into records (up to four a write) and sent
 * whole (SecureWrite).
 * Plaintext decrypted and not yet taken waits in the handle's decrypted buffer; the bytes of
 * a record not yet complete, or of the next one, wait in its encrypted input.
 */
#include "events/events.h"
#include "provider/socket_helpers.h"
#include "secure/secure.h"

/* The secure state of the caller's secure handle, ready for data; null with the error. */
static SecureState *DataState(SOCKET hSocket)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record || !SecurityReady())
        return nullptr;
    /* A handshake by events still runs: no data yet, as on a socket with nothing to read. */
    if (HasRecordFlag(record, RECORD_HANDSHAKING)) {
        SetLastLibraryError(LN_ERROR_OPERATION_WOULD_BLOCK);
        return nullptr;
    }
    SecureState *secure = record->secure;
    if (secure && secure->handshakeError) {
        SetLastLibraryError(secure->handshakeError);
        return nullptr;
    }
    if (!secure || secure->streamSizes[2] == 0) {
        SetLastLibraryError(LN_ERROR_SECURITY_CONTEXT);
        return nullptr;
    }
    return secure;
}

/* An event-driven handle reads in blocking mode; this remembers how to put it back. */
struct AsyncPause {
    HWND window;
    UINT message;
    DWORD serial;
};

static VOID PauseAsync(SOCKET hSocket, SocketRecord *record, AsyncPause *pause)
{
    pause->serial = record->serial;
    pause->window = record->events.notifyWindow;
    pause->message = record->events.notifyMessage;
    if (!pause->window)
        return;
    SockAsyncSelect(hSocket, pause->window, 0, 0);
    u_long blocking = 0;
    SockIoctl(hSocket, FIONBIO, &blocking);
}

static VOID ResumeAsync(SOCKET hSocket, const AsyncPause *pause)
{
    if (!pause->window)
        return;
    SocketRecord *record = FindRecordAgain(hSocket, pause->serial);
    if (!record)
        return;
    long events = FD_READ | FD_WRITE | FD_CLOSE;
    if (!HasRecordFlag(record, RECORD_CONNECTED))
        events |= FD_CONNECT;
    SockAsyncSelect(hSocket, pause->window, pause->message, events);
}

INT TakePlaintext(SecureState *secure, LPVOID lpBuffer, INT cbBuffer)
{
    DWORD count = secure->decryptedCount < static_cast<DWORD>(cbBuffer)
                      ? secure->decryptedCount
                      : static_cast<DWORD>(cbBuffer);
    CopyMemory(lpBuffer, secure->decryptedData, count);
    MoveMemory(secure->decryptedData, secure->decryptedData + count,
               secure->decryptedCount - count);
    secure->decryptedCount -= count;
    return static_cast<INT>(count);
}

/* The content type of a TLS record that carries an alert. */
#define TLS_ALERT_RECORD 21

/* Takes the peer's close-notify: its end is kept, and what follows it is dropped. */
static VOID TakeCloseNotify(SecureState *secure)
{
    secure->peerEnd = SECURE_CLOSE_NOTIFIED;
    secure->undecryptedCount = 0;
    secure->pendingDecrypt = FALSE;
}

/* Decrypts the record at the start of the encrypted input. 1 when it gave plaintext or
 * control data, 0 when the record is not complete yet, 2 at the peer's close-notify, -1 with
 * the error recorded. */
static INT DecryptOneRecord(SOCKET hSocket, SecureState *secure)
{
    /* Read before the provider decrypts the record in place. */
    BYTE contentType = secure->undecryptedCount > 0 ? secure->encryptedInput[0] : 0;
    SecBuffer buffers[4] = {{secure->undecryptedCount, SECBUFFER_DATA, secure->encryptedInput},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
    SECURITY_STATUS status = g_security.table.DecryptMessage(&secure->context, &desc, 0, nullptr);
    secure->lastSecurityStatus = status;
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
        secure->pendingDecrypt = FALSE;
        return 0;
    }
    if (status == SEC_I_CONTEXT_EXPIRED) {
        TakeCloseNotify(secure);
        return 2;
    }
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) {
        SetLastLibraryError(LN_ERROR_SECURITY_DECRYPTION);
        return -1;
    }
    SecBuffer *data = nullptr, *extra = nullptr;
    for (int i = 1; i < 4; i++) {
        if (!data && buffers[i].BufferType == SECBUFFER_DATA)
            data = &buffers[i];
        if (!extra && buffers[i].BufferType == SECBUFFER_EXTRA)
            extra = &buffers[i];
    }
    /* Never past the end of either buffer, whatever the provider says. */
    if (data && data->cbBuffer > 0) {
        if (data->cbBuffer > SECURE_PLAINTEXT_SIZE - secure->decryptedCount) {
            SetLastLibraryError(LN_ERROR_SECURITY_DECRYPTION);
            return -1;
        }
        CopyMemory(secure->decryptedData + secure->decryptedCount, data->pvBuffer, data->cbBuffer);
        secure->decryptedCount += data->cbBuffer;
    }
    /* Some providers (Wine's Schannel) answer the close-notify alert with SEC_E_OK and
     * nothing decrypted instead of SEC_I_CONTEXT_EXPIRED: the record itself tells. */
    if (status == SEC_E_OK && contentType == TLS_ALERT_RECORD && !(data && data->cbBuffer > 0)) {
        TakeCloseNotify(secure);
        return 2;
    }
    DWORD left = extra && extra->cbBuffer <= secure->undecryptedCount ? extra->cbBuffer : 0;
    MoveMemory(secure->encryptedInput, secure->encryptedInput + secure->undecryptedCount - left,
               left);
    secure->undecryptedCount = left;
    secure->pendingDecrypt = left > 0;
    if (status == SEC_I_RENEGOTIATE) {
        /* The peer asks for a new handshake: it goes on over this context, with this side's
         * own call, from the bytes already received. */
        SocketRecord *record = FindSocketRecord(hSocket, TRUE);
        BOOL server = record && !HasRecordFlag(record, RECORD_OUTBOUND);
        DWORD held = secure->undecryptedCount;
        secure->undecryptedCount = 0;
        secure->pendingDecrypt = FALSE;
        if (!ContinueHandshake(hSocket, server, secure->encryptedInput, held))
            return -1;
    }
    return 1;
}

INT ReceiveRecordBytes(SOCKET hSocket, DWORD serial, SecureState *secure, BOOL *lpGone)
{
    int received = SockRecv(
        hSocket, reinterpret_cast<char *>(secure->encryptedInput + secure->undecryptedCount),
        static_cast<int>(secure->inputCapacity - secure->undecryptedCount), 0);
    SocketRecord *record = FindRecordAgain(hSocket, serial);
    *lpGone = record == nullptr;
    if (!record)
        return -1;
    if (received == SOCKET_ERROR) {
        SetErrorFromProvider();
        return -1;
    }
    if (received == 0) {
        SetRecordFlag(record, RECORD_PEER_CLOSED);
        if (secure->peerEnd == SECURE_CLOSE_NONE)
            secure->peerEnd = SECURE_CLOSE_TRUNCATED;
        return 0;
    }
    secure->undecryptedCount += static_cast<DWORD>(received);
    record->bytesReceived += static_cast<DWORD>(received);
    return received;
}

INT SecureRead(SOCKET hSocket, LPVOID lpBuffer, INT cbBuffer)
{
    SecureState *secure = DataState(hSocket);
    if (!secure)
        return -1;
    /* The peer has ended its side: nothing more can come. */
    if (secure->peerEnd != SECURE_CLOSE_NONE && secure->decryptedCount == 0)
        return 0;
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (static_cast<DWORD>(cbBuffer) > secure->streamSizes[2])
        cbBuffer = static_cast<INT>(secure->streamSizes[2]);
    AsyncPause pause;
    PauseAsync(hSocket, record, &pause);
    BOOL failed = FALSE;
    while (secure->decryptedCount == 0) {
        if (!secure->pendingDecrypt || secure->undecryptedCount == 0) {
            /* An event-driven handle with nothing held polls: it must not block. */
            BOOL poll = pause.window && secure->undecryptedCount == 0;
            if (secure->undecryptedCount >= secure->inputCapacity) {
                SetLastLibraryError(LN_ERROR_SECURITY_DECRYPTION);
                failed = TRUE;
                break;
            }
            if (poll) {
                timeval none = {static_cast<long>(record->timeout), 0};
                int error = 0;
                int ready = SelectSocket(hSocket, SELECT_READ, &none, &error);
                if (ready <= 0) {
                    if (ready == 0)
                        SetLastLibraryError(LN_ERROR_OPERATION_WOULD_BLOCK);
                    else
                        SetProviderError(error ? error : WSAEINVAL);
                    failed = TRUE;
                    break;
                }
            } else if (!WaitForSecureSocket(hSocket, FALSE, FALSE)) {
                if (!FindRecordAgain(hSocket, pause.serial))
                    return -1;
                failed = TRUE;
                break;
            }
            BOOL gone = FALSE;
            int received = ReceiveRecordBytes(hSocket, pause.serial, secure, &gone);
            if (gone)
                return -1;
            if (received < 0) {
                failed = TRUE;
                break;
            }
            if (received == 0) {
                PostSocketEvent(hSocket, INET_EVENT_DISCONNECT, 0);
                break;
            }
        }
        INT step = DecryptOneRecord(hSocket, secure);
        if (step < 0) {
            failed = TRUE;
            break;
        }
        if (step == 2)
            break;
    }
    ResumeAsync(hSocket, &pause);
    if (failed)
        return -1;
    if (secure->decryptedCount == 0)
        return 0;
    INT count = TakePlaintext(secure, lpBuffer, cbBuffer);
    TracePrintf(TRACE_INFO, "Decrypted buffer of %ld bytes", static_cast<long>(count));
    TraceWrite(TRACE_HEXDUMP, lpBuffer, static_cast<DWORD>(count));
    /* Plaintext still held: an event-driven reader must hear of it, the socket will not. */
    if ((secure->decryptedCount > 0 || (secure->pendingDecrypt && secure->undecryptedCount > 0)) &&
        pause.window)
        PostSocketEvent(hSocket, INET_EVENT_READ, 0);
    return count;
}

INT DiscardSecureInput(SOCKET hSocket, BOOL bReceive)
{
    SecureState *secure = DataState(hSocket);
    SocketRecord *record = secure ? FindSocketRecord(hSocket, TRUE) : nullptr;
    if (!record)
        return -1;
    INT received = 0;
    if (bReceive) {
        if (secure->undecryptedCount >= secure->inputCapacity) {
            SetLastLibraryError(LN_ERROR_SECURITY_DECRYPTION);
            return -1;
        }
        BOOL gone = FALSE;
        if ((received = ReceiveRecordBytes(hSocket, record->serial, secure, &gone)) <= 0)
            return received;
    }
    /* Every complete record decrypted, its plaintext dropped with what was held. */
    INT step = 1;
    while (step == 1) {
        secure->decryptedCount = 0;
        step = secure->undecryptedCount > 0 ? DecryptOneRecord(hSocket, secure) : 0;
    }
    secure->decryptedCount = 0;
    return step < 0 ? -1 : received;
}

/* The most records one write packs into one send: a send costs a wait and a provider call,
 * as much as encrypting a record. */
#define RECORDS_PER_SEND 4

/* Encrypts count bytes of plaintext into one record at lpRecord, which has room for the
 * header, the data and the largest trailer; the record's size, 0 with the error recorded. */
static DWORD EncryptRecord(SecureState *secure, LPBYTE lpRecord, const BYTE *lpPlain, DWORD count)
{
    DWORD header = secure->streamSizes[0], trailer = secure->streamSizes[1];
    CopyMemory(lpRecord + header, lpPlain, count);
    SecBuffer buffers[4] = {{header, SECBUFFER_STREAM_HEADER, lpRecord},
                            {count, SECBUFFER_DATA, lpRecord + header},
                            {trailer, SECBUFFER_STREAM_TRAILER, lpRecord + header + count},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
    secure->lastSecurityStatus = g_security.table.EncryptMessage(&secure->context, 0, &desc, 0);
    if (secure->lastSecurityStatus != SEC_E_OK || buffers[2].cbBuffer > trailer) {
        SetLastLibraryError(LN_ERROR_SECURITY_ENCRYPTION);
        return 0;
    }
    return buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
}

INT SecureWrite(SOCKET hSocket, LPCVOID lpBuffer, INT cbBuffer)
{
    SecureState *secure = DataState(hSocket);
    if (!secure)
        return -1;
    SocketRecord *writer = FindSocketRecord(hSocket, TRUE);
    /* An event-driven handle never waits to write: while records of an earlier write still
     * wait for room, nothing more is taken. */
    BOOL eventDriven = writer && writer->events.notifyWindow;
    if (eventDriven && secure->pendingCount > 0 && !SendPendingOutput(hSocket, writer))
        return -1;
    DWORD header = secure->streamSizes[0], trailer = secure->streamSizes[1];
    DWORD maximum = secure->streamSizes[2];
    DWORD wanted = static_cast<DWORD>(cbBuffer);
    DWORD records = wanted / maximum + (wanted % maximum != 0);
    if (records == 0)
        records = 1;
    if (records > RECORDS_PER_SEND)
        records = RECORDS_PER_SEND;
    DWORD plain = wanted < records * maximum ? wanted : records * maximum;
    LPBYTE area = static_cast<LPBYTE>(LibAlloc(plain + records * (header + trailer)));
    if (!area) {
        SetLastLibraryError(LN_ERROR_OUT_OF_MEMORY);
        return -1;
    }
    /* Records encrypted are numbered already: they go out even when a later one fails. */
    const BYTE *from = static_cast<const BYTE *>(lpBuffer);
    DWORD taken = 0, used = 0;
    for (DWORD i = 0; i < records; i++) {
        DWORD count = plain - taken < maximum ? plain - taken : maximum;
        DWORD size = EncryptRecord(secure, area + used, from + taken, count);
        if (size == 0)
            break;
        TracePrintf(TRACE_INFO, "Encrypted buffer of %ld bytes", static_cast<long>(count));
        TraceWrite(TRACE_HEXDUMP, from + taken, count);
        used += size;
        taken += count;
    }
    INT result = -1;
    if (used > 0 && eventDriven) {
        /* What the socket does not take now waits, whole records and all: the stream of
         * records must stay whole. The write has taken its plaintext either way. */
        if (SendOrKeepOutput(hSocket, writer, area, used))
            result = static_cast<INT>(taken);
    } else if (used > 0) {
        SocketRecord *owner = FindSocketRecord(hSocket, TRUE);
        /* The records go out whole, or the stream could never be read again. */
        if (owner && WaitForSecureSocket(hSocket, TRUE, FALSE) &&
            SendSecureBytes(hSocket, area, used))
            result = static_cast<INT>(taken);
    }
    LibFree(area);
    return result;
}

BOOL TakeOutputNotification(SOCKET hSocket, SocketRecord *record, WORD wEvent)
{
    if (wEvent != FD_WRITE)
        return FALSE;
    /* A send that failed is delivered: the application's next write meets the error. */
    return !SendPendingOutput(hSocket, record) &&
           GetLastLibraryError() == LN_ERROR_OPERATION_WOULD_BLOCK;
}

extern "C" BOOL WINAPI InetGetSecureCloseState(SOCKET hSocket, LPDWORD lpdwState)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return FALSE;
    if (!lpdwState) {
        SetLastLibraryError(LN_ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!(record->options & INET_OPTION_SECURE) || !record->secure) {
        SetLastLibraryError(LN_ERROR_SECURITY_CONTEXT);
        return FALSE;
    }
    *lpdwState = static_cast<DWORD>(record->secure->peerEnd);
    return TRUE;
}
