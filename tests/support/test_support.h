// Shared helpers of the test programs: Linux-side peers on loopback, raw sockets for the
// other end of a connection, and bounded message pumping.
#pragma once
#include <winsock2.h>
#include <windows.h>
#include <string>

// The peers of tests/peers/peers.py, started by the test that needs them and stopped when
// it ends (the peer exits when its control connection closes).
struct LinuxPeers {
    unsigned short echo = 0, silent = 0, closer = 0, trickle = 0, sink = 0, burst = 0, udp = 0,
                   udp2 = 0;
    SOCKET control = INVALID_SOCKET;

    // Starts the peers; extraArgs are passed on (for example "--close-after 100").
    bool Start(const char *extraArgs = "");
    void Stop();
    ~LinuxPeers() { Stop(); }
};

// A Unix path below the source tree (CORVNET_SOURCE_DIR, set by CTest).
std::string SourcePath(const char *relative);
// A Unix path below the build tree (CORVNET_BINARY_DIR, set by CTest).
std::string BinaryPath(const char *relative);

// Test-side sockets through WS2_32 directly (not through the library under test).
void RawStartup();
unsigned short ClosedTcpPort();                    // a loopback port nobody listens on
SOCKET RawListen(unsigned short *lpPort);          // listening on 127.0.0.1, ephemeral port
SOCKET RawConnect(unsigned short port);            // blocking connect to 127.0.0.1:port
SOCKET RawAccept(SOCKET listener, DWORD ms);       // INVALID_SOCKET after ms
int RawRecvAll(SOCKET s, char *buf, int len, DWORD ms); // reads until len, close or ms

// Dispatches the thread's messages until done() is true or ms have passed; returns done().
template <class F> bool PumpUntil(F done, DWORD ms)
{
    DWORD start = GetTickCount();
    while (!done()) {
        if (GetTickCount() - start > ms)
            return done();
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        if (!done())
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
    return true;
}

// Milliseconds of a QueryPerformanceCounter interval.
double ElapsedMs(LARGE_INTEGER start);
LARGE_INTEGER Now();
