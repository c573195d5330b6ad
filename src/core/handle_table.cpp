/*
 * handle_table.cpp - the HandleTable, which maps the provider's socket handles to their
 * session records, and the creation, look-up and release of records.
 *
 * The table is an array of record pointers on the library heap, grown by 256 slots and
 * scanned linearly from slot 0 under the library lock. Records never move while they exist.
 */
#include "core/internal.h"

/* Returns the index of the first free slot, growing the table when none is free; -1 with
 * LN_ERROR_OUT_OF_MEMORY recorded when it cannot grow. Call with the lock held. */
static INT TakeFreeSlot()
{
    for (UINT i = 0; i < g_library.slotCount; i++)
        if (!g_library.slots[i])
            return static_cast<INT>(i);
    UINT newCount = g_library.slotCount + HANDLE_TABLE_STEP;
    SocketRecord **slots =
        static_cast<SocketRecord **>(LibAlloc(newCount * sizeof(SocketRecord *)));
    if (!slots) {
        InetSetLastError(LN_ERROR_OUT_OF_MEMORY);
        return -1;
    }
    if (g_library.slots) {
        CopyMemory(slots, g_library.slots, g_library.slotCount * sizeof(SocketRecord *));
        LibFree(g_library.slots);
    }
    INT first = static_cast<INT>(g_library.slotCount);
    g_library.slots = slots;
    g_library.slotCount = newCount;
    return first;
}

/* Gives a new record its per-handle buffers. A failed allocation leaves the pointer null. */
static void AllocateSecureBuffers(SocketRecord *record)
{
    record->encryptedInput = static_cast<LPBYTE>(SocketAlloc(record->socket, SECURE_BUFFER_SIZE));
    record->decryptedData = static_cast<LPBYTE>(SocketAlloc(record->socket, SECURE_BUFFER_SIZE));
}

static volatile LONG g_recordSerial;

static void FillNewRecord(SocketRecord *record, SOCKET hSocket, INT type, INT protocol)
{
    record->serial = static_cast<DWORD>(InterlockedIncrement(&g_recordSerial));
    record->socket = hSocket;
    record->ownerThread = GetCurrentThreadId();
    record->localAddress = 0;
    record->remoteAddress = INADDR_NONE;
    record->pendingAddress = INADDR_NONE;
    record->family = AF_INET;
    record->socketType = type;
    record->protocol = protocol;
    record->timeout = DEFAULT_SOCKET_TIMEOUT;
    record->status = INET_STATUS_IDLE;
}

SOCKET CreateSocketRecord(INT nProtocol)
{
    if (!CheckInitialized())
        return INVALID_SOCKET;
    INT type;
    switch (nProtocol) {
    case IPPROTO_TCP: type = SOCK_STREAM; break;
    case IPPROTO_UDP: type = SOCK_DGRAM; break;
    case IPPROTO_RAW: type = SOCK_RAW; break;
    default: InetSetLastError(LN_ERROR_INVALID_PROTOCOL); return INVALID_SOCKET;
    }

    LockLibrary();
    if (g_library.initCount == 0) {
        InetSetLastError(LN_ERROR_NETWORK_NOT_INITIALIZED);
        UnlockLibrary();
        return INVALID_SOCKET;
    }
    INT slot = TakeFreeSlot();
    if (slot < 0) {
        UnlockLibrary();
        return INVALID_SOCKET;
    }
    SocketRecord *record = static_cast<SocketRecord *>(LibAlloc(sizeof(SocketRecord)));
    if (!record) {
        UnlockLibrary();
        InetSetLastError(LN_ERROR_OUT_OF_MEMORY);
        return INVALID_SOCKET;
    }
    SOCKET hSocket = SockSocket(AF_INET, type, nProtocol);
    if (hSocket == INVALID_SOCKET) {
        UnlockLibrary();
        SetErrorFromProvider();
        LibFree(record);
        return INVALID_SOCKET;
    }
    g_library.slots[slot] = record;
    FillNewRecord(record, hSocket, type, nProtocol);
    AllocateSecureBuffers(record); /* finds the record again: the lock is re-entrant */
    UnlockLibrary();
    return hSocket;
}

SocketRecord *RegisterSocketRecord(SOCKET hSocket)
{
    LockLibrary();
    INT slot = TakeFreeSlot();
    SocketRecord *record =
        slot < 0 ? nullptr : static_cast<SocketRecord *>(LibAlloc(sizeof(SocketRecord)));
    if (!record) {
        InetSetLastError(LN_ERROR_OUT_OF_MEMORY);
        UnlockLibrary();
        return nullptr;
    }
    g_library.slots[slot] = record;
    FillNewRecord(record, hSocket, SOCK_STREAM, IPPROTO_TCP);
    AllocateSecureBuffers(record);
    UnlockLibrary();
    return record;
}

/* The first record of the handle, or null. Call with the lock held. */
static SocketRecord *ScanForSocket(SOCKET hSocket, UINT *lpSlot)
{
    for (UINT i = 0; i < g_library.slotCount; i++) {
        SocketRecord *record = g_library.slots[i];
        if (record && record->socket == hSocket) {
            if (lpSlot)
                *lpSlot = i;
            return record;
        }
    }
    return nullptr;
}

static BOOL OwnerRuleRefuses(const SocketRecord *record)
{
    return !AnyThreadAllowed() && record->ownerThread != GetCurrentThreadId();
}

SocketRecord *FindSocketRecord(SOCKET hSocket, BOOL bCheckOwner)
{
    LockLibrary();
    SocketRecord *record = ScanForSocket(hSocket, nullptr);
    UnlockLibrary();
    if (!record) {
        InetSetLastError(LN_ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (bCheckOwner && OwnerRuleRefuses(record)) {
        InetSetLastError(LN_ERROR_NOT_HANDLE_OWNER);
        return nullptr;
    }
    return record;
}

VOID ReleaseSocketRecord(SOCKET hSocket)
{
    if (hSocket == INVALID_SOCKET)
        return;
    DWORD saved = InetGetLastError();
    LockLibrary();
    UINT slot = 0;
    SocketRecord *record = ScanForSocket(hSocket, &slot);
    if (record && !OwnerRuleRefuses(record)) {
        AttachEventWindow(hSocket, nullptr);
        if (record->ownWindow && IsWindow(record->ownWindow))
            DestroyWindow(record->ownWindow);
        record->ownWindow = nullptr;
        if (record->options & INET_OPTION_SECURE) {
            if (!record->listening)
                SendCloseNotify(hSocket);
            ReleaseSecurityContext(hSocket);
            if (record->credentialsCopy) {
                LibFree(record->credentialsCopy);
                record->credentialsCopy = nullptr;
            }
        }
        /* The orderly end of data is sent here, so the close itself need not ask the
         * provider again; an abortive close sends none, so that the peer sees the reset. */
        if (!record->listening && !record->abortiveClose)
            SockShutdown(hSocket, SD_SEND);
        SockCloseSocketDirect(hSocket);
        DestroySocketHeap(hSocket);
        if (record->stream)
            LibFree(record->stream);
        /* The slot may have moved if a step above grew the table; find it again. */
        if (ScanForSocket(hSocket, &slot) == record)
            g_library.slots[slot] = nullptr;
        LibFree(record);
    }
    UnlockLibrary();
    InetSetLastError(saved);
}

INT EnumThreadSockets(SOCKET *lpHandles, INT nMax, BOOL bOwnOnly)
{
    DWORD thread = GetCurrentThreadId();
    INT count = 0;
    LockLibrary();
    for (UINT i = 0; i < g_library.slotCount; i++) {
        SocketRecord *record = g_library.slots[i];
        if (!record || (bOwnOnly && record->ownerThread != thread))
            continue;
        count++;
        if (lpHandles && count <= nMax)
            lpHandles[count - 1] = record->socket;
    }
    UnlockLibrary();
    return count;
}

SOCKET FindSocketByWindow(HWND hWnd)
{
    LockLibrary();
    SocketRecord *found = nullptr;
    for (UINT i = 0; i < g_library.slotCount && !found; i++) {
        SocketRecord *record = g_library.slots[i];
        if (record && record->notifyWindow == hWnd)
            found = record;
    }
    UnlockLibrary();
    if (!found) {
        InetSetLastError(LN_ERROR_INVALID_HANDLE);
        return INVALID_SOCKET;
    }
    if (OwnerRuleRefuses(found)) {
        InetSetLastError(LN_ERROR_NOT_HANDLE_OWNER);
        return INVALID_SOCKET;
    }
    return found->socket;
}

BOOL BeginSocketWait(SocketRecord *record, INT nStatus)
{
    if (InterlockedCompareExchange(&record->blocking, 1, 0) != 0) {
        InetSetLastError(LN_ERROR_OPERATION_IN_PROGRESS);
        return FALSE;
    }
    record->waitingThread = GetCurrentThreadId();
    record->status = nStatus;
    return TRUE;
}

VOID EndSocketWait(SocketRecord *record)
{
    record->waitingThread = 0;
    record->status = INET_STATUS_IDLE;
    InterlockedExchange(&record->blocking, 0);
}

BOOL WaitingOnThisThread(const SocketRecord *record)
{
    return record->blocking && record->waitingThread == GetCurrentThreadId();
}

VOID ReleaseAllSocketRecords()
{
    LockLibrary();
    for (UINT i = 0; i < g_library.slotCount; i++) {
        SocketRecord *record = g_library.slots[i];
        if (record) {
            record->ownerThread = GetCurrentThreadId();
            ReleaseSocketRecord(record->socket);
        }
    }
    LibFree(g_library.slots);
    g_library.slots = nullptr;
    g_library.slotCount = 0;
    UnlockLibrary();
}
