// The library started over the test sockets provider corvsock11.dll, which has the Windows
// Sockets 1.1 blocking model that Wine's own provider lacks (tests/fixtures/wsock11).
#pragma once
#include "test_provider.h"
#include "library_fixture.h"

// A test with the library started over the test provider and the provider's controls bound.
// The provider's counts, faults, wait callback and strict mode are cleared once the library
// has started and again after the test, before the library shuts down.
struct ProviderTest : LibraryTest {
    TestProvider provider;

    ProviderTest() { providerModule = TEST_PROVIDER_MODULE; }
    void SetUp() override
    {
        LibraryTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(provider.Load());
        provider.Reset();
    }
    void TearDown() override
    {
        if (provider.module)
            provider.Reset();
        LibraryTest::TearDown();
    }
};
