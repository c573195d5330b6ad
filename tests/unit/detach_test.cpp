// Process detach with handles still open: their private heaps go with the library's.
#include "core/internal.h"
#include "test_support.h"
#include <gtest/gtest.h>

namespace {

TEST(LibraryDetach, FreesTheHeapsOfHandlesStillOpen)
{
    LibraryAttach(GetModuleHandleA(nullptr));
    ASSERT_TRUE(InetInitializeExA(nullptr, nullptr, nullptr));
    DWORD before = GetProcessHeaps(0, nullptr); // the library heap is among them
    SOCKET s = CreateSocketRecord(IPPROTO_TCP);
    ASSERT_NE(INVALID_SOCKET, s);
    ASSERT_NE(nullptr, SocketAlloc(s, 4096)); // gives the handle its heap
    EXPECT_EQ(before + 1, GetProcessHeaps(0, nullptr));
    LibraryDetach();
    EXPECT_EQ(before - 1, GetProcessHeaps(0, nullptr))
        << "the open handle's private heap outlived the detach";
}

} // namespace
