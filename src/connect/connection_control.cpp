/*
 * connection_control.cpp - disconnect, abort, cancel, options, timeouts, shutdown, status.
 *
 * Cancel and abort follow the provider's 1.1 blocking model: while a library call waits,
 * the blocking hook runs the thread's messages, and code run from them may ask which
 * handle blocks, cancel its wait or abort it. The waiting function sees the handle's
 * flags when its wait ends.
 */
#include "core/internal.h"

/* The provider level and option behind each socket option bit. */
struct ProviderOption {
    DWORD option;
    int level;
    int name;
};

static const ProviderOption kProviderOptions[] = {
    {INET_OPTION_BROADCAST, SOL_SOCKET, SO_BROADCAST},
    {INET_OPTION_DONTROUTE, SOL_SOCKET, SO_DONTROUTE},
    {INET_OPTION_KEEPALIVE, SOL_SOCKET, SO_KEEPALIVE},
    {INET_OPTION_REUSEADDR, SOL_SOCKET, SO_REUSEADDR},
    {INET_OPTION_NODELAY, IPPROTO_TCP, TCP_NODELAY},
    {INET_OPTION_INLINE, SOL_SOCKET, SO_OOBINLINE},
};

/* The table entry of a single option bit, or null for anything else (sums included). */
static const ProviderOption *FindProviderOption(DWORD dwOption)
{
    for (const ProviderOption &entry : kProviderOptions)
        if (entry.option == dwOption)
            return &entry;
    return nullptr;
}

/* Switches the secure channel on or off unless the handle already is in that state. */
static INT SetSecureOption(SOCKET hSocket, const SocketRecord *record, BOOL bEnable)
{
    BOOL secure = (record->options & INET_OPTION_SECURE) != 0;
    if (bEnable ? secure : !secure)
        return 0;
    INT result = bEnable ? EnableSocketSecurity(hSocket, nullptr) : DisableSocketSecurity(hSocket);
    return result == INET_ERROR ? INET_ERROR : 0;
}

/* Sets one provider option to on or off and keeps the options mirror in step; a refusal
 * leaves the mirror alone. 0 or INET_ERROR with the provider's error. */
static INT SetProviderOption(SOCKET hSocket, SocketRecord *record, const ProviderOption *entry,
                             BOOL bEnable)
{
    int value = bEnable ? 1 : 0;
    if (SockSetSockOpt(hSocket, entry->level, entry->name, reinterpret_cast<char *>(&value),
                       sizeof(value)) == SOCKET_ERROR) {
        SetErrorFromProvider();
        return INET_ERROR;
    }
    if (bEnable)
        record->options |= entry->option;
    else
        record->options &= ~entry->option;
    return 0;
}

/* Asks the socket itself whether an option is on. 0 or INET_ERROR. */
static INT GetProviderOption(SOCKET hSocket, const ProviderOption *entry, LPBOOL lpbEnabled)
{
    int value = 0, length = sizeof(value);
    if (SockGetSockOpt(hSocket, entry->level, entry->name, reinterpret_cast<char *>(&value),
                       &length) == SOCKET_ERROR) {
        SetErrorFromProvider();
        return INET_ERROR;
    }
    *lpbEnabled = value != 0 ? TRUE : FALSE;
    return 0;
}

/* Shuts one or both directions down. Shutting the sending side sends a secure handle's
 * close-notify first and marks the write side, secure or not. 0 or INET_ERROR. */
static INT ShutdownConnection(SOCKET hSocket, const SocketRecord *record, DWORD dwOptions)
{
    int how;
    switch (dwOptions) {
    case INET_SHUTDOWN_READ: how = SD_RECEIVE; break;
    case INET_SHUTDOWN_WRITE: how = SD_SEND; break;
    case INET_SHUTDOWN_READWRITE: how = SD_BOTH; break;
    default: InetSetLastError(LN_ERROR_INVALID_PARAMETER); return INET_ERROR;
    }
    if (how != SD_RECEIVE) {
        if (record->options & INET_OPTION_SECURE)
            SendCloseNotify(hSocket);
        SocketRecord *again = FindSocketRecord(hSocket, TRUE);
        if (again)
            again->writeShutDown = 1;
    }
    if (SockShutdown(hSocket, how) == SOCKET_ERROR) {
        SetErrorFromProvider();
        return INET_ERROR;
    }
    return 0;
}

/* Closes a handle that is not waiting: a TCP connection is reset (zero linger) instead of
 * lingering over unsent data, then the handle is released. */
static void AbortIdleHandle(SOCKET hSocket, SocketRecord *record)
{
    if (record->protocol == INET_PROTOCOL_TCP) {
        LINGER linger = {1, 0};
        SockSetSockOpt(hSocket, SOL_SOCKET, SO_LINGER, reinterpret_cast<char *>(&linger),
                       sizeof(linger));
        record->abortiveClose = 1;
    }
    ReleaseSocketRecord(hSocket);
}

/* Looks any thread's handle up and returns with the library lock held, found or not, so
 * that the owner cannot release the record while it is read; the caller unlocks. */
static SocketRecord *LockAndFind(SOCKET hSocket)
{
    LockLibrary();
    return FindSocketRecord(hSocket, FALSE);
}

extern "C" INT WINAPI InetDisconnect(SOCKET hSocket)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return INET_ERROR;
    if (record->blocking || SockIsBlocking()) {
        InetSetLastError(LN_ERROR_OPERATION_IN_PROGRESS);
        return INET_ERROR;
    }
    record->status = INET_STATUS_DISCONNECT;
    ReleaseSocketRecord(hSocket);
    return 0;
}

extern "C" INT WINAPI InetAbortConnection(SOCKET hSocket)
{
    if (hSocket == INVALID_SOCKET && (hSocket = InetGetBlockingSocket()) == INVALID_SOCKET)
        return INET_ERROR;
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return INET_ERROR;
    if (record->blocking) {
        /* The waiting function releases the handle when its wait has unwound. A wait on
         * another thread (any thread may use any handle after INET_INIT_ANYTHREAD) cannot
         * be cancelled from here; it finds the flag when it ends. Releasing the record now
         * would free it under that wait. */
        record->aborted = 1;
        if (WaitingOnThisThread(record) && SockIsBlocking())
            return InetCancelBlockingCall(hSocket);
        return 0;
    }
    AbortIdleHandle(hSocket, record);
    return 0;
}

extern "C" INT WINAPI InetCancelBlockingCall(SOCKET hSocket)
{
    if (hSocket == INVALID_SOCKET) {
        if (!SockIsBlocking()) {
            InetSetLastError(LN_ERROR_OPERATION_NOT_BLOCKING);
            return INET_ERROR;
        }
        SockCancelBlockingCall();
        return 0;
    }
    /* Any thread may cancel; only the flag reaches another thread's wait. */
    SocketRecord *record = LockAndFind(hSocket);
    if (!record) {
        UnlockLibrary();
        return INET_ERROR;
    }
    record->cancelRequested = 1;
    /* The provider cancels the calling thread's own blocking call: only when that call is
     * this handle's wait may it be cancelled, never the caller's wait on another handle. */
    if (WaitingOnThisThread(record) && SockIsBlocking())
        SockCancelBlockingCall();
    UnlockLibrary();
    return 0;
}

extern "C" SOCKET WINAPI InetGetBlockingSocket()
{
    if (!SockIsBlocking()) {
        InetSetLastError(LN_ERROR_OPERATION_NOT_BLOCKING);
        return INVALID_SOCKET;
    }
    SOCKET found = INVALID_SOCKET;
    LockLibrary();
    for (UINT i = 0; i < g_library.slotCount && found == INVALID_SOCKET; i++) {
        SocketRecord *record = g_library.slots[i];
        if (record && WaitingOnThisThread(record))
            found = record->socket;
    }
    UnlockLibrary();
    if (found == INVALID_SOCKET)
        InetSetLastError(LN_ERROR_NOT_HANDLE_OWNER);
    return found;
}

extern "C" INT WINAPI InetSetOption(SOCKET hSocket, DWORD dwOption, BOOL bEnable)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return INET_ERROR;
    if (dwOption == INET_OPTION_NONE)
        return 0;
    if (dwOption == INET_OPTION_SECURE)
        return SetSecureOption(hSocket, record, bEnable);
    const ProviderOption *entry = FindProviderOption(dwOption);
    if (!entry) {
        InetSetLastError(LN_ERROR_INVALID_OPTION);
        return INET_ERROR;
    }
    return SetProviderOption(hSocket, record, entry, bEnable);
}

extern "C" INT WINAPI InetGetOption(SOCKET hSocket, DWORD dwOption, LPBOOL lpbEnabled)
{
    if (!FindSocketRecord(hSocket, TRUE))
        return INET_ERROR;
    if (dwOption == INET_OPTION_NONE)
        return 0;
    const ProviderOption *entry = FindProviderOption(dwOption);
    if (!entry) {
        InetSetLastError(LN_ERROR_INVALID_OPTION);
        return INET_ERROR;
    }
    if (!lpbEnabled) {
        InetSetLastError(LN_ERROR_INVALID_PARAMETER);
        return INET_ERROR;
    }
    return GetProviderOption(hSocket, entry, lpbEnabled);
}

extern "C" INT WINAPI InetSetTimeout(SOCKET hSocket, UINT nTimeout)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return INET_ERROR;
    record->timeout = TimeoutSeconds(nTimeout);
    return 0;
}

extern "C" INT WINAPI InetGetTimeout(SOCKET hSocket)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    return record ? static_cast<INT>(record->timeout) : INET_ERROR;
}

extern "C" INT WINAPI InetShutdown(SOCKET hSocket, DWORD dwOptions)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return INET_ERROR;
    return ShutdownConnection(hSocket, record, dwOptions);
}

extern "C" INT WINAPI InetGetStatus(SOCKET hSocket)
{
    const SocketRecord *record = LockAndFind(hSocket);
    INT status = INET_ERROR;
    if (record) {
        /* A stream transfer reports itself even while no wait runs. */
        const StreamBlock *stream = record->stream;
        status = record->status;
        if (stream && (stream->flags & STREAM_FLAG_BUSY)) {
            if (stream->flags & STREAM_FLAG_READ)
                status = INET_STATUS_READ;
            else if (stream->flags & STREAM_FLAG_WRITE)
                status = INET_STATUS_WRITE;
        }
    }
    UnlockLibrary();
    return status;
}

extern "C" BOOL WINAPI InetIsConnected(SOCKET hSocket)
{
    const SocketRecord *record = LockAndFind(hSocket);
    BOOL result = record ? record->connected : FALSE;
    UnlockLibrary();
    return result;
}

extern "C" BOOL WINAPI InetIsConnectionClosed(SOCKET hSocket)
{
    const SocketRecord *record = LockAndFind(hSocket);
    BOOL result = record ? record->peerClosed : FALSE;
    UnlockLibrary();
    return result;
}

extern "C" BOOL WINAPI InetIsListening(SOCKET hSocket)
{
    const SocketRecord *record = LockAndFind(hSocket);
    BOOL result = record ? record->listening : FALSE;
    UnlockLibrary();
    return result;
}

extern "C" BOOL WINAPI InetIsBlocking(SOCKET hSocket)
{
    const SocketRecord *record = LockAndFind(hSocket);
    BOOL result = record ? record->blocking : FALSE;
    UnlockLibrary();
    return result;
}
