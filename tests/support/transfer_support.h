// Helpers of the line and stream tests: raw peers that send or receive on a schedule from a
// thread of their own, a window that logs the library's event messages, byte patterns and
// scratch files. Header-only, because some helpers call the library.
#pragma once
#include "listener_connection.h"
#include <stdio.h>
#include <string>
#include <vector>

// n bytes that do not repeat within 251 bytes, so that a lost or reordered piece shows.
inline std::string Pattern(size_t n, unsigned seed = 0)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i % 251) * 7 + i / 251 + seed);
    return s;
}

// Sends all of data on a raw socket (bounded in calls).
inline bool RawSendAll(SOCKET s, const std::string &data)
{
    size_t sent = 0;
    for (int calls = 0; sent < data.size() && calls < 10000; calls++) {
        int n = send(s, data.data() + sent, static_cast<int>(data.size() - sent), 0);
        if (n <= 0)
            return false;
        sent += n;
    }
    return sent == data.size();
}

// Reads through the library until n bytes have come, the peer closes or a read fails.
inline std::string ReadCount(SOCKET h, size_t n)
{
    std::string got;
    char buf[512];
    for (int calls = 0; got.size() < n && calls < 1000; calls++) {
        INT want = static_cast<INT>(n - got.size() < sizeof(buf) ? n - got.size() : sizeof(buf));
        INT r = InetRead(h, buf, want);
        if (r <= 0)
            break;
        got.append(buf, r);
    }
    return got;
}

// Each byte followed by a zero byte: the bytes widened to 16 bits, low byte first.
inline std::string Widened(const std::string &bytes)
{
    std::string wide;
    for (char c : bytes) {
        wide += c;
        wide += '\0';
    }
    return wide;
}

// Opens the pair with the handle's waits limited to timeout seconds.
inline bool OpenPair(RawPair &pair, UINT timeout = 5)
{
    return pair.Open() && InetSetTimeout(pair.handle, timeout) == 0;
}

// A handle connected and released again: one the library does not know (INVALID_SOCKET
// when it could not be made).
inline SOCKET ReleasedHandle()
{
    RawPair gone;
    if (!gone.Open() || InetDisconnect(gone.handle) != 0)
        return INVALID_SOCKET;
    return gone.handle;
}

// Sends pieces on a raw socket from a thread of its own, each after its delay, and then
// shuts the sending side down when asked (the peer's graceful close). With go set, the
// schedule begins when that event is signalled (after at most 10 s). The thread is waited
// for when the object goes.
struct ScheduledSender {
    struct Piece {
        DWORD delayMs;
        std::string bytes;
    };
    SOCKET s = INVALID_SOCKET;
    std::vector<Piece> pieces;
    bool closeAtEnd = false;
    HANDLE go = nullptr;
    HANDLE thread = nullptr;

    void Start() { thread = CreateThread(nullptr, 0, Run, this, 0, nullptr); }
    void Wait()
    {
        if (thread) {
            WaitForSingleObject(thread, 60000);
            CloseHandle(thread);
            thread = nullptr;
        }
    }
    ~ScheduledSender() { Wait(); }
    static DWORD WINAPI Run(LPVOID p)
    {
        ScheduledSender *self = static_cast<ScheduledSender *>(p);
        if (self->go)
            WaitForSingleObject(self->go, 10000);
        for (const Piece &piece : self->pieces) {
            Sleep(piece.delayMs);
            if (!RawSendAll(self->s, piece.bytes))
                return 1;
        }
        if (self->closeAtEnd)
            shutdown(self->s, SD_SEND);
        return 0;
    }
};

// Receives up to want bytes on a raw socket from a thread of its own, after a delay, until
// they have come, the peer closes or limitMs have passed.
struct DelayedReceiver {
    SOCKET s = INVALID_SOCKET;
    DWORD delayMs = 0;
    size_t want = 0;
    DWORD limitMs = 30000;
    std::string received;
    HANDLE thread = nullptr;

    void Start() { thread = CreateThread(nullptr, 0, Run, this, 0, nullptr); }
    // What came; waits for the thread first.
    const std::string &Wait()
    {
        if (thread) {
            WaitForSingleObject(thread, limitMs + delayMs + 10000);
            CloseHandle(thread);
            thread = nullptr;
        }
        return received;
    }
    ~DelayedReceiver() { Wait(); }
    static DWORD WINAPI Run(LPVOID p)
    {
        DelayedReceiver *self = static_cast<DelayedReceiver *>(p);
        Sleep(self->delayMs);
        self->received.resize(self->want);
        int n =
            RawRecvAll(self->s, &self->received[0], static_cast<int>(self->want), self->limitMs);
        self->received.resize(n > 0 ? n : 0);
        return 0;
    }
};

// What a raw socket receives within ms (at most 64 KiB): for checking that nothing came.
inline std::string RawReceived(SOCKET s, DWORD ms)
{
    std::string got(65536, '\0');
    int n = RawRecvAll(s, &got[0], static_cast<int>(got.size()), ms);
    got.resize(n > 0 ? n : 0);
    return got;
}

// A window of the test thread that logs the library's event messages sent or posted to it
// with kMessage. One log at a time.
struct EventLog {
    struct Entry {
        SOCKET socket;
        UINT id;
        WORD error;
    };
    static const UINT kMessage = WM_USER + 21;
    static inline std::vector<Entry> entries;
    HWND window = CreateTestWindow("CorvnetEventLogWindow", Proc);

    EventLog() { entries.clear(); }
    ~EventLog()
    {
        if (window)
            DestroyWindow(window);
    }
    EventLog(const EventLog &) = delete;
    EventLog &operator=(const EventLog &) = delete;

    void Clear() { entries.clear(); }
    size_t Count(SOCKET s, UINT id) const
    {
        size_t n = 0;
        for (const Entry &e : entries)
            n += e.socket == s && e.id == id;
        return n;
    }
    // Dispatches messages until an event id of s has been logged, at most ms.
    bool WaitFor(SOCKET s, UINT id, DWORD ms) const
    {
        return PumpUntil([&] { return Count(s, id) > 0; }, ms);
    }
    static LRESULT CALLBACK Proc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
    {
        if (uMsg == kMessage)
            entries.push_back({static_cast<SOCKET>(wParam), LOWORD(lParam), HIWORD(lParam)});
        return DefWindowProcA(hWnd, uMsg, wParam, lParam);
    }
};

// A file in the temporary directory, named after the test and the process, removed with
// the object.
struct ScratchFile {
    std::string path;

    explicit ScratchFile(const char *tag)
    {
        char dir[MAX_PATH] = {};
        GetTempPathA(sizeof(dir), dir);
        char name[MAX_PATH];
        snprintf(name, sizeof(name), "%scorvnet-%s-%lu.tmp", dir, tag, GetCurrentProcessId());
        path = name;
        DeleteFileA(path.c_str());
    }
    ~ScratchFile() { DeleteFileA(path.c_str()); }
    ScratchFile(const ScratchFile &) = delete;
    ScratchFile &operator=(const ScratchFile &) = delete;

    bool Write(const std::string &content) const
    {
        HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f == INVALID_HANDLE_VALUE)
            return false;
        DWORD written = 0;
        BOOL ok =
            WriteFile(f, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
        CloseHandle(f);
        return ok && written == content.size();
    }
    // The content, or "<none>" when the file cannot be opened.
    std::string Read() const
    {
        HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f == INVALID_HANDLE_VALUE)
            return "<none>";
        std::string content(GetFileSize(f, nullptr), '\0');
        DWORD read = 0;
        if (!content.empty())
            ReadFile(f, &content[0], static_cast<DWORD>(content.size()), &read, nullptr);
        CloseHandle(f);
        content.resize(read);
        return content;
    }
    std::wstring WidePath() const
    {
        wchar_t wide[MAX_PATH] = {};
        MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide, MAX_PATH);
        return wide;
    }
};
