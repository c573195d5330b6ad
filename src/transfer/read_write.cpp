/*
 * read_write.cpp - raw reads and writes on a handle and the readiness queries.
 *
 * Each read or write makes at most one provider transfer; short counts are normal. A
 * blocking handle waits for readiness first (WaitForSocket), an asynchronous one tries at
 * once. While the provider waits, its blocking hook dispatches the thread's messages, and
 * code run from them may cancel, abort or even release the handle: so after every provider
 * call that can wait the record is looked up again before it is touched.
 */
#include "connect/connect.h"
#include "events/events.h"
#include "provider/socket_helpers.h"
#include "secure/secure.h"
#include "transfer/transfer.h"
#include <stddef.h>

/* The data area of a stream block cannot be larger than this. */
#define STREAM_BLOCK_LIMIT 0x01000000UL
/* What a flush reads and drops per receive, and how long it waits for more. */
#define FLUSH_CHUNK 256
#define FLUSH_QUIET_MICROSECONDS 500000

static BOOL IsSecureTcp(const SocketRecord *record)
{
    return record->protocol == IPPROTO_TCP && (record->options & INET_OPTION_SECURE) != 0;
}

/* select on the one socket for reading or writing: 1 when it was reported ready, 0 when
 * the limit passed, SOCKET_ERROR with the provider's error in *lpnError. */
static int SelectOne(SOCKET hSocket, BOOL bWrite, const timeval *lpLimit, int *lpnError)
{
    int ready = SelectSocket(hSocket, bWrite ? SELECT_WRITE : SELECT_READ, lpLimit, lpnError);
    return ready == SOCKET_ERROR ? SOCKET_ERROR : ready != 0;
}

/* An event-driven handle inside a line or stream call: it stays in non-blocking mode, and
 * its transfers wait for readiness only when the provider cannot go on at once. */
static BOOL WaitsOnWouldBlock(const SocketRecord *record)
{
    return record->events.notifyWindow && HasRecordFlag(record, RECORD_EVENTS_HELD);
}

/* A millisecond argument as a select limit. */
static timeval MillisecondLimit(DWORD dwTimeout)
{
    timeval limit;
    limit.tv_sec = static_cast<long>(dwTimeout / 1000);
    limit.tv_usec = static_cast<long>((dwTimeout % 1000) * 1000);
    return limit;
}

/* The wait of a blocking read or write: until the socket is ready, within the handle's
 * timeout in seconds (0: no limit). Returns the record, looked up afresh, when the socket
 * is ready; otherwise null with the error recorded: the look-up's when the handle went
 * away meanwhile, LN_ERROR_CONNECTION_ABORTED (handle released), LN_ERROR_OPERATION_CANCELED,
 * LN_ERROR_OPERATION_TIMEOUT (INET_EVENT_TIMEOUT delivered) or the provider's error. */
static SocketRecord *WaitForSocket(SOCKET hSocket, BOOL bWrite)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return nullptr;
    return WaitOnSocket(hSocket, record, bWrite ? INET_STATUS_WRITE : INET_STATUS_READ,
                        bWrite ? SELECT_WRITE : SELECT_READ, record->timeout);
}

/* Hands out bytes the line and stream readers left in the handle's stream block, in
 * order, at most cbBuffer of them; the socket is not touched. An asynchronous handle is
 * told to read again while bytes remain. Returns the count copied. */
static INT TakeStreamBytes(SOCKET hSocket, SocketRecord *record, LPBYTE lpBuffer, INT cbBuffer)
{
    StreamBlock *block = record->stream;
    /* Never reach past the data area, whatever the readers left in the figures. */
    if (block->position > block->capacity)
        block->position = block->capacity;
    if (block->count > block->capacity - block->position)
        block->count = block->capacity - block->position;
    DWORD count =
        block->count < static_cast<DWORD>(cbBuffer) ? block->count : static_cast<DWORD>(cbBuffer);
    CopyMemory(lpBuffer, block->data + block->position, count);
    block->position += count;
    block->count -= count;
    if (record->events.notifyWindow && block->count > 0)
        PostSocketEvent(hSocket, INET_EVENT_READ, 0);
    return static_cast<INT>(count);
}

/* After one provider transfer: the handle's record looked up again (the transfer may have
 * waited), or null when the handle went away or the transfer failed, with the look-up's or
 * the provider's error recorded. */
static SocketRecord *FinishTransfer(SOCKET hSocket, INT result)
{
    int error = result == SOCKET_ERROR ? SockGetLastError() : 0;
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return nullptr;
    if (result == SOCKET_ERROR) {
        SetProviderError(error);
        return nullptr;
    }
    return record;
}

/* One provider receive: recv on TCP, recvfrom on a datagram handle, whose sender becomes
 * the handle's remote address and port. A TCP receive of 0 into a non-empty buffer marks
 * the peer as closed. Returns the provider's result, or INET_ERROR with the look-up's
 * error when the handle went away during the call; a failed receive records the
 * provider's error. */
static INT ReceiveOnce(SOCKET hSocket, SocketRecord *record, LPVOID lpBuffer, INT cbBuffer)
{
    BOOL stream = record->protocol == IPPROTO_TCP;
    SOCKADDR_STORAGE sender; /* filled by the datagram receive, unused on TCP */
    sender.ss_family = AF_UNSPEC;
    int senderLength = sizeof(sender);
    INT result = stream ? SockRecv(hSocket, static_cast<char *>(lpBuffer), cbBuffer, 0)
                        : SockRecvFrom(hSocket, static_cast<char *>(lpBuffer), cbBuffer, 0,
                                       reinterpret_cast<sockaddr *>(&sender), &senderLength);
    if (!(record = FinishTransfer(hSocket, result)))
        return INET_ERROR;
    record->bytesReceived += static_cast<DWORD>(result);
    if (!stream && sender.ss_family == AF_INET6) {
        /* An IPv6 sender: no 32-bit address stands for it (InetGetPeerEndpoint gives it). */
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&sender);
        record->remoteAddress = INADDR_NONE;
        CopyMemory(record->remoteAddress6, &v6->sin6_addr, 16);
        record->remoteScope = v6->sin6_scope_id;
        record->remotePort = v6->sin6_port;
    } else if (!stream) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&sender);
        record->remoteAddress = v4->sin_addr.s_addr;
        record->remotePort = v4->sin_port;
    } else if (result == 0 && cbBuffer > 0) {
        /* An empty read says nothing about the peer. */
        SetRecordFlag(record, RECORD_PEER_CLOSED);
    }
    return result;
}

/* The socket side of a read, shared by InetRead and InetReadEx: the secure channel, or the
 * wait (blocking mode) and one receive. When lpdwRemoteAddress or lpnRemotePort is given,
 * the handle's remote address and port (host order) are stored after a receive that was
 * made, successful or not, or after a successful secure read. */
static INT ReadFromSocket(SOCKET hSocket, SocketRecord *record, LPVOID lpBuffer, INT cbBuffer,
                          LPDWORD lpdwRemoteAddress, LPUINT lpnRemotePort)
{
    INT result;
    DWORD serial = record->serial;
    if (IsSecureTcp(record)) {
        result = SecureRead(hSocket, lpBuffer, cbBuffer);
        if (result == INET_ERROR)
            return INET_ERROR;
    } else if (record->secure && record->secure->decryptedCount > 0 && cbBuffer > 0) {
        /* Decrypted before the handle went back to clear text: it comes first. */
        result = TakePlaintext(record->secure, lpBuffer, cbBuffer);
    } else {
        BOOL waits = WaitsOnWouldBlock(record);
        if (!record->events.notifyWindow && !(record = WaitForSocket(hSocket, FALSE)))
            return INET_ERROR;
        result = ReceiveOnce(hSocket, record, lpBuffer, cbBuffer);
        while (waits && result == INET_ERROR &&
               GetLastLibraryError() == LN_ERROR_OPERATION_WOULD_BLOCK &&
               (record = WaitForSocket(hSocket, FALSE)))
            result = ReceiveOnce(hSocket, record, lpBuffer, cbBuffer);
    }
    if (lpdwRemoteAddress || lpnRemotePort) {
        record = FindRecordAgain(hSocket, serial);
        if (record) {
            if (lpdwRemoteAddress)
                *lpdwRemoteAddress = record->remoteAddress;
            if (lpnRemotePort)
                *lpnRemotePort = SockNtohs(record->remotePort);
        }
    }
    return result;
}

/* The socket side of a write: the wait (blocking mode) and one send, to the connected
 * peer on TCP or to the given destination (network order) on a datagram handle. With
 * bRemember a send that accepted bytes makes the destination the handle's remote address
 * and port. Returns the provider's result, or INET_ERROR with the error recorded. */
static INT SendOnce(SOCKET hSocket, SocketRecord *record, LPCVOID lpBuffer, INT cbBuffer,
                    DWORD dwAddress, WORD wPort, BOOL bRemember)
{
    BOOL waits = WaitsOnWouldBlock(record);
    if (!record->events.notifyWindow && !(record = WaitForSocket(hSocket, TRUE)))
        return INET_ERROR;
    INT result;
    for (;;) {
        if (record->protocol == IPPROTO_TCP) {
            result = SockSend(hSocket, static_cast<const char *>(lpBuffer), cbBuffer, 0);
        } else if (record->family == AF_INET6) {
            /* An IPv6 handle sends to its recorded peer: a 32-bit address names none. */
            if (dwAddress != INADDR_NONE) {
                SetLastLibraryError(LN_ERROR_ADDRESS_FAMILY);
                return INET_ERROR;
            }
            sockaddr_in6 destination = {};
            destination.sin6_family = AF_INET6;
            destination.sin6_port = wPort;
            CopyMemory(&destination.sin6_addr, record->remoteAddress6, 16);
            destination.sin6_scope_id = record->remoteScope;
            result = SockSendTo(hSocket, static_cast<const char *>(lpBuffer), cbBuffer, 0,
                                reinterpret_cast<sockaddr *>(&destination), sizeof(destination));
        } else {
            sockaddr_in destination = MakeSocketAddress(dwAddress, wPort);
            result = SockSendTo(hSocket, static_cast<const char *>(lpBuffer), cbBuffer, 0,
                                reinterpret_cast<sockaddr *>(&destination), sizeof(destination));
        }
        if ((record = FinishTransfer(hSocket, result)))
            break;
        if (!waits || GetLastLibraryError() != LN_ERROR_OPERATION_WOULD_BLOCK ||
            !(record = WaitForSocket(hSocket, TRUE)))
            return INET_ERROR;
    }
    record->bytesSent += static_cast<DWORD>(result);
    if (bRemember && result > 0 && record->family != AF_INET6) {
        record->remoteAddress = dwAddress;
        record->remotePort = wPort;
    }
    return result;
}

INT CreateStreamBlock(SOCKET hSocket, DWORD cbCapacity)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return 0;
    /* A second block would lose the bytes the first one holds. */
    if (record->stream)
        return 1;
    StreamBlock *block = nullptr;
    if (cbCapacity <= STREAM_BLOCK_LIMIT)
        block = static_cast<StreamBlock *>(LibAlloc(offsetof(StreamBlock, data) + cbCapacity));
    if (!block) {
        SetLastLibraryError(LN_ERROR_OUT_OF_MEMORY);
        return 0;
    }
    block->capacity = cbCapacity;
    /* Another thread may ask for the stream's figures meanwhile (InetGetStreamInfo). */
    LibraryLock lock;
    record->stream = block;
    return 1;
}

INT ReadSocketData(SOCKET hSocket, SocketRecord *record, LPVOID lpBuffer, INT cbBuffer)
{
    if (record->stream && record->stream->count > 0)
        return TakeStreamBytes(hSocket, record, static_cast<LPBYTE>(lpBuffer), cbBuffer);
    return ReadFromSocket(hSocket, record, lpBuffer, cbBuffer, nullptr, nullptr);
}

INT WriteSocketData(SOCKET hSocket, SocketRecord *record, LPCVOID lpBuffer, INT cbBuffer)
{
    if (IsSecureTcp(record))
        return SecureWrite(hSocket, lpBuffer, cbBuffer);
    return SendOnce(hSocket, record, lpBuffer, cbBuffer, record->remoteAddress, record->remotePort,
                    FALSE);
}

BOOL SendAllSocketData(SOCKET hSocket, LPCVOID lpBuffer, DWORD cbBuffer, LPDWORD lpdwSent)
{
    const BYTE *next = static_cast<const BYTE *>(lpBuffer);
    DWORD sent = 0;
    BOOL ok = TRUE;
    while (sent < cbBuffer) {
        /* Every send looks the handle up again: the one before may have waited, and the
         * messages dispatched meanwhile may have released it. */
        SocketRecord *record = FindSocketRecord(hSocket, TRUE);
        DWORD left = cbBuffer - sent;
        INT chunk = static_cast<INT>(left < STREAM_BLOCK_CAPACITY ? left : STREAM_BLOCK_CAPACITY);
        INT result = record ? WriteSocketData(hSocket, record, next + sent, chunk) : INET_ERROR;
        if (result <= 0) {
            /* A send of 0 bytes into a non-empty request would never end the loop. */
            if (result == 0)
                SetLastLibraryError(LN_ERROR_CONNECTION_CLOSED);
            ok = FALSE;
            break;
        }
        sent += static_cast<DWORD>(result);
    }
    if (lpdwSent)
        *lpdwSent = sent;
    return ok;
}

BOOL PauseNotification(SOCKET hSocket, NotificationPause *pause)
{
    ZeroMemory(pause, sizeof(*pause));
    pause->socket = hSocket;
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return FALSE;
    pause->serial = record->serial;
    /* Without a window the socket is in blocking mode already: nothing to switch. */
    if (!record->events.notifyWindow)
        return TRUE;
    if (!IsSecureTcp(record)) {
        pause->held = HoldSocketEvents(hSocket, record, &pause->froze);
        return TRUE;
    }
    HWND window = record->events.notifyWindow;
    UINT message = record->events.notifyMessage;
    if (SelectSocketEvents(hSocket, nullptr, 0) == INET_ERROR)
        return FALSE;
    pause->window = window;
    pause->message = message;
    return TRUE;
}

BOOL ResumeNotification(const NotificationPause *pause)
{
    if (pause->held) {
        /* Gone meanwhile: its events went with it. */
        SocketRecord *record = FindRecordAgain(pause->socket, pause->serial);
        if (record)
            ReleaseSocketEvents(pause->socket, record, pause->froze);
        return TRUE;
    }
    if (!pause->window)
        return TRUE;
    return SelectSocketEvents(pause->socket, pause->window, pause->message) != INET_ERROR;
}

/* The checks the four transfer exports begin with: the handle (owner rule), a buffer, a
 * count of at least nMinimum, no reserved value. The record, or null with the error. */
static SocketRecord *TransferArguments(SOCKET hSocket, LPCVOID lpBuffer, INT cbBuffer, INT nMinimum,
                                       DWORD dwReserved)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return nullptr;
    if (dwReserved != 0 || !lpBuffer || cbBuffer < nMinimum) {
        SetLastLibraryError(LN_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return record;
}

extern "C" INT WINAPI InetRead(SOCKET hSocket, LPVOID lpBuffer, INT cbBuffer)
{
    SocketRecord *record = TransferArguments(hSocket, lpBuffer, cbBuffer, 1, 0);
    if (!record)
        return INET_ERROR;
    return ReadSocketData(hSocket, record, lpBuffer, cbBuffer);
}

extern "C" INT WINAPI InetReadEx(SOCKET hSocket, LPVOID lpBuffer, INT cbBuffer, DWORD dwReserved,
                                 LPDWORD lpdwRemoteAddress, LPUINT lpnRemotePort)
{
    SocketRecord *record = TransferArguments(hSocket, lpBuffer, cbBuffer, 0, dwReserved);
    if (!record)
        return INET_ERROR;
    return ReadFromSocket(hSocket, record, lpBuffer, cbBuffer, lpdwRemoteAddress, lpnRemotePort);
}

extern "C" INT WINAPI InetWrite(SOCKET hSocket, LPCVOID lpBuffer, INT cbBuffer)
{
    SocketRecord *record = TransferArguments(hSocket, lpBuffer, cbBuffer, 1, 0);
    if (!record)
        return INET_ERROR;
    return WriteSocketData(hSocket, record, lpBuffer, cbBuffer);
}

extern "C" INT WINAPI InetWriteEx(SOCKET hSocket, LPCVOID lpBuffer, INT cbBuffer, DWORD dwReserved,
                                  DWORD dwRemoteAddress, UINT nRemotePort)
{
    SocketRecord *record = TransferArguments(hSocket, lpBuffer, cbBuffer, 0, dwReserved);
    if (!record)
        return INET_ERROR;
    /* A port that does not fit 16 bits would otherwise be cut down to another one. */
    if (nRemotePort > 0xFFFF) {
        SetLastLibraryError(LN_ERROR_INVALID_SERVICE_PORT);
        return INET_ERROR;
    }
    DWORD address = dwRemoteAddress ? dwRemoteAddress : record->remoteAddress;
    WORD port = nRemotePort ? SockHtons(static_cast<u_short>(nRemotePort)) : record->remotePort;
    if (record->protocol == IPPROTO_TCP) {
        if (address != record->remoteAddress) {
            SetLastLibraryError(LN_ERROR_INVALID_HOSTADDRESS);
            return INET_ERROR;
        }
        if (port != record->remotePort) {
            SetLastLibraryError(LN_ERROR_INVALID_SERVICE_PORT);
            return INET_ERROR;
        }
        if (IsSecureTcp(record))
            return SecureWrite(hSocket, lpBuffer, cbBuffer);
    }
    return SendOnce(hSocket, record, lpBuffer, cbBuffer, address, port, TRUE);
}

extern "C" INT WINAPI InetFlush(SOCKET hSocket)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return INET_ERROR;
    if (record->protocol != IPPROTO_TCP) {
        SetLastLibraryError(LN_ERROR_PROTOCOL_NOT_SUPPORTED);
        return INET_ERROR;
    }
    if (!BeginSocketWait(record, INET_STATUS_FLUSH))
        return INET_ERROR;

    /* Drop input until none has arrived for half a second or the connection ends; the
     * errors of these reads are not the caller's concern. A secure handle drops the
     * plaintext it holds first, and decrypts what arrives only to drop it: the stream of
     * records must stay whole. The flush's own wait mark stays on meanwhile, so the reads
     * here never wait. */
    const timeval quiet = {0, FLUSH_QUIET_MICROSECONDS};
    char discard[FLUSH_CHUNK];
    int error = 0;
    BOOL secure = IsSecureTcp(record);
    DWORD saved = GetLastLibraryError();
    if (secure)
        DiscardSecureInput(hSocket, FALSE);
    while (!HasRecordFlag(record, RECORD_RELEASED) &&
           SelectOne(hSocket, FALSE, &quiet, &error) > 0 &&
           !HasRecordFlag(record, RECORD_RELEASED)) {
        INT received;
        if (secure) {
            received = DiscardSecureInput(hSocket, TRUE);
        } else {
            received = SockRecv(hSocket, discard, sizeof(discard), 0);
            if (received > 0)
                record->bytesReceived += static_cast<DWORD>(received);
        }
        if (received <= 0)
            break;
    }
    SetLastLibraryError(saved);

    /* A cancel only ends the flush early; an abort still ends the handle. */
    ClearRecordFlag(record, RECORD_CANCEL_REQUESTED);
    return FinishSocketWait(hSocket, record, 1, 0) ? 0 : INET_ERROR;
}

/* Whether the handle may be asked about: not aborted, and no wait of its own or of the
 * thread's provider in progress. Records the reason when it may not. */
static BOOL QueryAllowed(const SocketRecord *record)
{
    if (HasRecordFlag(record, RECORD_ABORTED)) {
        SetLastLibraryError(LN_ERROR_CONNECTION_ABORTED);
        return FALSE;
    }
    if (HasRecordFlag(record, RECORD_BLOCKING) || SockIsBlocking()) {
        SetLastLibraryError(LN_ERROR_OPERATION_IN_PROGRESS);
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL WINAPI InetIsReadable(SOCKET hSocket, DWORD dwTimeout, LPDWORD lpdwAvail)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return FALSE;
    if (lpdwAvail)
        *lpdwAvail = 0;
    if (HasRecordFlag(record, RECORD_ABORTED)) {
        SetLastLibraryError(LN_ERROR_CONNECTION_ABORTED);
        return FALSE;
    }
    /* Bytes the line and stream readers left behind come before the socket's. */
    if (record->stream && record->stream->count > 0) {
        if (lpdwAvail)
            *lpdwAvail = record->stream->count;
        return TRUE;
    }
    if (!QueryAllowed(record))
        return FALSE;
    if (record->secure) {
        /* Plaintext already decrypted is there to be read, whatever the socket says (also
         * once the handle has gone back to clear text). */
        const SecureState *secure = record->secure;
        if (secure->decryptedCount > 0) {
            if (lpdwAvail)
                *lpdwAvail = secure->decryptedCount;
            return TRUE;
        }
        if (secure->pendingDecrypt) {
            if (lpdwAvail)
                *lpdwAvail = secure->undecryptedCount;
            if (secure->undecryptedCount > 0)
                return TRUE;
        }
    }

    timeval limit = MillisecondLimit(dwTimeout);
    int error = 0;
    int ready = SelectOne(hSocket, FALSE, &limit, &error);
    record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return FALSE;
    if (ready <= 0) {
        /* Keeps an application that polls in a loop from taking the whole processor. */
        Sleep(1);
        return FALSE;
    }
    if (HasRecordFlag(record, RECORD_CONNECTED) && lpdwAvail) {
        u_long available = 0;
        if (SockIoctl(hSocket, FIONREAD, &available) == 0)
            *lpdwAvail = available;
    }
    return TRUE;
}

extern "C" BOOL WINAPI InetIsWritable(SOCKET hSocket, DWORD dwTimeout)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record || !QueryAllowed(record))
        return FALSE;
    timeval limit = MillisecondLimit(dwTimeout);
    int error = 0;
    if (SelectOne(hSocket, TRUE, &limit, &error) > 0)
        return TRUE;
    Sleep(1);
    return FALSE;
}

extern "C" BOOL WINAPI InetIsUrgent(SOCKET hSocket)
{
    if (!FindSocketRecord(hSocket, TRUE))
        return FALSE;
    u_long atMark = 0;
    if (SockIoctl(hSocket, SIOCATMARK, &atMark) == SOCKET_ERROR)
        return FALSE;
    /* Out-of-band data waits while the read position is not at the mark. */
    return atMark == 0;
}
