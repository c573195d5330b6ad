// The library started around a test: the set-up and tear-down the test programs share.
// Header-only, because it calls the library (the DLL in the API program, the library's own
// objects in the white-box program), which test_support itself does not link.
#pragma once
#include "test_support.h"
#ifdef CORVNET_WHITE_BOX
#include "core/internal.h"
#endif
#include <corvnet.h>
#include <gtest/gtest.h>

// Starts the library on this thread with the provider module (nullptr: the default one) and
// the start-up options (0: none, as without INITDATA); false with the library's error.
// Test-side sockets are started as well.
inline bool StartLibrary(const char *lpszModule = nullptr, DWORD dwOptions = 0)
{
#ifdef CORVNET_WHITE_BOX
    // No DllMain attaches the objects here: attach them as it would, so that the last
    // shut-down does not detach them and take the library's heap along.
    LibraryAttach(GetModuleHandleA(nullptr));
#endif
    RawStartup();
    if (!dwOptions)
        return InetInitializeExA(lpszModule, nullptr, nullptr);
    INITDATAA data = {};
    data.dwSize = sizeof(data);
    data.dwOptions = dwOptions;
    return InetInitializeExA(lpszModule, nullptr, &data);
}

// Shuts the library down as often as it was started, by the test or by code it ran, which
// releases every handle. A shut-down more than the starts does nothing.
inline void StopLibrary()
{
#ifdef CORVNET_WHITE_BOX
    while (g_library.initCount > 0)
        InetUninitialize();
#else
    for (int i = 0; i < 8; i++)
        InetUninitialize();
#endif
}

// A test with the library started before it and shut down after it. A derived fixture
// chooses another provider module or start-up options in its constructor.
struct LibraryTest : ::testing::Test {
    const char *providerModule = nullptr;
    DWORD initOptions = 0;

    void SetUp() override
    {
        ASSERT_TRUE(StartLibrary(providerModule, initOptions)) << std::hex << InetGetLastError();
    }
    void TearDown() override { StopLibrary(); }
};
