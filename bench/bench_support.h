// bench_support.h - what the benchmark programs share: their frame and the printing of a
// figure.
//
//     program [--quick]    the timing pass, then the counting pass in a child process
//     program --count      the counting pass alone (what the child runs)
//
// The timing pass runs with the library started on the default provider; the counting pass
// needs a process of its own because a process binds one sockets provider for life, and
// there the library loads the counting test provider instead.
#pragma once
#include "test_provider.h"
#include <corvnet.h>
#include "test_support.h"
#include <stdio.h>
#include <string.h>
#include <string>

// The sockets provider's select as a raw path calls it: WS2_32's, or in the counting pass
// the test provider's entry.
typedef int(WINAPI *SelectFn)(int, fd_set *, fd_set *, fd_set *, PTIMEVAL);

// Waits with select until s can be read (or written), at most seconds: what a raw path does
// where the library waits with a handle's timeout. Whether it can.
inline bool SelectReady(SelectFn select, SOCKET s, bool forWrite, long seconds)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv = {seconds, 0};
    return select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr, &tv) == 1;
}

// Prints the best values of the three methods (a library, b raw, c bare) and the ratios a/b
// and a/c.
template <int N>
void PrintFigure(const char *name, const char *unit, const double (&best)[N],
                 const char *const (&methodNames)[N], int decimals)
{
    printf("%-26s", name);
    for (int m = 0; m < N; m++)
        printf("  %s %*.*f %s", methodNames[m], 9 + (decimals > 0), decimals, best[m], unit);
    printf("\n%-26s", "");
    for (int m = 1; m < N; m++)
        printf("  a/%c %.3f", 'a' + m, best[0] / best[m]);
    printf("\n");
}

// Adds " entry calls-per-op" to detail for each listed entry (the list ends with nullptr)
// that the counting provider saw called; returns the sum of their calls.
inline long CountCalls(TestProvider &provider, const char *const *entries, std::string *detail,
                       double ops, int decimals)
{
    long total = 0;
    for (; *entries; entries++) {
        long c = provider.CallCount(*entries);
        total += c;
        if (c) {
            char part[64];
            snprintf(part, sizeof(part), " %s %.*f", *entries, decimals, c / ops);
            *detail += part;
        }
    }
    return total;
}

// Starts the library on the counting test provider, in the counting pass's process; false
// (after saying so) when the provider is not there.
inline bool StartCountingLibrary(TestProvider &provider)
{
    if (provider.LoadModule() && InetInitializeExA(TEST_PROVIDER_MODULE, nullptr, nullptr))
        return true;
    printf("\nprovider calls: corvsock11.dll (the counting test provider) is not available\n");
    return false;
}

inline int BenchMain(int argc, char **argv, int (*timingPass)(bool quick), int (*countingPass)(),
                     DWORD countingMs)
{
    if (argc > 1 && strcmp(argv[1], "--count") == 0)
        return countingPass();
    bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
    RawStartup();
    if (!InetInitializeA(nullptr, nullptr))
        return 1;
    int rc = timingPass(quick);
    InetUninitialize();
    fflush(stdout);
    RunThisProgramWith("--count", countingMs);
    return rc;
}
