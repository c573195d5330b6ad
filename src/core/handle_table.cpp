/*
 * handle_table.cpp - the HandleTable, which maps the provider's socket handles to their
 * session records, and the creation, look-up and release of records.
 *
 * The table is an array of record pointers on the library heap, grown by 256 slots, and
 * used under the library lock. Records never move while they exist. A look-up by socket
 * goes through an index (chained buckets of slot numbers) and gives what a scan from slot 0
 * would: the record of the lowest slot whose socket matches.
 *
 * Release is a state before it is a free: a record leaves the table under the lock, is torn
 * down outside it (the close-notify may wait on the peer, and the blocking hook or a window
 * procedure may call the library meanwhile), and its memory goes with its last reference.
 * The table holds one, and each wait running on the record another.
 */
#include "core/internal.h"

/* ---- Hazard slots ----------------------------------------------------------------------- */

/* The records a thread's current call uses, as its last distinct look-ups found them. */
#define HAZARD_SLOTS 4
struct HazardBlock {
    SocketRecord *slots[HAZARD_SLOTS];
    UINT next;
    HazardBlock *link;
};
/* The slots and the retired records have a lock of their own, taken inside the library lock
 * and never held across a call out: a thread's detach takes it under the loader's lock. */
static CRITICAL_SECTION g_hazardLock;
static HazardBlock *g_hazardBlocks; /* every thread's */
static SocketRecord *g_retired;     /* released records a slot still names */

struct HazardLock {
    HazardLock() { EnterCriticalSection(&g_hazardLock); }
    ~HazardLock() { LeaveCriticalSection(&g_hazardLock); }
    HazardLock(const HazardLock &) = delete;
    HazardLock &operator=(const HazardLock &) = delete;
};

VOID StartHazards()
{
    InitializeCriticalSection(&g_hazardLock);
    InterlockedExchange(&g_library.hazardTlsIndex, static_cast<LONG>(TlsAlloc()));
}

/* The calling thread's block, when it has one. TlsGetValue clears the thread's last error,
 * which is the provider's last error too (a look-up may stand between a failed call and the
 * recording of its error): it is kept. */
static HazardBlock *ExistingThreadHazards()
{
    DWORD index = static_cast<DWORD>(InterlockedCompareExchange(&g_library.hazardTlsIndex, 0, 0));
    if (index == TLS_OUT_OF_INDEXES)
        return nullptr;
#if defined(__i386__)
    /* Every look-up comes here: the first 64 slots are read straight from the thread's
     * environment block (at 0xE10 on 32-bit Windows and Wine), as TlsGetValue itself reads
     * them, without its calls. */
    if (index < 64) {
        void *slot;
        __asm__("movl %%fs:0xE10(,%1,4), %0" : "=r"(slot) : "r"(index));
        return static_cast<HazardBlock *>(slot);
    }
#endif
    DWORD saved = GetLastError();
    HazardBlock *block = static_cast<HazardBlock *>(TlsGetValue(index));
    SetLastError(saved);
    return block;
}

/* Makes the calling thread's block, on its first look-up; null when there is no memory for
 * it (its look-ups then go unprotected). */
static HazardBlock *MakeThreadHazards()
{
    DWORD index = static_cast<DWORD>(InterlockedCompareExchange(&g_library.hazardTlsIndex, 0, 0));
    HazardBlock *block = index == TLS_OUT_OF_INDEXES
                             ? nullptr
                             : static_cast<HazardBlock *>(LibAlloc(sizeof(HazardBlock)));
    if (block) {
        HazardLock lock;
        block->link = g_hazardBlocks;
        g_hazardBlocks = block;
        DWORD saved = GetLastError();
        TlsSetValue(index, block);
        SetLastError(saved);
    }
    return block;
}

/* Names the record in the calling thread's slots, unless one names it already. Runs under
 * the library lock, as every release's unlink does: a record found here is still in the
 * table, and a release that comes after sees the slot. Only the owner thread writes its
 * slots, so the hazard lock is needed only to add its block to the list. */
static void PublishHazard(SocketRecord *record)
{
    HazardBlock *block = ExistingThreadHazards();
    if (!block && !(block = MakeThreadHazards()))
        return;
    for (SocketRecord *held : block->slots)
        if (held == record)
            return;
    block->slots[block->next++ % HAZARD_SLOTS] = record;
}

/* Whether another thread's slot names the record. The calling thread's own do not count:
 * its own calls look a record up again by serial after anything that may release it, and
 * the slots that named the record are cleared. Hazard lock held. */
static BOOL Hazarded(const SocketRecord *record)
{
    HazardBlock *mine = ExistingThreadHazards();
    BOOL named = FALSE;
    for (HazardBlock *block = g_hazardBlocks; block; block = block->link)
        for (SocketRecord *&held : block->slots)
            if (held == record) {
                if (block == mine)
                    held = nullptr;
                else
                    named = TRUE;
            }
    return named;
}

/* Frees the retired records no slot names any more. Hazard lock held. */
static void SweepRetired()
{
    for (SocketRecord **link = &g_retired; *link;) {
        SocketRecord *record = *link;
        if (Hazarded(record)) {
            link = &record->retiredNext;
        } else {
            *link = record->retiredNext;
            LibFree(record);
        }
    }
}

VOID ForgetThreadHazards()
{
    DWORD index = static_cast<DWORD>(InterlockedCompareExchange(&g_library.hazardTlsIndex, 0, 0));
    if (index == TLS_OUT_OF_INDEXES)
        return;
    HazardLock lock;
    HazardBlock *mine = static_cast<HazardBlock *>(TlsGetValue(index));
    if (!mine)
        return;
    for (HazardBlock **link = &g_hazardBlocks; *link; link = &(*link)->link)
        if (*link == mine) {
            *link = mine->link;
            break;
        }
    TlsSetValue(index, nullptr);
    LibFree(mine);
    SweepRetired();
}

VOID ForgetHazards()
{
    g_hazardBlocks = nullptr;
    g_retired = nullptr;
    LONG index =
        InterlockedExchange(&g_library.hazardTlsIndex, static_cast<LONG>(TLS_OUT_OF_INDEXES));
    if (static_cast<DWORD>(index) != TLS_OUT_OF_INDEXES)
        TlsFree(static_cast<DWORD>(index));
    DeleteCriticalSection(&g_hazardLock);
}

UINT RetiredRecordCount()
{
    HazardLock lock;
    UINT count = 0;
    for (SocketRecord *record = g_retired; record; record = record->retiredNext)
        count++;
    return count;
}

/* ---- The table and its index --------------------------------------------------------------- */

static UINT BucketOf(SOCKET hSocket)
{
    /* Multiplicative hashing: socket values tend to be multiples of 4. */
    return (static_cast<UINT>(hSocket) * 2654435761u) >> (32 - g_library.indexBits);
}

static void IndexSlot(UINT slot)
{
    UINT bucket = BucketOf(g_library.slots[slot]->socket);
    g_library.indexLinks[slot] = g_library.indexHeads[bucket];
    g_library.indexHeads[bucket] = slot + 1;
}

static void UnindexSlot(UINT slot)
{
    UINT *link = &g_library.indexHeads[BucketOf(g_library.slots[slot]->socket)];
    while (*link && *link != slot + 1)
        link = &g_library.indexLinks[*link - 1];
    if (*link)
        *link = g_library.indexLinks[slot];
}

/* Puts the record into a slot and into the index. Lock held. */
static void FillSlot(UINT slot, SocketRecord *record)
{
    g_library.slots[slot] = record;
    IndexSlot(slot);
}

/* Takes the record out of its slot and out of the index. Lock held. */
static void EmptySlot(UINT slot)
{
    UnindexSlot(slot);
    g_library.slots[slot] = nullptr;
}

/* Grows the table by HANDLE_TABLE_STEP slots and rebuilds the index for the new size; FALSE
 * with the table as it was when memory runs out. Lock held. */
static BOOL GrowTable()
{
    UINT newCount = g_library.slotCount + HANDLE_TABLE_STEP;
    UINT bits = 8;
    while ((1u << bits) < newCount)
        bits++;
    SocketRecord **slots =
        static_cast<SocketRecord **>(LibAlloc(newCount * sizeof(SocketRecord *)));
    UINT *heads = slots ? static_cast<UINT *>(LibAlloc((1u << bits) * sizeof(UINT))) : nullptr;
    UINT *links = heads ? static_cast<UINT *>(LibAlloc(newCount * sizeof(UINT))) : nullptr;
    if (!links) {
        LibFree(heads);
        LibFree(slots);
        return FALSE;
    }
    if (g_library.slots)
        CopyMemory(slots, g_library.slots, g_library.slotCount * sizeof(SocketRecord *));
    LibFree(g_library.slots);
    LibFree(g_library.indexHeads);
    LibFree(g_library.indexLinks);
    g_library.slots = slots;
    g_library.indexHeads = heads;
    g_library.indexLinks = links;
    g_library.indexBits = bits;
    UINT oldCount = g_library.slotCount;
    g_library.slotCount = newCount;
    for (UINT i = 0; i < oldCount; i++)
        if (slots[i])
            IndexSlot(i);
    return TRUE;
}

/* Returns the index of the first free slot, growing the table when none is free; -1 with
 * LN_ERROR_OUT_OF_MEMORY recorded when it cannot grow. Call with the lock held. */
static INT TakeFreeSlot()
{
    for (UINT i = 0; i < g_library.slotCount; i++)
        if (!g_library.slots[i])
            return static_cast<INT>(i);
    UINT first = g_library.slotCount;
    if (!GrowTable()) {
        SetLastLibraryError(LN_ERROR_OUT_OF_MEMORY);
        return -1;
    }
    return static_cast<INT>(first);
}

static volatile LONG g_recordSerial;

static void FillNewRecord(SocketRecord *record, SOCKET hSocket, INT type, INT protocol)
{
    record->serial = static_cast<DWORD>(InterlockedIncrement(&g_recordSerial));
    record->refs = 1;
    record->socket = hSocket;
    record->ownerThread = GetCurrentThreadId();
    record->localAddress = 0;
    record->remoteAddress = INADDR_NONE;
    record->pendingAddress = INADDR_NONE;
    record->family = AF_INET;
    record->socketType = type;
    record->protocol = protocol;
    record->timeout = DEFAULT_SOCKET_TIMEOUT;
    record->wait.status = INET_STATUS_IDLE;
}

/* A new zero-filled record in a free slot of the table, or null with
 * LN_ERROR_OUT_OF_MEMORY recorded. Lock held. */
static SocketRecord *TakeRecordSlot(INT *lpSlot)
{
    INT slot = TakeFreeSlot();
    SocketRecord *record =
        slot < 0 ? nullptr : static_cast<SocketRecord *>(LibAlloc(sizeof(SocketRecord)));
    if (!record) {
        SetLastLibraryError(LN_ERROR_OUT_OF_MEMORY);
        return nullptr;
    }
    *lpSlot = slot;
    return record;
}

SOCKET CreateSocketRecord(INT nProtocol)
{
    return CreateSocketRecordOfFamily(nProtocol, AF_INET);
}

SOCKET CreateSocketRecordOfFamily(INT nProtocol, INT nFamily)
{
    if (!CheckInitialized())
        return INVALID_SOCKET;
    INT type;
    switch (nProtocol) {
    case IPPROTO_TCP: type = SOCK_STREAM; break;
    case IPPROTO_UDP: type = SOCK_DGRAM; break;
    case IPPROTO_RAW: type = SOCK_RAW; break;
    default: SetLastLibraryError(LN_ERROR_INVALID_PROTOCOL); return INVALID_SOCKET;
    }

    LibraryLock lock;
    if (g_library.initCount == 0) {
        SetLastLibraryError(LN_ERROR_NETWORK_NOT_INITIALIZED);
        return INVALID_SOCKET;
    }
    INT slot = 0;
    SocketRecord *record = TakeRecordSlot(&slot);
    if (!record)
        return INVALID_SOCKET;
    SOCKET hSocket = SockSocket(nFamily, type, nProtocol);
    if (hSocket == INVALID_SOCKET) {
        SetErrorFromProvider();
        LibFree(record);
        return INVALID_SOCKET;
    }
    FillNewRecord(record, hSocket, type, nProtocol);
    record->family = nFamily;
    FillSlot(slot, record);
    return hSocket;
}

SocketRecord *RegisterSocketRecord(SOCKET hSocket)
{
    LibraryLock lock;
    INT slot = 0;
    SocketRecord *record = TakeRecordSlot(&slot);
    if (!record)
        return nullptr;
    FillNewRecord(record, hSocket, SOCK_STREAM, IPPROTO_TCP);
    FillSlot(slot, record);
    return record;
}

/* The record of the lowest slot that holds the handle, or null. Call with the lock held. */
static SocketRecord *ScanForSocket(SOCKET hSocket, UINT *lpSlot)
{
    if (!g_library.indexHeads)
        return nullptr;
    UINT best = 0;
    for (UINT i = g_library.indexHeads[BucketOf(hSocket)]; i; i = g_library.indexLinks[i - 1])
        if (g_library.slots[i - 1]->socket == hSocket && (!best || i < best))
            best = i;
    if (!best)
        return nullptr;
    if (lpSlot)
        *lpSlot = best - 1;
    return g_library.slots[best - 1];
}

static BOOL OwnerRuleRefuses(const SocketRecord *record)
{
    return !AnyThreadAllowed() && record->ownerThread != GetCurrentThreadId();
}

SocketRecord *FindSocketRecord(SOCKET hSocket, BOOL bCheckOwner)
{
    SocketRecord *record;
    {
        LibraryLock lock;
        record = ScanForSocket(hSocket, nullptr);
        if (record)
            PublishHazard(record);
    }
    if (!record) {
        SetLastLibraryError(LN_ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (bCheckOwner && OwnerRuleRefuses(record)) {
        SetLastLibraryError(LN_ERROR_NOT_HANDLE_OWNER);
        return nullptr;
    }
    return record;
}

SocketRecord *FindRecordAgain(SOCKET hSocket, DWORD serial)
{
    DWORD saved = GetLastLibraryError();
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record || record->serial != serial) {
        SetLastLibraryError(saved);
        return nullptr;
    }
    return record;
}

VOID DropRecordReference(SocketRecord *record)
{
    if (InterlockedDecrement(&record->refs) != 0)
        return;
    HazardLock lock;
    if (Hazarded(record)) {
        record->retiredNext = g_retired;
        g_retired = record;
    } else {
        LibFree(record);
    }
    SweepRetired();
}

/* The handle's private heap and its stream block. */
static void FreeRecordBuffers(SocketRecord *record)
{
    if (record->heap)
        HeapDestroy(record->heap);
    record->heap = nullptr;
    LibFree(record->stream);
    record->stream = nullptr;
}

/* Releases what the record holds beyond its slot, in the fixed order: each subsystem's step
 * (events and windows, the secure channel), the socket, the handle's heap, the stream block.
 * The record is out of the table already and the lock is not held: nothing here looks it
 * up. */
static void TearDownRecord(SocketRecord *record)
{
    SOCKET hSocket = record->socket;
    for (UINT i = 0; i < kSubsystemCount; i++)
        if (kSubsystems[i].releaseRecord)
            kSubsystems[i].releaseRecord(record);
    BOOL listening = HasRecordFlag(record, RECORD_LISTENING);
    /* The orderly end of data is sent here, so the close itself need not ask the
     * provider again; an abortive close sends none, so that the peer sees the reset. */
    if (!listening && !HasRecordFlag(record, RECORD_ABORTIVE_CLOSE))
        SockShutdown(hSocket, SD_SEND);
    SockCloseSocketDirect(hSocket);
    FreeRecordBuffers(record);
}

/* Takes the record of the slot out of the table and marks it released. Lock held. */
static void UnlinkRecord(UINT slot)
{
    SetRecordFlag(g_library.slots[slot], RECORD_RELEASED);
    EmptySlot(slot);
}

VOID ReleaseSocketRecord(SOCKET hSocket)
{
    if (hSocket == INVALID_SOCKET)
        return;
    DWORD saved = GetLastLibraryError();
    SocketRecord *record;
    {
        LibraryLock lock;
        UINT slot = 0;
        record = ScanForSocket(hSocket, &slot);
        if (record && OwnerRuleRefuses(record))
            record = nullptr;
        if (record)
            UnlinkRecord(slot);
    }
    if (record) {
        TearDownRecord(record);
        DropRecordReference(record);
    }
    SetLastLibraryError(saved);
}

VOID ForgetSocketRecord(SOCKET hSocket, SocketRecord *record)
{
    {
        LibraryLock lock;
        UINT slot = 0;
        if (ScanForSocket(hSocket, &slot) == record)
            UnlinkRecord(slot);
        SetRecordFlag(record, RECORD_RELEASED);
    }
    FreeRecordBuffers(record);
    DropRecordReference(record);
}

INT EnumThreadSockets(SOCKET *lpHandles, INT nMax, BOOL bOwnOnly)
{
    DWORD thread = GetCurrentThreadId();
    INT count = 0;
    LibraryLock lock;
    for (UINT i = 0; i < g_library.slotCount; i++) {
        SocketRecord *record = g_library.slots[i];
        if (!record || (bOwnOnly && record->ownerThread != thread))
            continue;
        count++;
        if (lpHandles && count <= nMax)
            lpHandles[count - 1] = record->socket;
    }
    return count;
}

SOCKET FindSocketByWindow(HWND hWnd)
{
    SocketRecord *found = nullptr;
    {
        LibraryLock lock;
        for (UINT i = 0; i < g_library.slotCount && !found; i++) {
            SocketRecord *record = g_library.slots[i];
            if (record && record->events.notifyWindow == hWnd)
                found = record;
        }
    }
    if (!found) {
        SetLastLibraryError(LN_ERROR_INVALID_HANDLE);
        return INVALID_SOCKET;
    }
    if (OwnerRuleRefuses(found)) {
        SetLastLibraryError(LN_ERROR_NOT_HANDLE_OWNER);
        return INVALID_SOCKET;
    }
    return found->socket;
}

VOID ForgetNotifyWindow(HWND hWnd)
{
    LibraryLock lock;
    for (UINT i = 0; i < g_library.slotCount; i++) {
        SocketRecord *record = g_library.slots[i];
        if (record && record->events.notifyWindow == hWnd) {
            record->events.notifyWindow = nullptr;
            record->events.previousProc = nullptr;
        }
    }
}

SOCKET FindWaitingSocket()
{
    LibraryLock lock;
    for (UINT i = 0; i < g_library.slotCount; i++) {
        SocketRecord *record = g_library.slots[i];
        if (record && WaitingOnThisThread(record))
            return record->socket;
    }
    return INVALID_SOCKET;
}

BOOL BeginSocketWait(SocketRecord *record, INT nStatus)
{
    if (InterlockedOr(&record->flags, RECORD_BLOCKING) & RECORD_BLOCKING) {
        SetLastLibraryError(LN_ERROR_OPERATION_IN_PROGRESS);
        return FALSE;
    }
    InterlockedIncrement(&record->refs);
    record->wait.thread = GetCurrentThreadId();
    record->wait.status = nStatus;
    return TRUE;
}

VOID EndSocketWait(SocketRecord *record)
{
    record->wait.thread = 0;
    record->wait.status = INET_STATUS_IDLE;
    ClearRecordFlag(record, RECORD_BLOCKING);
    DropRecordReference(record);
}

BOOL WaitingOnThisThread(const SocketRecord *record)
{
    return HasRecordFlag(record, RECORD_BLOCKING) && record->wait.thread == GetCurrentThreadId();
}

VOID ReleaseAllSocketRecords()
{
    DWORD saved = GetLastLibraryError();
    /* One record at a time out of the table under the lock, torn down outside it: a
     * teardown may wait, and what runs meanwhile may open or release other handles. */
    for (;;) {
        SocketRecord *record = nullptr;
        {
            LibraryLock lock;
            for (UINT i = 0; i < g_library.slotCount && !record; i++)
                if ((record = g_library.slots[i]) != nullptr) {
                    record->ownerThread = GetCurrentThreadId();
                    UnlinkRecord(i);
                }
        }
        if (!record)
            break;
        TearDownRecord(record);
        DropRecordReference(record);
    }
    LibraryLock lock;
    LibFree(g_library.slots);
    LibFree(g_library.indexHeads);
    LibFree(g_library.indexLinks);
    ForgetHandleTable();
    SetLastLibraryError(saved);
}

VOID ForgetHandleTable()
{
    g_library.slots = nullptr;
    g_library.slotCount = 0;
    g_library.indexHeads = nullptr;
    g_library.indexLinks = nullptr;
    g_library.indexBits = 0;
}
