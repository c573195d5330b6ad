/*
 * wsatrace.cpp - WSATRACE.DLL, the project's trace module. The library loads it by name and
 * hands it every traced sockets call (the TX_ entry points: the provider's result, then the
 * call's own arguments) and its own text lines and data blocks (WSATraceWrite). It appends
 * one readable line per call to the trace file:
 *
 *   hh:mm:ss.mmm pid tid call(arguments decoded) = result [error number name]
 *
 * with hex dumps of the data sent and received when TRACE_HEXDUMP is set. Each opening of
 * the file writes a header line that names these columns. A call's line and its dump are
 * one unit, written whole under the module's lock, so that the log reads call by call
 * whatever the number of threads. A run of identical WSAIsBlocking polls of one thread (a
 * blocking hook asks on every turn of its wait) is folded into one line with its count.
 * Every entry point is WINAPI. It keeps the caller's last sockets error as the provider
 * left it.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <tuple>
#include <type_traits>
#include "provider/endpoint_text.h"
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

/* Writes straight to the file; the caller holds the lock. */
void WriteOut(const char *text, int length)
{
    if (g_file != INVALID_HANDLE_VALUE && length > 0) {
        DWORD written;
        WriteFile(g_file, text, static_cast<DWORD>(length), &written, nullptr);
    }
}

void StartLine(Line *line)
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    line->Add("%02u:%02u:%02u.%03u %lu %lu ", now.wHour, now.wMinute, now.wSecond,
              now.wMilliseconds, GetCurrentProcessId(), GetCurrentThreadId());
}

/* The run of identical WSAIsBlocking polls of one thread not yet written: its first line
 * (without the line end), how many polls it stands for and when the last came. Any other
 * line written ends the run, so the log keeps its order. Guarded by g_lock. */
struct PollRun {
    DWORD thread;
    long result;
    int count;
    SYSTEMTIME last;
    Line line;
} g_pollRun;

/* Writes the pending run of polls, if any; the caller holds the lock. */
void EndPollRun()
{
    if (g_pollRun.count == 0)
        return;
    Line &line = g_pollRun.line;
    if (g_pollRun.count > 1)
        line.Add(" (%d times in a row, the last at %02u:%02u:%02u.%03u)", g_pollRun.count,
                 g_pollRun.last.wHour, g_pollRun.last.wMinute, g_pollRun.last.wSecond,
                 g_pollRun.last.wMilliseconds);
    line.Add("\r\n");
    WriteOut(line.text, line.length);
    g_pollRun.count = 0;
}

BOOL OpenTraceFile(LPCSTR name)
{
    HANDLE file = CreateFileA(name, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return FALSE;
    EndPollRun();
    if (g_file != INVALID_HANDLE_VALUE)
        CloseHandle(g_file);
    g_file = file;
    lstrcpynA(g_fileName, name, MAX_PATH);
    SYSTEMTIME now;
    GetLocalTime(&now);
    Line header;
    header.Add("# WSATRACE log opened %04u-%02u-%02u %02u:%02u:%02u by process %lu. Columns: "
               "time, process id, thread id, call(arguments) = result [error number name]; "
               "hex dump rows follow their call\r\n",
               now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond,
               GetCurrentProcessId());
    WriteOut(header.text, header.length);
    return TRUE;
}

/* One unit of the log (a call's line and its dump, a text line, a data block): the lock is
 * held from its start to its end so that no other thread's line lands inside it, and its
 * text goes out in large writes. */
class LogUnit {
  public:
    LogUnit()
    {
        EnterCriticalSection(&g_lock);
        EndPollRun();
    }
    ~LogUnit()
    {
        WriteOut(buffer, used);
        LeaveCriticalSection(&g_lock);
    }
    LogUnit(const LogUnit &) = delete;
    LogUnit &operator=(const LogUnit &) = delete;
    void Add(const Line &line)
    {
        if (used + line.length + 2 > static_cast<int>(sizeof(buffer))) {
            WriteOut(buffer, used);
            used = 0;
        }
        CopyMemory(buffer + used, line.text, static_cast<SIZE_T>(line.length));
        used += line.length;
        buffer[used++] = '\r';
        buffer[used++] = '\n';
    }

  private:
    char buffer[8192];
    int used = 0;
};

/* Offset, 16 bytes in hex, their printable characters, a row each, into the unit. */
void HexDump(LogUnit *unit, const void *data, int count)
{
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    for (int at = 0; at < count; at += 16) {
        Line line;
        line.Add("    %08x ", at);
        for (int i = 0; i < 16; i++)
            if (at + i < count)
                line.Add(" %02x", bytes[at + i]);
            else
                line.Add("   ");
        line.Add("  ");
        for (int i = 0; i < 16 && at + i < count; i++)
            line.Add("%c", bytes[at + i] >= 0x20 && bytes[at + i] < 0x7f ? bytes[at + i] : '.');
        unit->Add(line);
    }
}

BOOL DumpsWanted()
{
    return (InterlockedCompareExchange(&g_flags, 0, 0) & FLAG_HEXDUMP) != 0;
}

/* A WSAIsBlocking poll: joins the thread's run of identical ones, or ends the run and
 * starts another with this line. */
void AddPoll(const Line &line, long result)
{
    EnterCriticalSection(&g_lock);
    DWORD thread = GetCurrentThreadId();
    if (g_pollRun.count > 0 && g_pollRun.thread == thread && g_pollRun.result == result) {
        g_pollRun.count++;
        GetLocalTime(&g_pollRun.last);
    } else {
        EndPollRun();
        g_pollRun.thread = thread;
        g_pollRun.result = result;
        g_pollRun.count = 1;
        g_pollRun.line = line;
    }
    LeaveCriticalSection(&g_lock);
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
void Arg(Line *line, const char *value)
{
    if (value)
        line->Add("\"%.256s\"", value);
    else
        line->Add("NULL");
}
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
    else if (value->sa_family == AF_INET6) {
        const sockaddr_in6 *in6 = reinterpret_cast<const sockaddr_in6 *>(value);
        EndpointAddress address = {};
        address.family = ENDPOINT_FAMILY_IPV6;
        memcpy(address.bytes, &in6->sin6_addr, 16);
        address.scope = in6->sin6_scope_id;
        char text[80];
        if (FormatEndpointText(&address, ntohs(in6->sin6_port), 1, text, sizeof(text)))
            line->Add("%s", text);
        else
            line->Add("family %d", value->sa_family);
    } else
        line->Add("family %d", value->sa_family);
}
void Arg(Line *line, sockaddr *value)
{
    Arg(line, static_cast<const sockaddr *>(value));
}
void Arg(Line *line, int *value)
{
    if (value)
        line->Add("&%d", *value);
    else
        line->Add("NULL");
}
void Arg(Line *line, fd_set *value)
{
    if (value)
        line->Add("%u in set", value->fd_count);
    else
        line->Add("no set");
}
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
    if (result >= 0) {
        line->Add(", from ");
        Arg(line, from);
    }
}
void Describe(Call_gethostbyaddr, Line *line, hostent *, const char *addr, int len, int type)
{
    if (addr && len == 4 && type == AF_INET)
        line->Add("%u.%u.%u.%u", static_cast<unsigned char>(addr[0]),
                  static_cast<unsigned char>(addr[1]), static_cast<unsigned char>(addr[2]),
                  static_cast<unsigned char>(addr[3]));
    else
        line->Add("%p, %d, %d", reinterpret_cast<const void *>(addr), len, type);
}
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
/* The option, its value (given, or as returned when the call succeeded; an out value is
 * written "&value" as other out arguments are) and its size. */
void DescribeOption(Line *line, SOCKET s, int level, int optname, const char *value, int optlen,
                    bool out, bool known)
{
    Arg(line, s);
    line->Add(", %s, %s, ", NameOf(LEVEL_NAMES, level).text,
              NameOf(level == IPPROTO_TCP ? TCP_OPTION_NAMES : SOCKET_OPTION_NAMES, optname).text);
    if (known)
        line->Add("%s%s, ", out ? "&" : "", OptionValueText(level, optname, value, optlen).text);
    line->Add("%d bytes", optlen);
}
void Describe(Call_setsockopt, Line *line, int, SOCKET s, int level, int optname, const char *value,
              int optlen)
{
    DescribeOption(line, s, level, optname, value, optlen, false, value != nullptr);
}
void Describe(Call_getsockopt, Line *line, int result, SOCKET s, int level, int optname,
              char *value, int *optlen)
{
    int length = optlen ? *optlen : 0;
    DescribeOption(line, s, level, optname, value, length, true, result == 0 && value);
}
void Describe(Call_WSAAsyncSelect, Line *line, int, SOCKET s, HWND window, u_int message,
              long events)
{
    Arg(line, s);
    line->Add(", window %p, message 0x%x, %s", reinterpret_cast<void *>(window), message,
              FlagNames(EVENT_FLAG_NAMES, events).text);
}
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

template <typename Tag, typename R, typename... A> R TraceCall(R result, A... args)
{
    if (!Enabled())
        return result;
    ErrorKeeper keeper;
    Line line;
    StartLine(&line);
    line.Add("%s(", Tag::name);
    Describe(Tag{}, &line, result, args...);
    /* Byte-order and blocking queries have no failing value. */
    constexpr bool canFail = !std::is_same_v<R, u_short> && !std::is_same_v<R, u_long> &&
                             !std::is_same_v<Tag, Call_WSAIsBlocking>;
    Result(&line, result, keeper.value(), canFail);
    if constexpr (std::is_same_v<Tag, Call_WSAIsBlocking>) {
        AddPoll(line, static_cast<long>(result));
    } else {
        LogUnit unit;
        unit.Add(line);
        if constexpr (std::is_same_v<Tag, Call_send> || std::is_same_v<Tag, Call_recv> ||
                      std::is_same_v<Tag, Call_sendto> || std::is_same_v<Tag, Call_recvfrom>) {
            const auto *data = std::get<1>(std::tuple<A...>(args...));
            if (result > 0 && data && DumpsWanted())
                HexDump(&unit, data, result);
        }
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
    if (wasOn && InterlockedDecrement(&g_usage) == 0 && g_file != INVALID_HANDLE_VALUE) {
        EndPollRun();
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

extern "C" __declspec(dllexport) INT WINAPI
    WSATraceWrite(DWORD dwFlags, LPCVOID lpBuffer, DWORD cbBuffer)
{
    if (!Enabled() || !lpBuffer)
        return 0;
    ErrorKeeper keeper;
    Line line;
    StartLine(&line);
    if (dwFlags & FLAG_HEXDUMP) {
        if (!DumpsWanted())
            return 0;
        /* A block of the library's own (the secure channel's plaintext) gets a line that
         * says whose it is, so that it reads as a unit like a call's dump. */
        line.Add("dump of %lu bytes", cbBuffer);
        LogUnit unit;
        unit.Add(line);
        HexDump(&unit, lpBuffer, static_cast<int>(cbBuffer));
        return 1;
    }
    const char *level = (dwFlags & 1) ? "ERROR" : (dwFlags & 2) ? "WARNING" : "INFO";
    int length = cbBuffer ? static_cast<int>(cbBuffer) : lstrlenA(static_cast<LPCSTR>(lpBuffer));
    line.Add("%s %.*s", level, length, static_cast<LPCSTR>(lpBuffer));
    LogUnit unit;
    unit.Add(line);
    return 1;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        InitializeCriticalSection(&g_lock);
    } else if (reason == DLL_PROCESS_DETACH) {
        /* A run of polls still pending at exit belongs in the log; a lock left held by a
         * thread the exit ended is not waited for. */
        if (TryEnterCriticalSection(&g_lock)) {
            EndPollRun();
            LeaveCriticalSection(&g_lock);
        }
    }
    return TRUE;
}
