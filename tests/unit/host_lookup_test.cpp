// The host-file look-up inside the library: its keys and errors, the hostent it builds in
// the thread's 1024-byte area, and InetSetHostFileA and the look-up with each of their
// allocations failing in turn, which must leave the thread without a file and nothing
// allocated behind.
#include "library_fixture.h"
#include "transfer_support.h"
#include "hosts/hosts.h"
#include <string>

namespace {

// Runs look-ups by name and by address against small host files and checks the result, the
// caller's address and the error of each. InetSetHostFileA loads a file into the calling thread's
// state, and LookupHostFile then searches it and builds its answer in an area held by the same
// state. A file set on one thread therefore serves that thread only, and the next look-up may
// overwrite an earlier answer. The allocation test compares the busy bytes of the library's heap
// before and after each failure.
DWORD Address(BYTE a, BYTE b, BYTE c, BYTE d)
{
    return a | b << 8 | c << 16 | static_cast<DWORD>(d) << 24;
}

// The busy bytes of the library's heap.
SIZE_T HeapBytes()
{
    SIZE_T bytes = 0;
    HANDLE heap = GetLibraryHeap();
    // Keeps other threads from changing the heap between two steps of the walk. The zeroed entry
    // makes HeapWalk start at the beginning, and free blocks and region entries are passed over.
    HeapLock(heap);
    PROCESS_HEAP_ENTRY entry = {};
    while (HeapWalk(heap, &entry))
        if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY)
            bytes += entry.cbData;
    HeapUnlock(heap);
    return bytes;
}

struct HostLookup : LibraryTest {
    ScratchFile file{"host-lookup"};
    void TearDown() override
    {
        // The fault goes first, so that it cannot strike during the clean-up. The host file is
        // dropped while the library is still initialised, before the base class tears it down.
        SetAllocationFault(0);
        InetSetHostFileA(nullptr);
        LibraryTest::TearDown();
    }
};

TEST_F(HostLookup, KeysAndErrors)
{
    // A stale error, so that the 0 expected below proves that the look-up clears it.
    InetSetLastError(LN_ERROR_INVALID_HANDLE);
    DWORD address = Address(10, 0, 0, 5);
    EXPECT_EQ(nullptr, LookupHostFile("alpha", &address));
    EXPECT_EQ(0u, GetLastLibraryError()) << "no host file is no error";

    ASSERT_TRUE(file.Write("10.0.0.5 alpha beta\n10.0.0.6 gamma\n"));
    // The result is the number of host entries, one for each line here; aliases such as beta do
    // not count.
    ASSERT_EQ(2, InetSetHostFileA(file.path.c_str()));
    struct Case {
        const char *name;
        DWORD given, stored; // *lpdwAddress before and after
        bool found;
        DWORD error; // when not found
    } cases[] = {
        {"Beta", 0, Address(10, 0, 0, 5), true, 0},
        {"delta", 7, INET_ADDRESS_NONE, false, LN_ERROR_INVALID_HOSTNAME},
        {"10.0.0.6", 0, Address(10, 0, 0, 6), true, 0},
        {"10.0.0.7", 0, Address(10, 0, 0, 7), false, LN_ERROR_INVALID_HOSTNAME},
        {nullptr, Address(10, 0, 0, 6), Address(10, 0, 0, 6), true, 0},
        {"", Address(10, 0, 0, 5), Address(10, 0, 0, 5), true, 0},
        {nullptr, 0, 0, false, LN_ERROR_INVALID_HOSTADDRESS},
        {nullptr, INET_ADDRESS_NONE, INET_ADDRESS_NONE, false, LN_ERROR_INVALID_HOSTADDRESS},
    };
    ThreadState *state = GetThreadState();
    ASSERT_NE(nullptr, state);
    for (const Case &c : cases) {
        DWORD key = c.given;
        InetSetLastError(0);
        hostent *entry = LookupHostFile(c.name, &key);
        const char *what = c.name ? c.name : "(by address)";
        EXPECT_EQ(c.found, entry != nullptr) << what;
        EXPECT_EQ(c.stored, key) << what;
        if (!entry) {
            EXPECT_EQ(c.error, GetLastLibraryError()) << what;
            continue;
        }
        EXPECT_EQ(state->hostEntry, entry) << "built in the thread's area";
        // The names, the lists and the addresses must lie in the same block as the hostent, so
        // that a caller has nothing further to free.
        const char *area = static_cast<const char *>(state->hostEntry);
        for (const void *p :
             {static_cast<const void *>(entry->h_name), static_cast<const void *>(entry->h_aliases),
              static_cast<const void *>(entry->h_addr_list),
              static_cast<const void *>(entry->h_addr_list[0])})
            EXPECT_TRUE(p >= area && p < area + HOST_ENTRY_SIZE) << what;
    }
    // With neither a name nor an address there is no key at all, which is a different error from a
    // key that is not found.
    EXPECT_EQ(nullptr, LookupHostFile(nullptr, nullptr));
    EXPECT_EQ(LN_ERROR_INVALID_PARAMETER, GetLastLibraryError());
    EXPECT_NE(nullptr, LookupHostFile("gamma", nullptr));
    // A thread that never initialised has no state to look in.
    EXPECT_EQ(1u, OnOtherThread([]() -> DWORD {
                  // The error is read inside the function because it belongs to the thread that
                  // made the call.
                  return LookupHostFile("gamma", nullptr) == nullptr &&
                         GetLastLibraryError() == LN_ERROR_NETWORK_NOT_INITIALIZED;
              }));
}

TEST_F(HostLookup, EveryAllocationFailingLeavesNoFileAndNothingBehind)
{
    ASSERT_TRUE(file.Write("10.0.0.5 alpha beta\n"));
    // Taken before a file is set, so bytes left behind by a failed attempt show as a difference.
    const SIZE_T before = HeapBytes();
    ThreadState *state = GetThreadState();
    ASSERT_NE(nullptr, state);
    int struck = 0;
    // Fails the first allocation, then the second. With n = 3 the call finishes before the fault
    // is reached, which ends the loop; the limit of 10 only bounds it.
    for (int n = 1; n <= 10; n++) {
        SetAllocationFault(n);
        int result = InetSetHostFileA(file.path.c_str());
        bool faulted = result == INET_ERROR;
        // Needed after a success too: the fault for n = 3 has not struck yet and would hit a later
        // allocation.
        SetAllocationFault(0);
        if (!faulted) {
            EXPECT_EQ(1, result) << n;
            break;
        }
        struck++;
        EXPECT_EQ(LN_ERROR_OUT_OF_MEMORY, GetLastLibraryError()) << n;
        EXPECT_EQ(nullptr, state->hostFileData) << n;
        EXPECT_EQ(nullptr, state->hostFilePath) << n;
        EXPECT_EQ(before, HeapBytes()) << n;
    }
    EXPECT_EQ(2, struck) << "the path and the file's bytes";

    // The look-up area is made on the first look-up; without it, the look-up fails.
    ASSERT_EQ(nullptr, state->hostEntry);
    // The file from the successful round is still loaded, so only the missing area can make this
    // look-up fail.
    SetAllocationFault(1);
    EXPECT_EQ(nullptr, LookupHostFile("alpha", nullptr));
    EXPECT_EQ(LN_ERROR_OUT_OF_MEMORY, GetLastLibraryError());
    SetAllocationFault(0);
    // The failure is not remembered: the next look-up tries the allocation again and finds the
    // entry.
    EXPECT_NE(nullptr, LookupHostFile("alpha", nullptr));
    EXPECT_EQ(0, InetSetHostFileA(nullptr));
}

} // namespace
