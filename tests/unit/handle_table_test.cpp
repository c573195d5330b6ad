// The handle table and session records: creation, defaults, growth, the owner rule,
// release, enumeration and the release of everything by the last shut-down.
#include "library_fixture.h"
#include "secure/secure.h"

namespace {

// Checks the process-wide table that maps socket values to their records, by driving the create,
// find, enumerate and release calls and then reading the slots in g_library directly. The fixture
// leaves the library initialised once, so a single InetUninitialize is already the last shut-down
// unless a test initialises again. A record belongs to the thread that created it, and the last
// argument of FindSocketRecord and EnumThreadSockets says whether that ownership counts. Errors
// are kept per thread, so checks on another thread carry their error code back as the result of
// the function they run.
struct HandleTable : LibraryTest {};

// Whether the provider still knows the socket (asked without the library).
bool SocketIsOpen(SOCKET s)
{
    // SO_TYPE can be read from a socket in whatever state it is, bound or connected or neither, so
    // a failure here means that the handle is closed or the provider is stopped.
    int type = 0, length = sizeof(type);
    return g_socketApi.getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type),
                                  &length) == 0;
}

TEST_F(HandleTable, NewRecordHasItsDefaults)
{
    struct {
        INT protocol, type;
    } kinds[] = {{IPPROTO_TCP, SOCK_STREAM}, {IPPROTO_UDP, SOCK_DGRAM}};
    for (auto &k : kinds) {
        SOCKET s = CreateSocketRecord(k.protocol);
        ASSERT_NE(INVALID_SOCKET, s);
        SocketRecord *r = FindSocketRecord(s, TRUE);
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(s, r->socket);
        EXPECT_EQ(GetCurrentThreadId(), r->ownerThread);
        EXPECT_EQ(60u, r->timeout);
        EXPECT_EQ(INET_STATUS_IDLE, r->wait.status);
        EXPECT_EQ(INADDR_NONE, r->remoteAddress);
        EXPECT_EQ(INADDR_NONE, r->pendingAddress);
        EXPECT_EQ(0u, r->localAddress);
        EXPECT_EQ(AF_INET, r->family);
        EXPECT_EQ(k.type, r->socketType);
        EXPECT_EQ(k.protocol, r->protocol);
        EXPECT_EQ(0, r->flags);
        EXPECT_EQ(nullptr, r->secure) << "a plain handle carries no secure state";
        EXPECT_EQ(nullptr, r->heap) << "nor a heap until something is allocated for it";
        ReleaseSocketRecord(s);
    }
}

TEST_F(HandleTable, SecureStateComesWithItsBuffers)
{
    SOCKET s = CreateSocketRecord(IPPROTO_TCP);
    ASSERT_NE(INVALID_SOCKET, s);
    SocketRecord *r = FindSocketRecord(s, TRUE);
    SecureState *secure = CreateSecureState(s);
    ASSERT_NE(nullptr, secure);
    EXPECT_EQ(secure, r->secure);
    EXPECT_EQ(secure, CreateSecureState(s)) << "made once";
    // On the library's heap: the handle has none of its own for them.
    EXPECT_EQ(nullptr, r->heap);
    ASSERT_NE(nullptr, secure->encryptedInput);
    ASSERT_NE(nullptr, secure->decryptedData);
    HANDLE heap = GetLibraryHeap();
    EXPECT_EQ(SECURE_INPUT_SIZE, static_cast<int>(HeapSize(heap, 0, secure->encryptedInput)));
    EXPECT_EQ(static_cast<DWORD>(SECURE_INPUT_SIZE), secure->inputCapacity);
    EXPECT_EQ(SECURE_PLAINTEXT_SIZE, static_cast<int>(HeapSize(heap, 0, secure->decryptedData)));
    // The input grows keeping what it holds, up to its limit.
    secure->undecryptedCount = 3;
    CopyMemory(secure->encryptedInput, "abc", 3);
    ASSERT_TRUE(ReserveSecureInput(secure, SECURE_INPUT_SIZE + 1));
    EXPECT_EQ(static_cast<DWORD>(2 * SECURE_INPUT_SIZE), secure->inputCapacity);
    EXPECT_EQ(0, memcmp(secure->encryptedInput, "abc", 3));
    EXPECT_FALSE(ReserveSecureInput(secure, SECURE_INPUT_LIMIT + 1));
    EXPECT_EQ(LN_ERROR_SECURITY_CONTEXT, InetGetLastError());
    FreeSecureState(r);
    EXPECT_EQ(nullptr, r->secure);

    SetAllocationFault(2); // the first buffer
    EXPECT_EQ(nullptr, CreateSecureState(s));
    SetAllocationFault(0);
    EXPECT_EQ(LN_ERROR_OUT_OF_MEMORY, InetGetLastError());
    EXPECT_EQ(nullptr, r->secure);
    ReleaseSocketRecord(s);
}

TEST_F(HandleTable, UnknownProtocolsAreRefused)
{
    UINT before = g_library.slotCount;
    for (INT protocol : {0, 5, 99, -1}) {
        EXPECT_EQ(INVALID_SOCKET, CreateSocketRecord(protocol));
        EXPECT_EQ(LN_ERROR_INVALID_PROTOCOL, InetGetLastError());
    }
    // A null list with room for 0 only counts, and FALSE counts the handles of all threads: a
    // refused protocol leaves no record behind, and below, no grown table either.
    EXPECT_EQ(0, EnumThreadSockets(nullptr, 0, FALSE));
    EXPECT_EQ(before, g_library.slotCount);
}

TEST_F(HandleTable, NothingIsCreatedBeforeInitialisation)
{
    // Undoes the fixture's single initialisation.
    InetUninitialize();
    EXPECT_EQ(INVALID_SOCKET, CreateSocketRecord(IPPROTO_TCP));
    EXPECT_EQ(LN_ERROR_NETWORK_NOT_INITIALIZED, InetGetLastError());
}

TEST_F(HandleTable, GrowsBy256AndReusesTheLowestFreeSlot)
{
    std::vector<SOCKET> handles;
    // One more than the first block of 256 slots holds, so the last creation has to grow the table
    // from 256 to 512.
    for (int i = 0; i < 257; i++) {
        SOCKET s = CreateSocketRecord(IPPROTO_UDP);
        ASSERT_NE(INVALID_SOCKET, s) << i;
        handles.push_back(s);
    }
    EXPECT_EQ(512u, g_library.slotCount);
    // Slots are filled in order, so the 257th handle sits at index 256, the first slot of the new
    // block.
    EXPECT_EQ(handles[256], g_library.slots[256]->socket);

    // Leaves one hole below the used end. The next record must go to slot 10 and not to slot 257,
    // the next one never used.
    ReleaseSocketRecord(handles[10]);
    EXPECT_EQ(nullptr, g_library.slots[10]);
    EXPECT_FALSE(SocketIsOpen(handles[10]));
    SOCKET again = CreateSocketRecord(IPPROTO_TCP);
    ASSERT_NE(INVALID_SOCKET, again);
    EXPECT_EQ(again, g_library.slots[10]->socket);
    EXPECT_EQ(512u, g_library.slotCount);
    // The other records must still be found after the array has grown and a slot has changed
    // hands. Handle 10 is looked up by its new value, because the provider need not give the old
    // one again.
    for (int i = 0; i < 257; i++)
        EXPECT_NE(nullptr, FindSocketRecord(i == 10 ? again : handles[i], TRUE));
}

// What a scan from slot 0 finds: the record of the lowest slot that holds the socket.
SocketRecord *ScanTable(SOCKET s)
{
    // Free slots are null and must be skipped. Going upwards makes the lowest slot win when two
    // records hold the same value, which is the answer FindSocketRecord is held to.
    for (UINT i = 0; i < g_library.slotCount; i++)
        if (g_library.slots[i] && g_library.slots[i]->socket == s)
            return g_library.slots[i];
    return nullptr;
}

TEST_F(HandleTable, LookUpsFindWhatAScanFindsThroughGrowthAndReuse)
{
    std::vector<SOCKET> handles;
    // 600 records need three blocks of 256, which gives the 768 slots expected below.
    for (int i = 0; i < 600; i++) {
        SOCKET s = CreateSocketRecord(IPPROTO_UDP);
        ASSERT_NE(INVALID_SOCKET, s) << i;
        handles.push_back(s);
    }
    // Frees slots 0, 3, 6 and so on up to 597, 200 holes in all. The 100 creations that follow
    // fill the lower half of them, up to slot 297, so the table does not grow again.
    for (size_t i = 0; i < handles.size(); i += 3)
        ReleaseSocketRecord(handles[i]);
    for (int i = 0; i < 100; i++)
        handles.push_back(CreateSocketRecord(IPPROTO_UDP));
    EXPECT_EQ(768u, g_library.slotCount);
    // The list still holds the released values, and the provider may have given some of them to
    // new sockets. The scan therefore decides for each value whether a record or null is right.
    for (SOCKET s : handles)
        EXPECT_EQ(ScanTable(s), FindSocketRecord(s, FALSE)) << s;

    // The same socket value twice (as an adopted socket may be): the lower slot wins, and
    // releasing it uncovers the other.
    const SOCKET shared = 0x7FFF0000;
    // Registering takes the lowest free slots too: with the holes filled up to 297, the first
    // record lands in slot 300 and the second in slot 303.
    SocketRecord *first = RegisterSocketRecord(shared);
    SocketRecord *second = RegisterSocketRecord(shared);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first, FindSocketRecord(shared, FALSE));
    // Release works by value and takes the record that a look-up would find, here slot 300. The
    // value must stay known afterwards, because slot 303 still holds it.
    ReleaseSocketRecord(shared);
    EXPECT_EQ(second, FindSocketRecord(shared, FALSE));
    ReleaseSocketRecord(shared);
    EXPECT_EQ(nullptr, FindSocketRecord(shared, FALSE));
    EXPECT_EQ(LN_ERROR_INVALID_HANDLE, InetGetLastError());
}

TEST_F(HandleTable, AllocationFailuresLeaveTheTableAsItWas)
{
    // Makes the table allocate its first block, so that the next creation has a free slot and its
    // first allocation is the record itself.
    SOCKET first = CreateSocketRecord(IPPROTO_TCP);
    ASSERT_NE(INVALID_SOCKET, first);
    SetAllocationFault(1); // the record
    EXPECT_EQ(INVALID_SOCKET, CreateSocketRecord(IPPROTO_TCP));
    EXPECT_EQ(LN_ERROR_OUT_OF_MEMORY, InetGetLastError());
    EXPECT_EQ(1, EnumThreadSockets(nullptr, 0, FALSE));

    // The fault strikes once, so these creations succeed without a reset. Counting from 1 allows
    // for the first handle: 1 + 255 fills all 256 slots, and the next creation must grow the
    // table.
    for (int i = 1; i < 256; i++)
        ASSERT_NE(INVALID_SOCKET, CreateSocketRecord(IPPROTO_UDP));
    // Kept for comparison: a failed growth must leave the old array in place, as the existing
    // records are reached through it.
    SocketRecord **slots = g_library.slots;
    SetAllocationFault(1); // the grown slot array
    EXPECT_EQ(INVALID_SOCKET, CreateSocketRecord(IPPROTO_UDP));
    EXPECT_EQ(LN_ERROR_OUT_OF_MEMORY, InetGetLastError());
    EXPECT_EQ(256u, g_library.slotCount);
    EXPECT_EQ(slots, g_library.slots);
    SetAllocationFault(0);
}

TEST_F(HandleTable, OwnerRuleAppliesAcrossThreads)
{
    SOCKET s = CreateSocketRecord(IPPROTO_TCP);
    ASSERT_NE(INVALID_SOCKET, s);
    // Returns 0 when the record is found and the thread's own error otherwise, since the calling
    // thread could not read that error afterwards.
    auto find = [s]() -> DWORD {
        SocketRecord *r = FindSocketRecord(s, TRUE);
        return r ? 0 : InetGetLastError();
    };
    auto findAnyThread = [s]() -> DWORD { return FindSocketRecord(s, FALSE) ? 0 : 1; };
    EXPECT_EQ(LN_ERROR_NOT_HANDLE_OWNER, OnOtherThread(find));
    EXPECT_EQ(0u, OnOtherThread(findAnyThread));

    // Releasing from another thread does nothing and keeps that thread's error.
    auto release = [s]() -> DWORD {
        // A marker value: if the refused release let its look-up error through,
        // LN_ERROR_NOT_HANDLE_OWNER would replace it.
        InetSetLastError(LN_ERROR_OPERATION_TIMEOUT);
        ReleaseSocketRecord(s);
        return InetGetLastError();
    };
    EXPECT_EQ(LN_ERROR_OPERATION_TIMEOUT, OnOtherThread(release));
    EXPECT_NE(nullptr, FindSocketRecord(s, TRUE));
    EXPECT_TRUE(SocketIsOpen(s));

    // Once any initialisation asks for it, every thread may use every handle, for good.
    INITDATAA data = {sizeof(data)};
    data.dwOptions = INET_INIT_ANYTHREAD | INET_INIT_STARTUP;
    // The count goes from 1 to 2, back to 1 and up to 2 again, so the library never shuts down and
    // the handle survives. The second initialisation does not ask for any-thread use, yet the
    // earlier choice must still hold.
    ASSERT_TRUE(InetInitializeExA(nullptr, nullptr, &data));
    InetUninitialize();
    ASSERT_TRUE(InetInitializeExA(nullptr, nullptr, nullptr));
    EXPECT_EQ(0u, OnOtherThread(find));
}

TEST_F(HandleTable, UnknownHandlesAreReportedAsInvalid)
{
    // No record exists in this test. INVALID_SOCKET and 0 are included because a careless look-up
    // could match them to a free slot.
    for (SOCKET s : {INVALID_SOCKET, static_cast<SOCKET>(0), static_cast<SOCKET>(12345)}) {
        EXPECT_EQ(nullptr, FindSocketRecord(s, TRUE));
        EXPECT_EQ(LN_ERROR_INVALID_HANDLE, InetGetLastError());
    }
    EXPECT_EQ(INVALID_SOCKET, FindSocketByWindow(reinterpret_cast<HWND>(0x1234)));
    EXPECT_EQ(LN_ERROR_INVALID_HANDLE, InetGetLastError());
}

TEST_F(HandleTable, ReleaseKeepsTheCallersLastError)
{
    SOCKET s = CreateSocketRecord(IPPROTO_TCP);
    ASSERT_NE(INVALID_SOCKET, s);
    InetSetLastError(LN_ERROR_OPERATION_TIMEOUT);
    ReleaseSocketRecord(s);
    EXPECT_EQ(LN_ERROR_OPERATION_TIMEOUT, InetGetLastError());
    EXPECT_EQ(nullptr, FindSocketRecord(s, FALSE));
    // The failed look-up just above has changed the error, so the marker is set again before the
    // releases that must do nothing.
    InetSetLastError(LN_ERROR_OPERATION_TIMEOUT);
    ReleaseSocketRecord(s); // unknown now: nothing happens
    ReleaseSocketRecord(INVALID_SOCKET);
    EXPECT_EQ(LN_ERROR_OPERATION_TIMEOUT, InetGetLastError());
}

TEST_F(HandleTable, EnumerationCountsFirstAndFillsSecond)
{
    SOCKET mine[3];
    for (SOCKET &s : mine)
        s = CreateSocketRecord(IPPROTO_UDP);
    SOCKET theirs = INVALID_SOCKET;
    OnOtherThread([&]() -> DWORD {
        theirs = CreateSocketRecord(IPPROTO_UDP);
        return 0;
    });
    ASSERT_NE(INVALID_SOCKET, theirs);

    // TRUE leaves out the other thread's handle, giving 3 of the 4.
    INT count = EnumThreadSockets(nullptr, 0, TRUE);
    EXPECT_EQ(3, count);
    std::vector<SOCKET> list(count);
    EXPECT_EQ(3, EnumThreadSockets(list.data(), count, TRUE));
    // Handles come in slot order, which is creation order here because nothing has been released.
    EXPECT_EQ(std::vector<SOCKET>(mine, mine + 3), list);
    SOCKET two[2] = {};
    // Only the two entries that fit are written, while the result is still the full 4, so a caller
    // can tell that the list was cut short.
    EXPECT_EQ(4, EnumThreadSockets(two, 2, FALSE)) << "the count may exceed the room";
    EXPECT_EQ(mine[0], two[0]);
    EXPECT_EQ(mine[1], two[1]);
}

TEST_F(HandleTable, LastShutDownReleasesTheHandlesOfEveryThread)
{
    RawStartup(); // keeps the provider started, so that closed sockets can be told apart
    // Raises the count to 2, so that the first InetUninitialize below must leave the handles of
    // both threads alone.
    ASSERT_TRUE(InetInitializeExA(nullptr, nullptr, nullptr));
    SOCKET mine = CreateSocketRecord(IPPROTO_TCP);
    SOCKET theirs = INVALID_SOCKET;
    OnOtherThread([&]() -> DWORD {
        theirs = CreateSocketRecord(IPPROTO_TCP);
        return 0;
    });
    InetUninitialize();
    EXPECT_NE(nullptr, FindSocketRecord(mine, TRUE)) << "one of two shut-downs only counts";
    EXPECT_TRUE(SocketIsOpen(theirs));
    InetSetLastError(LN_ERROR_CONNECTION_RESET);
    InetUninitialize();
    EXPECT_EQ(LN_ERROR_CONNECTION_RESET, InetGetLastError()) << "the teardown keeps the error";
    // The table returns to its empty state, with no array left for a later initialisation to
    // mistake for its own.
    EXPECT_EQ(0u, g_library.slotCount);
    EXPECT_EQ(nullptr, g_library.slots);
    EXPECT_FALSE(SocketIsOpen(mine));
    EXPECT_FALSE(SocketIsOpen(theirs));
}

TEST_F(HandleTable, ThreadStateIsMadeByInitialisationAndFreedByTheLastShutDown)
{
    EXPECT_NE(nullptr, GetThreadState());
    // Reading must not create the state: a thread that has not initialised gets null.
    EXPECT_EQ(0u, OnOtherThread([]() -> DWORD { return GetThreadState() ? 1 : 0; }));
    // TlsGetValue sets the Win32 error to 0 when it succeeds, so a reader built on it has to save
    // and restore the caller's value.
    SetLastError(4321);
    GetThreadState();
    EXPECT_EQ(4321u, GetLastError()) << "reading the slot keeps the Win32 error";
    InetUninitialize();
    EXPECT_EQ(nullptr, GetThreadState());
}

} // namespace

namespace {

// The first calls of several threads at once make one library heap between them, not one
// each (the others' would leak, and blocks freed into the wrong heap).
struct FirstHeapRace {
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE heaps[8] = {};
    static DWORD WINAPI Run(LPVOID p)
    {
        auto *race = static_cast<FirstHeapRace *>(p);
        WaitForSingleObject(race->go, 10000);
        for (int i = 0; i < 8; i++)
            if (!InterlockedCompareExchangePointer(reinterpret_cast<PVOID *>(&race->heaps[i]),
                                                   GetLibraryHeap(), nullptr))
                break;
        return 0;
    }
};

TEST(LibraryHeap, ThreadsStartingAtOnceShareOneHeap)
{
    ASSERT_EQ(nullptr, ReadPointer(&g_library.heap))
        << "this process has made its library heap already";
    HANDLE all[512];
    DWORD before = GetProcessHeaps(512, all);
    FirstHeapRace race;
    HANDLE threads[8];
    for (HANDLE &t : threads)
        t = CreateThread(nullptr, 0, FirstHeapRace::Run, &race, 0, nullptr);
    Sleep(50);
    SetEvent(race.go);
    WaitForMultipleObjects(8, threads, TRUE, 10000);
    for (HANDLE t : threads)
        CloseHandle(t);
    CloseHandle(race.go);
    ASSERT_NE(nullptr, race.heaps[0]);
    for (HANDLE heap : race.heaps)
        EXPECT_EQ(race.heaps[0], heap);
    EXPECT_EQ(before + 1, GetProcessHeaps(512, all)) << "a heap made and dropped, not destroyed";
    DestroyLibraryHeap();
}

} // namespace

namespace {

// A record another thread has looked up outlives its release: it waits, retired, until that
// thread stops naming it (here its detach, which the DLL's entry point reports), so the
// memory that thread reads stays the record's. The releasing thread's own look-ups do not
// hold it back.
struct Holder {
    SOCKET handle = INVALID_SOCKET;
    SocketRecord *seen = nullptr;
    DWORD serialAfter = 0;
    HANDLE looked = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    static DWORD WINAPI Run(LPVOID p)
    {
        Holder *h = static_cast<Holder *>(p);
        h->seen = FindSocketRecord(h->handle, FALSE);
        SetEvent(h->looked);
        WaitForSingleObject(h->go, 10000);
        if (h->seen)
            h->serialAfter = h->seen->serial;
        ForgetThreadHazards();
        return 0;
    }
};

TEST_F(HandleTable, ARecordAnotherThreadLookedUpOutlivesItsRelease)
{
    Holder holder;
    holder.handle = CreateSocketRecord(IPPROTO_TCP);
    ASSERT_NE(INVALID_SOCKET, holder.handle);
    DWORD serial = FindSocketRecord(holder.handle, TRUE)->serial;
    HANDLE thread = CreateThread(nullptr, 0, Holder::Run, &holder, 0, nullptr);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(holder.looked, 10000));
    ASSERT_NE(nullptr, holder.seen);
    ReleaseSocketRecord(holder.handle);
    EXPECT_EQ(nullptr, FindSocketRecord(holder.handle, TRUE));
    EXPECT_EQ(1u, RetiredRecordCount()) << "freed while another thread names it";
    SetEvent(holder.go);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 10000));
    CloseHandle(thread);
    EXPECT_EQ(serial, holder.serialAfter);
    EXPECT_EQ(0u, RetiredRecordCount()) << "kept after the thread gave its slots up";
    // Released by the thread that looked it up last: freed at once.
    SOCKET own = CreateSocketRecord(IPPROTO_TCP);
    ASSERT_NE(nullptr, FindSocketRecord(own, TRUE));
    ReleaseSocketRecord(own);
    EXPECT_EQ(0u, RetiredRecordCount());
    CloseHandle(holder.looked);
    CloseHandle(holder.go);
}

} // namespace
