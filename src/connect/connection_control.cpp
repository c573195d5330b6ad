/*
 * connection_control.cpp - disconnect, abort, cancel, options, timeouts, shutdown, status.
 *
 * Cancel and abort follow the provider's 1.1 blocking model: while a library call waits,
 * the blocking hook runs the thread's messages, and code run from them may ask which
 * handle blocks, cancel its wait or abort it. The waiting function sees the handle's
 * flags when its wait ends.
 */
#include "connect/connect.h"
#include "provider/socket_helpers.h"
#include "events/events.h"
#include "secure/secure.h"
#include "transfer/transfer.h"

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
    default: SetLastLibraryError(LN_ERROR_INVALID_PARAMETER); return INET_ERROR;
    }
    if (how != SD_RECEIVE) {
        if (record->options & INET_OPTION_SECURE)
            SendCloseNotify(hSocket);
        SocketRecord *again = FindSocketRecord(hSocket, TRUE);
        if (again)
            SetRecordFlag(again, RECORD_WRITE_SHUT_DOWN);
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
        SetRecordFlag(record, RECORD_ABORTIVE_CLOSE);
    }
    ReleaseSocketRecord(hSocket);
}

/* The handle whose wait is the calling thread's blocking call, or INVALID_SOCKET with the
 * error recorded. */
static SOCKET BlockingSocket()
{
    if (!SockIsBlocking()) {
        SetLastLibraryError(LN_ERROR_OPERATION_NOT_BLOCKING);
        return INVALID_SOCKET;
    }
    SOCKET found = FindWaitingSocket();
    if (found == INVALID_SOCKET)
        SetLastLibraryError(LN_ERROR_NOT_HANDLE_OWNER);
    return found;
}

/* Marks the handle's wait as cancelled, and cancels it when it is a blocking call of the
 * calling thread: the provider cancels only the caller's own blocking call, which must be
 * this handle's wait and never the caller's wait on another handle. */
static void RequestCancel(SocketRecord *record)
{
    SetRecordFlag(record, RECORD_CANCEL_REQUESTED);
    if (WaitingOnThisThread(record) && SockIsBlocking())
        SockCancelBlockingCall();
}

INT AbortConnection(SOCKET hSocket, SocketRecord *record)
{
    if (HasRecordFlag(record, RECORD_BLOCKING)) {
        /* The waiting function releases the handle when its wait has unwound. A wait on
         * another thread (any thread may use any handle after INET_INIT_ANYTHREAD) cannot
         * be cancelled from here; it finds the flag when it ends. Releasing the record now
         * would free it under that wait. */
        SetRecordFlag(record, RECORD_ABORTED);
        if (WaitingOnThisThread(record) && SockIsBlocking())
            RequestCancel(record);
        return 0;
    }
    AbortIdleHandle(hSocket, record);
    return 0;
}

SocketRecord *FinishSocketWait(SOCKET hSocket, SocketRecord *record, int nReady, int nError)
{
    if (HasRecordFlag(record, RECORD_RELEASED)) {
        /* Released from inside the wait: the wait's reference is the last, and the number
         * may be another handle's by now. */
        EndSocketWait(record);
        SetLastLibraryError(LN_ERROR_INVALID_HANDLE);
        return nullptr;
    }
    EndSocketWait(record);
    if (HasRecordFlag(record, RECORD_ABORTED)) {
        ClearRecordFlag(record, RECORD_CANCEL_REQUESTED);
        /* A listener may be waited on by any thread: the release that the abort deferred to
         * this wait is made on the owner's behalf. */
        record->ownerThread = GetCurrentThreadId();
        AbortConnection(hSocket, record);
        SetLastLibraryError(LN_ERROR_CONNECTION_ABORTED);
        return nullptr;
    }
    if (HasRecordFlag(record, RECORD_CANCEL_REQUESTED)) {
        ClearRecordFlag(record, RECORD_CANCEL_REQUESTED);
        SetLastLibraryError(LN_ERROR_OPERATION_CANCELED);
        return nullptr;
    }
    if (nReady > 0)
        return record;
    if (nReady == 0) {
        SetLastLibraryError(LN_ERROR_OPERATION_TIMEOUT);
        DispatchSocketEvent(hSocket, INET_EVENT_TIMEOUT, LN_ERROR_OPERATION_TIMEOUT);
        /* The event's handlers, or a dispatch refused on a thread that does not own the
         * handle, may have recorded something else; the caller is owed the timeout. */
        SetLastLibraryError(LN_ERROR_OPERATION_TIMEOUT);
        return nullptr;
    }
    SetLastLibraryError(nError ? static_cast<DWORD>(nError) : WSAEINVAL);
    return nullptr;
}

SocketRecord *WaitOnSocket(SOCKET hSocket, SocketRecord *record, INT nStatus, DWORD dwConditions,
                           UINT nSeconds, int *lpnReady)
{
    if (!BeginSocketWait(record, nStatus))
        return nullptr;
    timeval limit = {static_cast<long>(nSeconds), 0};
    int error = 0;
    int ready = SelectSocket(hSocket, dwConditions, nSeconds ? &limit : nullptr, &error);
    if (lpnReady)
        *lpnReady = ready;
    return FinishSocketWait(hSocket, record, ready, error);
}

extern "C" INT WINAPI InetDisconnect(SOCKET hSocket)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return INET_ERROR;
    if (HasRecordFlag(record, RECORD_BLOCKING) || SockIsBlocking()) {
        SetLastLibraryError(LN_ERROR_OPERATION_IN_PROGRESS);
        return INET_ERROR;
    }
    record->wait.status = INET_STATUS_DISCONNECT;
    ReleaseSocketRecord(hSocket);
    return 0;
}

extern "C" INT WINAPI InetAbortConnection(SOCKET hSocket)
{
    if (hSocket == INVALID_SOCKET && (hSocket = BlockingSocket()) == INVALID_SOCKET)
        return INET_ERROR;
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return INET_ERROR;
    return AbortConnection(hSocket, record);
}

extern "C" INT WINAPI InetCancelBlockingCall(SOCKET hSocket)
{
    if (hSocket == INVALID_SOCKET) {
        if (!SockIsBlocking()) {
            SetLastLibraryError(LN_ERROR_OPERATION_NOT_BLOCKING);
            return INET_ERROR;
        }
        SockCancelBlockingCall();
        return 0;
    }
    /* Any thread may cancel; only the flag reaches another thread's wait. The lock keeps
     * the owner from releasing the record meanwhile. */
    LibraryLock lock;
    SocketRecord *record = FindSocketRecord(hSocket, FALSE);
    if (!record)
        return INET_ERROR;
    RequestCancel(record);
    return 0;
}

extern "C" SOCKET WINAPI InetGetBlockingSocket()
{
    return BlockingSocket();
}

INT ApplySocketOption(SOCKET hSocket, SocketRecord *record, DWORD dwOption, BOOL bEnable)
{
    if (dwOption == INET_OPTION_NONE)
        return 0;
    if (dwOption == INET_OPTION_SECURE)
        return SetSecureOption(hSocket, record, bEnable);
    const ProviderOption *entry = FindProviderOption(dwOption);
    if (!entry) {
        SetLastLibraryError(LN_ERROR_INVALID_OPTION);
        return INET_ERROR;
    }
    return SetProviderOption(hSocket, record, entry, bEnable);
}

extern "C" INT WINAPI InetSetOption(SOCKET hSocket, DWORD dwOption, BOOL bEnable)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return INET_ERROR;
    return ApplySocketOption(hSocket, record, dwOption, bEnable);
}

extern "C" INT WINAPI InetGetOption(SOCKET hSocket, DWORD dwOption, LPBOOL lpbEnabled)
{
    if (!FindSocketRecord(hSocket, TRUE))
        return INET_ERROR;
    if (dwOption == INET_OPTION_NONE)
        return 0;
    const ProviderOption *entry = FindProviderOption(dwOption);
    if (!entry) {
        SetLastLibraryError(LN_ERROR_INVALID_OPTION);
        return INET_ERROR;
    }
    if (!lpbEnabled) {
        SetLastLibraryError(LN_ERROR_INVALID_PARAMETER);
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
    /* Any thread may ask; the lock keeps the owner from releasing the record meanwhile. */
    LibraryLock lock;
    const SocketRecord *record = FindSocketRecord(hSocket, FALSE);
    if (!record)
        return INET_ERROR;
    /* A stream transfer reports itself even while no wait runs. */
    const StreamBlock *stream = record->stream;
    if (stream && (stream->flags & STREAM_FLAG_BUSY)) {
        if (stream->flags & STREAM_FLAG_READ)
            return INET_STATUS_READ;
        if (stream->flags & STREAM_FLAG_WRITE)
            return INET_STATUS_WRITE;
    }
    return record->wait.status;
}

/* Whether any thread's handle has the flag; FALSE for an unknown handle. */
static BOOL HandleHasFlag(SOCKET hSocket, LONG flag)
{
    LibraryLock lock;
    const SocketRecord *record = FindSocketRecord(hSocket, FALSE);
    return record && HasRecordFlag(record, flag);
}

extern "C" BOOL WINAPI InetIsConnected(SOCKET hSocket)
{
    return HandleHasFlag(hSocket, RECORD_CONNECTED);
}

extern "C" BOOL WINAPI InetIsConnectionClosed(SOCKET hSocket)
{
    return HandleHasFlag(hSocket, RECORD_PEER_CLOSED);
}

extern "C" BOOL WINAPI InetIsListening(SOCKET hSocket)
{
    return HandleHasFlag(hSocket, RECORD_LISTENING);
}

extern "C" BOOL WINAPI InetIsBlocking(SOCKET hSocket)
{
    return HandleHasFlag(hSocket, RECORD_BLOCKING);
}
