/*
 * handle_transfer.cpp - moving handles: to another thread of the process (InetAttachThread),
 * out of the library with the socket left open (InetDetachSocket), and into it from the
 * application or from another process (InetAttachSocket).
 *
 * InetAttachThread and InetDetachSocket are meant to be called by a thread other than the
 * owner, so neither applies the owner rule; a handle whose owner is inside a blocking wait
 * on it stays where it is, because the wait would come back to a record that is gone or
 * belongs to another thread.
 */
#include "core/internal.h"
#include "events/events.h"
#include "secure/secure.h"
#include "transfer/transfer.h"

/* FALSE with LN_ERROR_OPERATION_IN_PROGRESS while a blocking call waits on the handle. */
static BOOL IdleEnoughToMove(const SocketRecord *record)
{
    if (!HasRecordFlag(record, RECORD_BLOCKING))
        return TRUE;
    SetLastLibraryError(LN_ERROR_OPERATION_IN_PROGRESS);
    return FALSE;
}

extern "C" INT WINAPI InetAttachThread(SOCKET hSocket, DWORD dwThreadId)
{
    if (!dwThreadId)
        dwThreadId = GetCurrentThreadId();
    LibraryLock lock;
    SocketRecord *record = FindSocketRecord(hSocket, FALSE);
    if (!record || !IdleEnoughToMove(record))
        return -1;
    DWORD previous = record->ownerThread;
    record->ownerThread = dwThreadId;
    return static_cast<INT>(previous);
}

extern "C" BOOL WINAPI InetDetachSocket(SOCKET hSocket, DWORD dwThreadId)
{
    if (hSocket == INVALID_SOCKET) {
        SetLastLibraryError(LN_ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!dwThreadId)
        dwThreadId = GetCurrentThreadId();
    DWORD saved = GetLastLibraryError();
    LibraryLock lock;
    SocketRecord *record = FindSocketRecord(hSocket, FALSE);
    if (!record) {
        SetLastLibraryError(saved); /* an unknown handle is detached already */
        return TRUE;
    }
    if (record->ownerThread != dwThreadId) {
        SetLastLibraryError(LN_ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!IdleEnoughToMove(record))
        return FALSE;
    /* Bytes read ahead into the stream block would be lost to whoever takes the socket. */
    if (record->stream && record->stream->count > 0) {
        SetLastLibraryError(LN_ERROR_OPERATION_IN_PROGRESS);
        return FALSE;
    }
    /* The calling thread stands in for the owner while the handle is taken apart, so that
     * the event calls, which apply the owner rule, serve it. */
    DWORD owner = record->ownerThread;
    record->ownerThread = GetCurrentThreadId();
    if (SelectSocketEvents(hSocket, nullptr, 0) == INET_ERROR) {
        record->ownerThread = owner;
        return FALSE;
    }
    DestroyOwnWindow(record);
    /* No close-notify: the socket lives on, and whoever takes it decides what to send. */
    if (record->options & INET_OPTION_SECURE)
        ReleaseSecurityContext(hSocket);
    FreeSecureState(record);
    ForgetSocketRecord(hSocket, record);
    SetLastLibraryError(saved);
    return TRUE;
}

/* What the provider tells of a socket the library did not make. */
struct AdoptedSocket {
    INT type;
    INT protocol;
    BOOL listening;
    sockaddr_in local;
    BOOL hasLocal;
    sockaddr_in remote;
    BOOL hasRemote;
};

static INT ProtocolOfType(INT type)
{
    switch (type) {
    case SOCK_STREAM: return IPPROTO_TCP;
    case SOCK_DGRAM: return IPPROTO_UDP;
    case SOCK_RAW: return IPPROTO_RAW;
    default: return 0;
    }
}

/* Reads the socket's type, role and addresses and puts it into blocking mode, cancelling
 * a notification its former owner left selected. FALSE with the error recorded. */
static BOOL InspectSocket(SOCKET hSocket, AdoptedSocket *info)
{
    INT len = sizeof(info->type);
    if (SockGetSockOpt(hSocket, SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&info->type), &len) ==
        SOCKET_ERROR) {
        SetErrorFromProvider();
        return FALSE;
    }
    info->protocol = ProtocolOfType(info->type);
    if (!info->protocol) {
        SetLastLibraryError(LN_ERROR_SOCKET_NOT_SUPPORTED);
        return FALSE;
    }
    if (info->type == SOCK_STREAM) {
        BOOL accepting = FALSE;
        len = sizeof(accepting);
        if (SockGetSockOpt(hSocket, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char *>(&accepting),
                           &len) != SOCKET_ERROR)
            info->listening = accepting != 0;
    }
    len = sizeof(info->local);
    info->hasLocal =
        SockGetSockName(hSocket, reinterpret_cast<sockaddr *>(&info->local), &len) != SOCKET_ERROR;
    len = sizeof(info->remote);
    info->hasRemote =
        !info->listening &&
        SockGetPeerName(hSocket, reinterpret_cast<sockaddr *>(&info->remote), &len) != SOCKET_ERROR;
    u_long blocking = 0;
    if (SockIoctl(hSocket, FIONBIO, &blocking) == SOCKET_ERROR) {
        /* WSAEINVAL: notification is still selected, which forbids blocking mode. */
        if (SockGetLastError() != WSAEINVAL ||
            SockAsyncSelect(hSocket, GetDesktopWindow(), 0, 0) == SOCKET_ERROR ||
            SockIoctl(hSocket, FIONBIO, &blocking) == SOCKET_ERROR) {
            SetErrorFromProvider();
            return FALSE;
        }
    }
    return TRUE;
}

/* Registers a record for the socket from what InspectSocket found; INVALID_SOCKET with the
 * error recorded, the socket left as it is. */
static SOCKET AdoptSocket(SOCKET hSocket)
{
    AdoptedSocket info = {};
    if (!InspectSocket(hSocket, &info))
        return INVALID_SOCKET;
    SocketRecord *record = RegisterSocketRecord(hSocket);
    if (!record)
        return INVALID_SOCKET;
    record->socketType = info.type;
    record->protocol = info.protocol;
    if (info.hasLocal) {
        record->localAddress = info.local.sin_addr.s_addr;
        record->localPort = info.local.sin_port;
    }
    if (info.hasRemote) {
        record->remoteAddress = info.remote.sin_addr.s_addr;
        record->remotePort = info.remote.sin_port;
        SetRecordFlag(record, RECORD_CONNECTED);
    }
    if (info.listening) {
        SetRecordFlag(record, RECORD_LISTENING);
        record->wait.status = INET_STATUS_LISTEN;
    } else {
        /* A later secure channel on it runs the client's side of the handshake. */
        SetRecordFlag(record, RECORD_OUTBOUND);
    }
    return hSocket;
}

/* The duplicate as a socket of this process's provider. Where the provider does not take a
 * socket duplicated as a plain handle (WSAENOTSOCK), and WS2_32 is there to do it, the
 * socket is duplicated through the provider instead and the intermediate handle closed.
 * INVALID_SOCKET with the provider's error and the duplicate closed when neither works. */
static SOCKET ProviderSocketFor(HANDLE duplicate)
{
    SOCKET s = reinterpret_cast<SOCKET>(duplicate);
    INT type = 0, len = sizeof(type);
    if (SockGetSockOpt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &len) !=
        SOCKET_ERROR)
        return s;
    SOCKET made = INVALID_SOCKET;
    WSAPROTOCOL_INFOA protocol;
    if (SockGetLastError() == WSAENOTSOCK && g_socketApi.WSADuplicateSocketA &&
        g_socketApi.WSASocketA &&
        SockWsaDuplicateSocket(s, GetCurrentProcessId(), &protocol) != SOCKET_ERROR)
        made = SockWsaSocket(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &protocol,
                             0, 0);
    if (made == INVALID_SOCKET)
        SetErrorFromProvider();
    CloseHandle(duplicate);
    return made;
}

/* Closes a socket brought in from another process whose adoption failed. */
static void CloseLocalCopy(SOCKET hSocket)
{
    DWORD saved = GetLastLibraryError();
    if (SockCloseSocketDirect(hSocket) == SOCKET_ERROR)
        CloseHandle(reinterpret_cast<HANDLE>(hSocket));
    SetLastLibraryError(saved);
}

/* Brings the socket of the other process in and adopts it; the other process's handle is
 * closed only once the adoption has succeeded, so that a failure leaves it usable there. */
static SOCKET AttachFromProcess(SOCKET hSocket, DWORD dwProcessId)
{
    HANDLE process = PlatOpenProcess(PROCESS_ALL_ACCESS, FALSE, dwProcessId);
    if (!process) {
        SetLastLibraryError(LN_ERROR_INVALID_PARAMETER);
        return INVALID_SOCKET;
    }
    HANDLE duplicate = nullptr;
    if (!PlatDuplicateHandle(process, reinterpret_cast<HANDLE>(hSocket), GetCurrentProcess(),
                             &duplicate, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        CloseHandle(process);
        SetLastLibraryError(LN_ERROR_INVALID_HANDLE);
        return INVALID_SOCKET;
    }
    SOCKET local = ProviderSocketFor(duplicate);
    SOCKET adopted = local == INVALID_SOCKET ? INVALID_SOCKET : AdoptSocket(local);
    if (adopted == INVALID_SOCKET) {
        if (local != INVALID_SOCKET)
            CloseLocalCopy(local);
    } else {
        /* Closed by taking one more copy with the source's close, which every platform
         * supports, and dropping that copy. */
        HANDLE last = nullptr;
        if (PlatDuplicateHandle(process, reinterpret_cast<HANDLE>(hSocket), GetCurrentProcess(),
                                &last, 0, FALSE, DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS))
            CloseHandle(last);
    }
    CloseHandle(process);
    return adopted;
}

extern "C" SOCKET WINAPI InetAttachSocket(SOCKET hSocket, DWORD dwProcessId)
{
    if (!CheckInitialized())
        return INVALID_SOCKET;
    if (hSocket == INVALID_SOCKET) {
        SetLastLibraryError(LN_ERROR_INVALID_HANDLE);
        return INVALID_SOCKET;
    }
    if (dwProcessId && dwProcessId != GetCurrentProcessId())
        return AttachFromProcess(hSocket, dwProcessId);
    DWORD saved = GetLastLibraryError();
    if (FindSocketRecord(hSocket, FALSE)) {
        /* Known already: it only changes hands. */
        return InetAttachThread(hSocket, 0) == -1 ? INVALID_SOCKET : hSocket;
    }
    SetLastLibraryError(saved);
    return AdoptSocket(hSocket);
}
