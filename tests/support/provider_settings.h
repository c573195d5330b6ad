// Choosing the security provider, and its client half, for one test process.
#pragma once
#include "library_fixture.h"
#include "test_support.h"
#include <string>

// ChooseCorvtlsForThisProcess (test_support.h) as a test's assertion.
inline ::testing::AssertionResult LoadCorvtlsForThisProcess(bool ownClient = false)
{
    std::string why;
    if (!ChooseCorvtlsForThisProcess(ownClient, &why))
        return ::testing::AssertionFailure() << why;
    return ::testing::AssertionSuccess();
}
