/*
 * wsatrace.cpp - WSATRACE.DLL, the project's trace module. The library loads it by name and
 * hands it every traced sockets call (the TX_ entry points: the provider's result, then the
 * call's own arguments) and its own text lines and data blocks (WSATraceWrite). It appends
 * one readable line per call to the trace file:
 *
 *   hh:mm:ss.mmm pid tid call(arguments decoded) = result [error number name]
 *
 * with hex dumps of the data sent and received when TRACE_HEXDUMP is set. Every entry point
 * is WINAPI. It keeps the caller's last sockets error as the provider left it.
 */
#include <winsock2.h>
#include <windows.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <tuple>
#include <type_traits>
#include "provider/provider_calls.h"
#include "wsatrace/trace_names.h"

namespace {

// Turns finished calls into text and appends it to one shared file. A TX_ entry passes its result
// and arguments to TraceCall, which saves the last error, builds a Line on the stack through
// Describe and Result, and ends it through Append. Describe falls back to Args and the Arg
// overloads for calls without a decoder of their own. The file handle and name are guarded by
// g_lock, while the flags and the use count are read atomically without it. Call lines are written
// only after WSAEnableTrace has opened a file; WSASetupTrace belongs before that, so that errors
// go through the provider's functions.
constexpr DWORD FLAG_HEXDUMP = 4;

// Guards g_file and g_fileName, and is held for changes of g_usage, so that the open file and the
// count stay in step.
CRITICAL_SECTION g_lock;
HANDLE g_file = INVALID_HANDLE_VALUE;
CHAR g_fileName[MAX_PATH] = "WSATRACE.LOG";
volatile LONG g_flags;
// Enables not yet undone by a disable; tracing is on while this is above zero.
volatile LONG g_usage;
// Both pointers are null until WSASetupTrace fills them; ErrorKeeper uses the system's
// GetLastError and SetLastError until then.
int(WINAPI *g_getLastError)();
void(WINAPI *g_setLastError)(int);

BOOL Enabled()
{
    // Exchanging 0 for 0 changes nothing and so serves as an atomic read.
    return InterlockedCompareExchange(&g_usage, 0, 0) > 0;
}

/* Keeps the provider's last error across the module's own work. */
class ErrorKeeper {
  public:
    // Has to be built before any work that can disturb the last error, such as the file calls.
    ErrorKeeper() : error(g_getLastError ? g_getLastError() : static_cast<int>(GetLastError())) {}
    // Runs at the end of the scope, after the return value is worked out, so restoring the error
    // is the last thing the holding function does.
    ~ErrorKeeper()
    {
        if (g_setLastError)
            g_setLastError(error);
        else
            SetLastError(static_cast<DWORD>(error));
    }
    int value() const { return error; }

  private:
    int error;
};

/* A line being built, cut at its size. */
struct Line {
    CHAR text[1536];
    int length = 0;
    // Appends at length, so a line grows by repeated calls. Text stays null-terminated because
    // vsnprintf gets just the room that is left.
    void Add(const char *format, ...)
    {
        if (length >= static_cast<int>(sizeof(text)) - 1)
            return;
        va_list args;
        va_start(args, format);
        // Returns the length the whole text would have had, not what fitted: at length 1500 a
        // 100-character piece gives 1600, which is pulled back to 1535, the index of the
        // terminating null. A negative result leaves the length as it was.
        int n = vsnprintf(text + length, sizeof(text) - length, format, args);
        va_end(args);
        length = n < 0 ? length : length + n;
        if (length > static_cast<int>(sizeof(text)) - 1)
            length = sizeof(text) - 1;
    }
};

// The caller holds g_lock. The new file is opened before the old one is closed, so a failed open
// leaves the current file and name in use.
BOOL OpenTraceFile(LPCSTR name)
{
    // Append access puts each write at the end of the file, OPEN_ALWAYS keeps what an earlier run
    // wrote, and the sharing mode lets others read or write the file meanwhile.
    HANDLE file = CreateFileA(name, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return FALSE;
    if (g_file != INVALID_HANDLE_VALUE)
        CloseHandle(g_file);
    g_file = file;
    lstrcpynA(g_fileName, name, MAX_PATH);
    return TRUE;
}

/* Appends text whole under the lock, so that lines of several threads never mix. */
void Append(const char *text, int length)
{
    EnterCriticalSection(&g_lock);
    // Tested under the lock, since another thread may have disabled tracing and closed the file
    // after this one passed Enabled.
    if (g_file != INVALID_HANDLE_VALUE) {
        // WriteFile needs this variable when no OVERLAPPED is given; the count is not used.
        DWORD written;
        WriteFile(g_file, text, static_cast<DWORD>(length), &written, nullptr);
    }
    LeaveCriticalSection(&g_lock);
}

void StartLine(Line *line)
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    line->Add("%02u:%02u:%02u.%03u %lu %lu ", now.wHour, now.wMinute, now.wSecond,
              now.wMilliseconds, GetCurrentProcessId(), GetCurrentThreadId());
}

void EndLine(Line *line)
{
    line->Add("\r\n");
    Append(line->text, line->length);
}

/* Offset, 16 bytes in hex, their printable characters; one write for the whole dump. */
void HexDump(const void *data, int count)
{
    // The flag is tested here too, so TraceCall can ask for a dump without looking at the flags.
    if (!data || count <= 0 || !(InterlockedCompareExchange(&g_flags, 0, 0) & FLAG_HEXDUMP))
        return;
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    for (int at = 0; at < count; at += 16) {
        Line line;
        line.Add("    %08x ", at);
        // A short last row is padded with three blanks per missing byte to keep the character
        // column aligned. 20 bytes give rows at 00000000 and 00000010, the second with 4 bytes and
        // 36 blanks.
        for (int i = 0; i < 16; i++)
            if (at + i < count)
                line.Add(" %02x", bytes[at + i]);
            else
                line.Add("   ");
        line.Add("  ");
        for (int i = 0; i < 16 && at + i < count; i++)
            line.Add("%c", bytes[at + i] >= 0x20 && bytes[at + i] < 0x7f ? bytes[at + i] : '.');
        EndLine(&line);
    }
}

/* The argument decoders, chosen by type; the calls with their own meaning are below. */
void Arg(Line *line, int value)
{
    line->Add("%d", value);
}
void Arg(Line *line, long value)
{
    line->Add("%ld", value);
}
void Arg(Line *line, SOCKET value)
{
    if (value == INVALID_SOCKET)
        line->Add("socket INVALID_SOCKET");
    else
        line->Add("socket %u", static_cast<unsigned>(value));
}
void Arg(Line *line, unsigned short value)
{
    line->Add("%u", value);
}
void Arg(Line *line, unsigned long value)
{
    line->Add("%lu", value);
}
// The precision bounds both the output and the reading, so a long string leaves room for the other
// arguments.
void Arg(Line *line, const char *value)
{
    if (value)
        line->Add("\"%.256s\"", value);
    else
        line->Add("NULL");
}
// The port's two bytes are joined high byte first, as they lie in network order: 0x1F 0x90 gives
// 31 * 256 + 144 = 8080. For other families just the family number is read.
void Arg(Line *line, const sockaddr *value)
{
    const sockaddr_in *in = reinterpret_cast<const sockaddr_in *>(value);
    if (!value)
        line->Add("NULL");
    else if (in->sin_family == AF_INET)
        line->Add("%u.%u.%u.%u:%u", in->sin_addr.S_un.S_un_b.s_b1, in->sin_addr.S_un.S_un_b.s_b2,
                  in->sin_addr.S_un.S_un_b.s_b3, in->sin_addr.S_un.S_un_b.s_b4,
                  (static_cast<unsigned>(reinterpret_cast<const unsigned char *>(&in->sin_port)[0])
                   << 8) |
                      reinterpret_cast<const unsigned char *>(&in->sin_port)[1]);
    else
        line->Add("family %d", value->sa_family);
}
// Needed because the Arg template matches a non-const pointer exactly and would otherwise win,
// printing the address of the structure instead of its content.
void Arg(Line *line, sockaddr *value)
{
    Arg(line, static_cast<const sockaddr *>(value));
}
// Lengths passed by pointer are read after the call, so this shows the value the provider left.
void Arg(Line *line, int *value)
{
    if (value)
        line->Add("&%d", *value);
    else
        line->Add("NULL");
}
// For select this is the count after the call, that is, the sockets reported ready when it
// succeeded.
void Arg(Line *line, fd_set *value)
{
    if (value)
        line->Add("%u in set", value->fd_count);
    else
        line->Add("no set");
}
// Microseconds are cut to milliseconds: 2 s and 250999 us print as 2.250s.
void Arg(Line *line, const timeval *value)
{
    if (value)
        line->Add("%ld.%03lds", value->tv_sec, value->tv_usec / 1000);
    else
        line->Add("no timeout");
}
void Arg(Line *line, in_addr value)
{
    line->Add("%u.%u.%u.%u", value.S_un.S_un_b.s_b1, value.S_un.S_un_b.s_b2, value.S_un.S_un_b.s_b3,
              value.S_un.S_un_b.s_b4);
}
// Catches the types that no overload above takes exactly. A char * lands here rather than in the
// const char * overload, so an output buffer is printed as an address and never read as a string.
template <typename T> void Arg(Line *line, T value)
{
    if constexpr (std::is_pointer_v<T>)
        line->Add("%p", reinterpret_cast<const void *>(value));
    else if constexpr (std::is_integral_v<T>)
        line->Add("%ld", static_cast<long>(value));
    else
        line->Add("?");
}

// Chosen for calls without arguments. The template below ends its own recursion at the last
// argument, which also keeps a comma from trailing.
void Args(Line *) {}
template <typename T, typename... A> void Args(Line *line, T first, A... rest)
{
    Arg(line, first);
    if constexpr (sizeof...(rest) > 0) {
        line->Add(", ");
        Args(line, rest...);
    }
}

/* Whether a result is a failure, for which the provider's error is written. */
template <typename R> bool Failed(R result)
{
    if constexpr (std::is_pointer_v<R>)
        return result == nullptr;
    else if constexpr (std::is_same_v<R, SOCKET>)
        return result == INVALID_SOCKET;
    else
        return static_cast<long>(result) == SOCKET_ERROR;
}

// Closes the parenthesis that TraceCall opened after the name. The error is passed in as saved on
// entry, because asking again here could return one set by the tracing itself.
template <typename R> void Result(Line *line, R result, int error, bool canFail = true)
{
    line->Add(") = ");
    if constexpr (std::is_pointer_v<R>)
        line->Add(result ? "%p" : "NULL", reinterpret_cast<const void *>(result));
    else if constexpr (std::is_same_v<R, SOCKET>)
        Arg(line, result);
    else
        line->Add("%ld", static_cast<long>(result));
    if (canFail && Failed(result)) {
        const char *name = ErrorName(error);
        line->Add(" error %d %s", error, name ? name : "");
    }
}

/* One tag per call of the provider table, so that a call with its own decoder overloads the
 * generic one. */
#define X(entry, ...)                                                                              \
    struct Call_##entry {                                                                          \
        static constexpr const char *name = #entry;                                                \
    };
PROVIDER_CALLS(X)
#undef X

template <typename Tag, typename R, typename... A> void Describe(Tag, Line *line, R, A... args)
{
    Args(line, args...);
}

void Flags(Line *line, int flags)
{
    line->Add("%s", FlagNames(MESSAGE_FLAG_NAMES, flags).text);
}

// Gives the size in place of the buffer's address; the bytes themselves come from HexDump.
void DescribeData(Line *line, SOCKET s, int len, int flags)
{
    Arg(line, s);
    line->Add(", %d bytes, ", len);
    Flags(line, flags);
}
void Describe(Call_send, Line *line, int, SOCKET s, const char *, int len, int flags)
{
    DescribeData(line, s, len, flags);
}
void Describe(Call_recv, Line *line, int, SOCKET s, char *, int len, int flags)
{
    DescribeData(line, s, len, flags);
}
void Describe(Call_sendto, Line *line, int, SOCKET s, const char *, int len, int flags,
              const sockaddr *to, int)
{
    DescribeData(line, s, len, flags);
    line->Add(", to ");
    Arg(line, to);
}
void Describe(Call_recvfrom, Line *line, int result, SOCKET s, char *, int len, int flags,
              sockaddr *from, int *)
{
    DescribeData(line, s, len, flags);
    // A failed call has filled in no sender, so the address would be meaningless.
    if (result >= 0) {
        line->Add(", from ");
        Arg(line, from);
    }
}
// The address is four raw bytes, not text. Without the casts a signed char of 192 would be passed
// as -64 and print as a huge number.
void Describe(Call_gethostbyaddr, Line *line, hostent *, const char *addr, int len, int type)
{
    if (addr && len == 4 && type == AF_INET)
        line->Add("%u.%u.%u.%u", static_cast<unsigned char>(addr[0]),
                  static_cast<unsigned char>(addr[1]), static_cast<unsigned char>(addr[2]),
                  static_cast<unsigned char>(addr[3]));
    else
        line->Add("%p, %d, %d", reinterpret_cast<const void *>(addr), len, type);
}
// The caller passes the port in network order: port 80 arrives as 0x5000 on a little-endian
// machine and is shown as 80.
void Describe(Call_getservbyport, Line *line, servent *, int port, const char *proto)
{
    line->Add("port %u, ", ntohs(static_cast<u_short>(port)));
    Arg(line, proto);
}
void Describe(Call_socket, Line *line, SOCKET, int af, int type, int protocol)
{
    line->Add("%s, %s, %s", NameOf(FAMILY_NAMES, af).text, NameOf(TYPE_NAMES, type).text,
              NameOf(PROTOCOL_NAMES, protocol).text);
}
void Describe(Call_shutdown, Line *line, int, SOCKET s, int how)
{
    Arg(line, s);
    line->Add(", %s", NameOf(SHUTDOWN_NAMES, how).text);
}
// Option numbers mean different things at different levels, so the level picks the table: 1 is
// TCP_NODELAY for TCP but SO_DEBUG for the socket level.
void DescribeOption(Line *line, SOCKET s, int level, int optname, int optlen)
{
    Arg(line, s);
    line->Add(", %s, %s, %d bytes", NameOf(LEVEL_NAMES, level).text,
              NameOf(level == IPPROTO_TCP ? TCP_OPTION_NAMES : SOCKET_OPTION_NAMES, optname).text,
              optlen);
}
void Describe(Call_setsockopt, Line *line, int, SOCKET s, int level, int optname, const char *,
              int optlen)
{
    DescribeOption(line, s, level, optname, optlen);
}
void Describe(Call_getsockopt, Line *line, int, SOCKET s, int level, int optname, char *,
              int *optlen)
{
    // The length is the one left after the call, or 0 when no pointer was given.
    DescribeOption(line, s, level, optname, optlen ? *optlen : 0);
}
void Describe(Call_WSAAsyncSelect, Line *line, int, SOCKET s, HWND window, u_int message,
              long events)
{
    Arg(line, s);
    line->Add(", window %p, message 0x%x, %s", reinterpret_cast<void *>(window), message,
              FlagNames(EVENT_FLAG_NAMES, events).text);
}
// The first argument is left out because Winsock ignores it.
void Describe(Call_select, Line *line, int, int, fd_set *readfds, fd_set *writefds,
              fd_set *exceptfds, const timeval *timeout)
{
    line->Add("read ");
    Arg(line, readfds);
    line->Add(", write ");
    Arg(line, writefds);
    line->Add(", except ");
    Arg(line, exceptfds);
    line->Add(", ");
    Arg(line, timeout);
}

// Runs after the provider's call and returns its result unchanged, so a TX_ entry can stand in the
// caller's return path. With tracing off it costs one atomic read.
template <typename Tag, typename R, typename... A> R TraceCall(R result, A... args)
{
    if (!Enabled())
        return result;
    // Declared first, so it is destroyed last and also covers the dump.
    ErrorKeeper keeper;
    Line line;
    StartLine(&line);
    line.Add("%s(", Tag::name);
    Describe(Tag{}, &line, result, args...);
    /* Byte-order and blocking queries have no failing value. */
    constexpr bool canFail = !std::is_same_v<R, u_short> && !std::is_same_v<R, u_long> &&
                             !std::is_same_v<Tag, Call_WSAIsBlocking>;
    Result(&line, result, keeper.value(), canFail);
    EndLine(&line);
    if constexpr (std::is_same_v<Tag, Call_send> || std::is_same_v<Tag, Call_recv> ||
                  std::is_same_v<Tag, Call_sendto> || std::is_same_v<Tag, Call_recvfrom>) {
        // Dumps the bytes really moved, not the buffer's size: a recv with len 1024 that returns 5
        // dumps 5. Index 1 is the buffer, which follows the socket in all four calls.
        if (result > 0)
            HexDump(std::get<1>(std::tuple<A...>(args...)), result);
    }
    return result;
}

} // namespace

/* The one void entry (WSASetLastError) is never traced; an int stands in for its result. */
template <typename R> using Result_t = std::conditional_t<std::is_void_v<R>, int, R>;

// clang-format off
#define X(entry, primitive, kind, result, params, args, missing, flags)                            \
    extern "C" __declspec(dllexport) Result_t<result> WINAPI                                       \
    TX_##entry(Result_t<result> r CALL_AFTER(params, args))                                        \
    {                                                                                              \
        return TraceCall<Call_##entry>(r CALL_AFTER(args, args));                                  \
    }
// Built from the same table as the Call_ tags, so each exported entry has its tag.
PROVIDER_CALLS(X)
#undef X
// clang-format on

struct TraceSetup {
    int(WINAPI *getLastError)();
    void(WINAPI *setLastError)(int);
};

// Copies the two pointers, so the record need not outlive the call. They are stored without the
// lock, hence before tracing starts.
extern "C" __declspec(dllexport) INT WINAPI WSASetupTrace(const TraceSetup *setup)
{
    if (!setup)
        return 0;
    g_getLastError = setup->getLastError;
    g_setLastError = setup->setLastError;
    return 1;
}

// Enables nest: each success adds one to the count and needs its own WSADisableTrace. The latest
// flags replace the earlier ones, and a null or empty name means the current file name. On failure
// the flags and count stay as they were.
extern "C" __declspec(dllexport) INT WINAPI WSAEnableTrace(LPCSTR lpszTraceFile, DWORD dwTraceFlags)
{
    ErrorKeeper keeper;
    EnterCriticalSection(&g_lock);
    BOOL opened = OpenTraceFile(lpszTraceFile && *lpszTraceFile ? lpszTraceFile : g_fileName);
    if (opened) {
        InterlockedExchange(&g_flags, static_cast<LONG>(dwTraceFlags));
        InterlockedIncrement(&g_usage);
    }
    LeaveCriticalSection(&g_lock);
    return opened;
}

extern "C" __declspec(dllexport) INT WINAPI WSADisableTrace()
{
    ErrorKeeper keeper;
    EnterCriticalSection(&g_lock);
    BOOL wasOn = g_usage > 0;
    // The file is closed by the disable that brings the count to zero. A disable without an enable
    // returns FALSE and cannot push the count below zero.
    if (wasOn && InterlockedDecrement(&g_usage) == 0 && g_file != INVALID_HANDLE_VALUE) {
        CloseHandle(g_file);
        g_file = INVALID_HANDLE_VALUE;
    }
    LeaveCriticalSection(&g_lock);
    return wasOn;
}

extern "C" __declspec(dllexport) INT WINAPI WSAGetTraceUsage()
{
    return InterlockedCompareExchange(&g_usage, 0, 0);
}

extern "C" __declspec(dllexport) BOOL WINAPI WSASetTraceFile(LPCSTR lpszTraceFile)
{
    if (!lpszTraceFile || !*lpszTraceFile)
        return FALSE;
    ErrorKeeper keeper;
    // Taken before Enabled is asked, so that no enable or disable can slip in between the test and
    // the change of file.
    EnterCriticalSection(&g_lock);
    /* While tracing the new file is opened at once; otherwise at the next enable. */
    BOOL done = Enabled() ? OpenTraceFile(lpszTraceFile)
                          : (lstrcpynA(g_fileName, lpszTraceFile, MAX_PATH), TRUE);
    LeaveCriticalSection(&g_lock);
    return done;
}

// Returns the full length whatever the buffer holds, so a null buffer asks for the size, less the
// terminating null. For WSATRACE.LOG that is 12; a buffer of 5 receives WSAT.
extern "C" __declspec(dllexport) INT WINAPI WSAGetTraceFile(LPSTR lpszTraceFile, INT cchTraceFile)
{
    EnterCriticalSection(&g_lock);
    INT length = lstrlenA(g_fileName);
    if (lpszTraceFile && cchTraceFile > 0)
        lstrcpynA(lpszTraceFile, g_fileName, cchTraceFile);
    LeaveCriticalSection(&g_lock);
    return length;
}

// Returns the flags that were in force before.
extern "C" __declspec(dllexport) DWORD WINAPI WSASetTraceFlags(DWORD dwTraceFlags)
{
    return static_cast<DWORD>(InterlockedExchange(&g_flags, static_cast<LONG>(dwTraceFlags)));
}

extern "C" __declspec(dllexport) DWORD WINAPI WSAGetTraceFlags()
{
    return static_cast<DWORD>(InterlockedCompareExchange(&g_flags, 0, 0));
}

// Writes either a dump or a line of text, as bit 4 of dwFlags says. Returns 0 when nothing is to
// be written.
extern "C" __declspec(dllexport) INT WINAPI
    WSATraceWrite(DWORD dwFlags, LPCVOID lpBuffer, DWORD cbBuffer)
{
    if (!Enabled() || !lpBuffer)
        return 0;
    ErrorKeeper keeper;
    if (dwFlags & FLAG_HEXDUMP) {
        // HexDump makes the same test, but returns nothing; it is made here so that the caller
        // gets 0.
        if (!(WSAGetTraceFlags() & FLAG_HEXDUMP))
            return 0;
        HexDump(lpBuffer, static_cast<int>(cbBuffer));
        return 1;
    }
    Line line;
    StartLine(&line);
    // Bit 1 outranks bit 2, so 3 is an ERROR.
    const char *level = (dwFlags & 1) ? "ERROR" : (dwFlags & 2) ? "WARNING" : "INFO";
    // A count of 0 means null-terminated text. Otherwise the buffer needs no terminator, because
    // the precision below stops the reading at length.
    int length = cbBuffer ? static_cast<int>(cbBuffer) : lstrlenA(static_cast<LPCSTR>(lpBuffer));
    line.Add("%s %.*s", level, length, static_cast<LPCSTR>(lpBuffer));
    EndLine(&line);
    return 1;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    // The loader runs this before the exports can be called, so they find the lock ready.
    if (reason == DLL_PROCESS_ATTACH)
        InitializeCriticalSection(&g_lock);
    return TRUE;
}
