#include "test_support.h"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static std::string EnvPath(const char *name, const char *relative)
{
    const char *base = getenv(name);
    std::string path = base ? base : ".";
    return path + "/" + relative;
}

std::string SourcePath(const char *relative) { return EnvPath("CORVNET_SOURCE_DIR", relative); }
std::string BinaryPath(const char *relative) { return EnvPath("CORVNET_BINARY_DIR", relative); }

void RawStartup()
{
    static bool started = false;
    if (!started) {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        started = true;
    }
}

static sockaddr_in Loopback(unsigned short port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

SOCKET RawListen(unsigned short *lpPort)
{
    RawStartup();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = Loopback(0);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    listen(s, 16);
    int len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    if (lpPort)
        *lpPort = ntohs(a.sin_port);
    return s;
}

unsigned short ClosedTcpPort()
{
    unsigned short port = 0;
    SOCKET s = RawListen(&port);
    closesocket(s);
    return port;
}

SOCKET RawConnect(unsigned short port)
{
    RawStartup();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = Loopback(port);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

SOCKET RawAccept(SOCKET listener, DWORD ms)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(listener, &set);
    timeval tv = {static_cast<long>(ms / 1000), static_cast<long>(ms % 1000) * 1000};
    if (select(0, &set, nullptr, nullptr, &tv) != 1)
        return INVALID_SOCKET;
    return accept(listener, nullptr, nullptr);
}

int RawRecvAll(SOCKET s, char *buf, int len, DWORD ms)
{
    int got = 0;
    DWORD start = GetTickCount();
    while (got < len && GetTickCount() - start < ms) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        timeval tv = {0, 50000};
        if (select(0, &set, nullptr, nullptr, &tv) != 1)
            continue;
        int n = recv(s, buf + got, len - got, 0);
        if (n <= 0)
            break;
        got += n;
    }
    return got;
}

bool LinuxPeers::Start(const char *extraArgs)
{
    unsigned short controlPort = 0;
    SOCKET listener = RawListen(&controlPort);
    const char *python = getenv("CORVNET_PYTHON");
    char command[2048];
    snprintf(command, sizeof(command), "\"%s\" \"%s\" %u %s", python ? python : "/usr/bin/python3",
             SourcePath("tests/peers/peers.py").c_str(), controlPort, extraArgs);
    STARTUPINFOA si = {sizeof(si)};
    PROCESS_INFORMATION pi = {};
    // Wine runs a Unix program given this way as a Unix process of its own.
    if (!CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        closesocket(listener);
        return false;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    control = RawAccept(listener, 15000);
    closesocket(listener);
    if (control == INVALID_SOCKET)
        return false;
    char line[512] = {};
    int got = 0;
    DWORD start = GetTickCount();
    while (got < static_cast<int>(sizeof(line)) - 1 && !strchr(line, '\n') &&
           GetTickCount() - start < 15000) {
        int n = RawRecvAll(control, line + got, 1, 1000);
        if (n <= 0)
            continue;
        got += n;
    }
    struct {
        const char *name;
        unsigned short *port;
    } fields[] = {{"echo=", &echo},       {"silent=", &silent}, {"closer=", &closer},
                  {"trickle=", &trickle}, {"sink=", &sink},     {"burst=", &burst}, {"udp=", &udp},
                  {"udp2=", &udp2}};
    for (auto &f : fields) {
        const char *at = strstr(line, f.name);
        if (!at)
            return false;
        *f.port = static_cast<unsigned short>(atoi(at + strlen(f.name)));
    }
    return true;
}

void LinuxPeers::Stop()
{
    if (control != INVALID_SOCKET) {
        closesocket(control);
        control = INVALID_SOCKET;
    }
}

LARGE_INTEGER Now()
{
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t;
}

double ElapsedMs(LARGE_INTEGER start)
{
    LARGE_INTEGER f, t;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t);
    return 1000.0 * static_cast<double>(t.QuadPart - start.QuadPart) / static_cast<double>(f.QuadPart);
}
