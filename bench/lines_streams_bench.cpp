// lines_streams_bench - what the library's line reader and stream readers cost against raw
// WS2_32 loops doing the same work, receiving from a Linux peer (the source peer of
// tests/peers/peers.py, which sends as fast as loopback takes it).
//
//     lines_streams_bench [--quick]
//
// Three figures, each interleaved in one process, best of three rounds:
//   lines    1 000 000 lines of 40 letters and CR LF: a = InetReadLineA on a blocking handle;
//            b = raw select with the handle's timeout, then recv of 4096 bytes, the lines
//            split at LF and CR dropped by hand (the same semantics); c = the same with bare
//            recv; d = b with recv of 65536 bytes
//   memory   256 MiB: a = InetReadStream into a global block it allocates
//            (INET_STREAM_HGLOBAL, the length given); b, c = recv of 4096 bytes into memory
//            allocated for the whole length, with and without select; d = b in 65536 bytes
//   file     256 MiB: a = InetStoreStream to a file; b, c = recv of 4096 bytes, each chunk
//            written with WriteFile, with and without select; d = b in 65536 bytes
// It prints lines/s and MiB/s, the ratios of a to each raw loop, and then (in a child process
// whose library uses the counting test provider corvsock11.dll) the provider calls per line
// and per MiB of a, b and d.
#include <winsock2.h>
#include <corvnet.h>
#include "test_support.h"
#include "test_provider.h"
#include "bench_support.h"
#include <stdio.h>
#include <string.h>
#include <string>

namespace {

const int kTimeoutSeconds = 60;
const int kLineWidth = 40;
const int kChunk = 4096;
const int kLargeChunk = 65536;

typedef int(WINAPI *RecvFn)(SOCKET, char *, int, int);

// The raw paths call through these, so the counting pass can aim them at the provider.
struct RawApi {
    SelectFn select = ::select;
    RecvFn recv = ::recv;
} g_raw;

enum Method { kLibrary, kRawSelect, kBare, kRawLarge };
const int kMethods = 4;
const char *const kMethodNames[kMethods] = {"a library", "b raw+select", "c bare",
                                            "d raw+select 64K"};

// The receive size of a raw loop.
int ChunkOf(Method m)
{
    return m == kRawLarge ? kLargeChunk : kChunk;
}

char g_chunk[kLargeChunk]; // the raw loops' receive buffer

enum Figure { kLines, kMemory, kFile };

int RawRecv(Method m, SOCKET s, char *buf, int len)
{
    if (m != kBare && !SelectReady(g_raw.select, s, false, kTimeoutSeconds))
        return -1;
    return g_raw.recv(s, buf, len, 0);
}

// Connects to the source peer and asks it for what request names; the handle or socket.
SOCKET Request(Method m, unsigned short source, const char *request)
{
    std::string line = std::string(request) + "\n";
    if (m == kLibrary) {
        SOCKET h = InetConnectA("127.0.0.1", source, INET_PROTOCOL_TCP, kTimeoutSeconds);
        if (h != INVALID_SOCKET && InetWrite(h, line.data(), static_cast<int>(line.size())) !=
                                       static_cast<int>(line.size())) {
            InetDisconnect(h);
            return INVALID_SOCKET;
        }
        return h;
    }
    SOCKET s = RawConnect(source);
    if (s != INVALID_SOCKET &&
        send(s, line.data(), static_cast<int>(line.size()), 0) != static_cast<int>(line.size())) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

void Close(Method m, SOCKET s)
{
    if (m == kLibrary)
        InetDisconnect(s);
    else
        closesocket(s);
}

// Reads lines until the peer closes; the number of lines of the expected width.
long ReadLines(Method m, SOCKET s)
{
    char line[256];
    long lines = 0;
    if (m == kLibrary) {
        for (;;) {
            int n = sizeof(line);
            if (!InetReadLineA(s, line, &n))
                return lines;
            lines += n == kLineWidth;
        }
    }
    char *buf = g_chunk;
    int length = 0;
    for (;;) {
        int got = RawRecv(m, s, buf, ChunkOf(m));
        if (got <= 0)
            return lines;
        for (int i = 0; i < got; i++) {
            char c = buf[i];
            if (c == '\n') {
                line[length] = 0;
                lines += length == kLineWidth;
                length = 0;
            } else if (c != '\r' && length < static_cast<int>(sizeof(line)) - 1) {
                line[length++] = c;
            }
        }
    }
}

// Whether the block holds the source's pattern (byte i is i % 256), checked at a few places.
bool PatternHolds(const unsigned char *data, DWORD length)
{
    for (DWORD i = 0; i < length; i += length / 7 + 1)
        if (data[i] != static_cast<unsigned char>(i))
            return false;
    return length == 0 || data[length - 1] == static_cast<unsigned char>(length - 1);
}

// Receives total bytes into memory; the number received in the expected pattern.
DWORD ReadToMemory(Method m, SOCKET s, DWORD total)
{
    if (m == kLibrary) {
        HGLOBAL block = nullptr;
        DWORD length = total;
        if (InetReadStream(s, &block, &length, INET_STREAM_HGLOBAL, nullptr, 0, 0) != 1) {
            if (block)
                GlobalFree(block);
            return 0;
        }
        void *data = GlobalLock(block);
        bool good = data && PatternHolds(static_cast<unsigned char *>(data), length);
        GlobalUnlock(block);
        GlobalFree(block);
        return good ? length : 0;
    }
    char *data =
        static_cast<char *>(VirtualAlloc(nullptr, total, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!data)
        return 0;
    DWORD length = 0;
    while (length < total) {
        int size = ChunkOf(m);
        int chunk =
            total - length < static_cast<DWORD>(size) ? static_cast<int>(total - length) : size;
        int got = RawRecv(m, s, data + length, chunk);
        if (got <= 0)
            break;
        length += got;
    }
    bool good = PatternHolds(reinterpret_cast<unsigned char *>(data), length);
    VirtualFree(data, 0, MEM_RELEASE);
    return good ? length : 0;
}

std::string StreamFileName()
{
    char dir[MAX_PATH];
    GetTempPathA(sizeof(dir), dir);
    char name[MAX_PATH + 64];
    snprintf(name, sizeof(name), "%scorvnet_bench_%lu.bin", dir, GetCurrentProcessId());
    return name;
}

// Receives total bytes into a file; the size of the file made.
DWORD ReadToFile(Method m, SOCKET s, DWORD total)
{
    std::string name = StreamFileName();
    DWORD stored = 0;
    if (m == kLibrary) {
        if (InetStoreStreamA(s, name.c_str(), total, &stored, 0, 0) != 1)
            stored = 0;
    } else {
        HANDLE file = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return 0;
        char *buf = g_chunk;
        int size = ChunkOf(m);
        while (stored < total) {
            int chunk =
                total - stored < static_cast<DWORD>(size) ? static_cast<int>(total - stored) : size;
            int got = RawRecv(m, s, buf, chunk);
            DWORD written = 0;
            if (got <= 0 || !WriteFile(file, buf, got, &written, nullptr) ||
                written != static_cast<DWORD>(got))
                break;
            stored += got;
        }
        CloseHandle(file);
    }
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (!GetFileAttributesExA(name.c_str(), GetFileExInfoStandard, &data) ||
        data.nFileSizeLow != stored)
        stored = 0;
    DeleteFileA(name.c_str());
    return stored;
}

// Asks the source peer for a figure's data; the handle or socket to read it from.
SOCKET Ask(Figure f, Method m, unsigned short source, long count)
{
    char request[64];
    if (f == kLines)
        snprintf(request, sizeof(request), "lines %ld %d", count, kLineWidth);
    else
        snprintf(request, sizeof(request), "bytes %ld", count);
    return Request(m, source, request);
}

// Reads a figure's data; the count of lines or bytes that arrived whole.
long Receive(Figure f, Method m, SOCKET s, long count)
{
    if (f == kLines)
        return ReadLines(m, s);
    DWORD total = static_cast<DWORD>(count);
    return static_cast<long>(f == kMemory ? ReadToMemory(m, s, total) : ReadToFile(m, s, total));
}

// One figure with one method; milliseconds, or -1 when the data did not all arrive.
double Run(Figure f, Method m, unsigned short source, long count)
{
    LARGE_INTEGER start = Now();
    SOCKET s = Ask(f, m, source, count);
    if (s == INVALID_SOCKET)
        return -1;
    long got = Receive(f, m, s, count);
    double ms = ElapsedMs(start);
    Close(m, s);
    return got == count ? ms : -1;
}

int TimingPass(bool quick)
{
    const long lines = quick ? 100000 : 1000000;
    const long bytes = quick ? (32l << 20) : (256l << 20);
    LinuxPeers peers;
    if (!peers.Start()) {
        fprintf(stderr, "lines_streams_bench: cannot start the Linux peers\n");
        return 1;
    }
    double linesPerSecond[kMethods] = {}, lineMiB[kMethods] = {}, memory[kMethods] = {},
           file[kMethods] = {};
    const double lineBytes = lines * (kLineWidth + 2.0) / 1048576;
    for (int round = 0; round < 3; round++) {
        for (int m = 0; m < kMethods; m++) {
            Method method = static_cast<Method>(m);
            double ms = Run(kLines, method, peers.source, lines);
            if (ms > 0 && lines / (ms / 1000) > linesPerSecond[m]) {
                linesPerSecond[m] = lines / (ms / 1000);
                lineMiB[m] = lineBytes / (ms / 1000);
            }
            ms = Run(kMemory, method, peers.source, bytes);
            if (ms > 0 && (bytes >> 20) / (ms / 1000) > memory[m])
                memory[m] = (bytes >> 20) / (ms / 1000);
            ms = Run(kFile, method, peers.source, bytes);
            if (ms > 0 && (bytes >> 20) / (ms / 1000) > file[m])
                file[m] = (bytes >> 20) / (ms / 1000);
        }
    }
    printf("lines_streams_bench: %ld lines of %d characters, %ld MiB per stream figure, best of "
           "3 interleaved rounds\n\n",
           lines, kLineWidth, bytes >> 20);
    PrintFigure("lines (lines/s)", "/s", linesPerSecond, kMethodNames, 1);
    PrintFigure("lines (MiB/s)", "MiB/s", lineMiB, kMethodNames, 1);
    PrintFigure("stream to memory (MiB/s)", "MiB/s", memory, kMethodNames, 1);
    PrintFigure("stream to a file (MiB/s)", "MiB/s", file, kMethodNames, 1);
    printf("(a: InetReadLineA, InetReadStream with INET_STREAM_HGLOBAL, InetStoreStreamA;\n"
           " goals: lines a/b >= 3 and a/d >= 0.9, streams a/b >= 5 and a/d >= 0.95)\n");
    return 0;
}

// Counts the provider calls of one figure and method, per unit.
void CountOne(TestProvider &provider, Figure f, Method m, unsigned short source, long count,
              double units, const char *what)
{
    const char *const entries[] = {"select",      "recv",          "send",           "connect",
                                   "ioctlsocket", "WSAIsBlocking", "WSAAsyncSelect", nullptr};
    // Count only the transfer: the connection and the request are made before the reset.
    SOCKET s = Ask(f, m, source, count);
    if (s == INVALID_SOCKET)
        return;
    provider.Reset();
    long got = Receive(f, m, s, count);
    // The total is over every entry; the detail names the ones that make it up.
    long total = provider.CallCount(nullptr);
    std::string detail;
    CountCalls(provider, entries, &detail, units, 3);
    printf("  %-17s %-22s %.3f calls:%s%s\n", kMethodNames[m], what, total / units, detail.c_str(),
           got == count ? "" : "  (incomplete)");
    Close(m, s);
}

// Runs in a child process whose library uses the counting test provider.
int CountingPass()
{
    TestProvider provider;
    if (!StartCountingLibrary(provider))
        return 0;
    g_raw.select = provider.Entry<SelectFn>("select");
    g_raw.recv = provider.Entry<RecvFn>("recv");
    LinuxPeers peers;
    if (!peers.Start())
        return 1;
    const long lines = 100000, bytes = 16l << 20;
    printf("\nprovider calls (counted by the test provider)\n");
    const Method counted[] = {kLibrary, kRawSelect, kRawLarge};
    for (Method m : counted)
        CountOne(provider, kLines, m, peers.source, lines, lines, "per line:");
    for (Method m : counted)
        CountOne(provider, kMemory, m, peers.source, bytes, bytes >> 20, "per MiB to memory:");
    for (Method m : counted)
        CountOne(provider, kFile, m, peers.source, bytes, bytes >> 20, "per MiB to a file:");
    InetUninitialize();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    return BenchMain(argc, argv, TimingPass, CountingPass, 300000);
}
