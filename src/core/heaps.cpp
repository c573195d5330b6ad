/*
 * heaps.cpp - the library's private heap and one private heap per handle. Nothing in the
 * library uses the C run-time heap: releasing a handle frees its memory with one
 * HeapDestroy, and process detach frees everything else with one more.
 */
#include "core/internal.h"

// Hands out zero-filled memory from one process-wide heap and from a private heap per socket
// record, each created on first demand. The socket calls look the record up by handle every time,
// so they work only while it is in the handle table. Both allocators draw on one fault countdown.
static volatile LONG g_allocationFault; /* white-box tests: fail the Nth allocation */

VOID SetAllocationFault(LONG nth)
{
    InterlockedExchange(&g_allocationFault, nth);
}

// With 3 set, two calls return FALSE, the third brings the counter to 0 and returns TRUE, and
// later calls see 0 and let allocations through.
static BOOL AllocationFaultHits()
{
    if (InterlockedCompareExchange(&g_allocationFault, 0, 0) <= 0)
        return FALSE;
    return InterlockedDecrement(&g_allocationFault) == 0;
}

HANDLE GetLibraryHeap()
{
    HANDLE heap = ReadPointer(&g_library.heap);
    if (!heap) {
        /* Two threads may get here at once (their first call of the library): the first
         * heap in stays, the other is destroyed. */
        HANDLE made = PlatHeapCreate(0, 0xFFFF, 0);
        if (!made)
            return nullptr;
        heap = InterlockedCompareExchangePointer(&g_library.heap, made, nullptr);
        if (heap)
            HeapDestroy(made);
        else
            heap = made;
    }
    return heap;
}

LPVOID LibAlloc(SIZE_T cbSize)
{
    HANDLE heap = GetLibraryHeap();
    if (!heap || cbSize == 0 || AllocationFaultHits())
        return nullptr;
    return HeapAlloc(heap, HEAP_ZERO_MEMORY, cbSize);
}

VOID LibFree(LPVOID lpMem)
{
    HANDLE heap = ReadPointer(&g_library.heap);
    if (heap && lpMem)
        HeapFree(heap, 0, lpMem);
}

VOID DestroyLibraryHeap()
{
    HANDLE heap = InterlockedExchangePointer(&g_library.heap, nullptr);
    if (heap)
        HeapDestroy(heap);
}

HANDLE GetSocketHeap(SOCKET hSocket)
{
    if (hSocket == INVALID_SOCKET)
        return nullptr;
    SocketRecord *record = FindSocketRecord(hSocket, FALSE);
    if (!record)
        return nullptr;
    /* Nothing committed up front: a handle uses a few kilobytes, a secure one some forty. */
    if (!record->heap)
        record->heap = PlatHeapCreate(0, 0, 0);
    return record->heap;
}

LPVOID SocketAlloc(SOCKET hSocket, SIZE_T cbSize)
{
    HANDLE heap = GetSocketHeap(hSocket);
    if (!heap || cbSize == 0 || AllocationFaultHits())
        return nullptr;
    return HeapAlloc(heap, HEAP_ZERO_MEMORY, cbSize);
}

VOID SocketFree(SOCKET hSocket, LPVOID lpMem)
{
    HANDLE heap = GetSocketHeap(hSocket);
    if (heap && lpMem)
        HeapFree(heap, 0, lpMem);
}
