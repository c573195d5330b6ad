/*
 * Supplies the plumbing that test programs share: loopback sockets, helper processes, test windows
 * and a way to switch the security provider. A Python peer is started by opening a listener,
 * passing its port on the command line and accepting the connection the peer makes back; that
 * socket then controls the peer's life. The windows belong to the thread that creates them, and
 * what they record or run depends on that thread dispatching messages. Waits for sockets, threads
 * and processes have time limits, so a silent partner makes a test fail instead of hang.
 */
#include "test_support.h"
#include <corvnet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vector>

/* The environment's value of name, or the one built in when it is not set. */
static const char *Setting(const char *name, const char *built)
{
    // A variable that is set but empty counts as not set.
    const char *value = getenv(name);
    return value && *value ? value : built;
}

std::string SourcePath(const char *relative)
{
    return std::string(Setting("CORVNET_SOURCE_DIR", CORVNET_BUILT_SOURCE_DIR)) + "/" + relative;
}
std::string BinaryPath(const char *relative)
{
    return std::string(Setting("CORVNET_BINARY_DIR", CORVNET_BUILT_BINARY_DIR)) + "/" + relative;
}

std::string PythonPath()
{
    return Setting("CORVNET_PYTHON", CORVNET_BUILT_PYTHON);
}

void RawStartup()
{
    // Winsock is started once and stays up until the process ends; the functions here that create
    // sockets call this first.
    static bool started = false;
    if (!started) {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        started = true;
    }
}

sockaddr_in LoopbackAddress(unsigned short port)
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
    // Port 0 lets the system pick a free port, which getsockname reads back after the bind.
    sockaddr_in a = LoopbackAddress(0);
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
    // The port was just bound and is released again, so a connect to it is refused as long as no
    // other program takes it in the meantime.
    SOCKET s = RawListen(&port);
    closesocket(s);
    return port;
}

SOCKET RawConnect(unsigned short port)
{
    RawStartup();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = LoopbackAddress(port);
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
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. Zero
    // makes select a mere poll.
    timeval tv = {static_cast<long>(ms / 1000), static_cast<long>(ms % 1000) * 1000};
    if (select(0, &set, nullptr, nullptr, &tv) != 1)
        return INVALID_SOCKET;
    return accept(listener, nullptr, nullptr);
}

// Returns the number of bytes received, which is less than len after a timeout, a close or an
// error; the result does not tell these apart. With ms at 0 nothing is read.
int RawRecvAll(SOCKET s, char *buf, int len, DWORD ms)
{
    int got = 0;
    DWORD start = GetTickCount();
    while (got < len && GetTickCount() - start < ms) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        // Waits in slices of 50 ms so that the loop condition can check the overall limit between
        // them.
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

// The port of the address that query (getsockname or getpeername) gives for s; 0 on failure.
static unsigned short PortBy(int(WSAAPI *query)(SOCKET, sockaddr *, int *), SOCKET s)
{
    sockaddr_in a = {};
    int len = sizeof(a);
    // getpeername fails on a socket that is not connected, which gives the 0 that PeerPortOf()
    // reports.
    if (query(s, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

unsigned short LocalPortOf(SOCKET s)
{
    return PortBy(getsockname, s);
}
unsigned short PeerPortOf(SOCKET s)
{
    return PortBy(getpeername, s);
}

SOCKET RawUdp(unsigned short *lpPort)
{
    RawStartup();
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in a = LoopbackAddress(0);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    int len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    *lpPort = ntohs(a.sin_port);
    return s;
}

int RawSendTo(SOCKET s, unsigned short port, const char *data, int len)
{
    sockaddr_in a = LoopbackAddress(port);
    return sendto(s, data, len, 0, reinterpret_cast<sockaddr *>(&a), sizeof(a));
}

// An empty result can also mean an empty datagram, or one longer than the 512-byte buffer, for
// which Winsock reports an error. The sender's port is left untouched when the wait times out.
std::string RawRecvFrom(SOCKET s, DWORD ms, unsigned short *lpFromPort)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv = {static_cast<long>(ms / 1000), static_cast<long>(ms % 1000) * 1000};
    if (select(0, &set, nullptr, nullptr, &tv) != 1)
        return "";
    char buf[512];
    sockaddr_in from = {};
    int len = sizeof(from);
    int n = recvfrom(s, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &len);
    if (lpFromPort)
        *lpFromPort = ntohs(from.sin_port);
    return n > 0 ? std::string(buf, n) : std::string();
}

bool StartUnixProgram(const std::string &commandLine)
{
    // CreateProcessA takes a writable, zero-terminated buffer, hence the copy.
    std::vector<char> command(commandLine.begin(), commandLine.end());
    command.push_back(0);
    STARTUPINFOA si = {sizeof(si)};
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi))
        return false;
    // Closing the handles does not end the process; it merely gives up this side's references to
    // it.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}

// The socket is returned even if no complete line came within the limit, so the caller has to
// check the text in firstLine. A line end that was read stays in it.
SOCKET StartPythonPeer(const char *script, const char *extraArgs, std::string *firstLine)
{
    unsigned short controlPort = 0;
    SOCKET listener = RawListen(&controlPort);
    char command[2048];
    snprintf(command, sizeof(command), "\"%s\" \"%s\" %u %s", PythonPath().c_str(),
             SourcePath(script).c_str(), controlPort, extraArgs);
    if (!StartUnixProgram(command)) {
        closesocket(listener);
        return INVALID_SOCKET;
    }
    SOCKET control = RawAccept(listener, 15000);
    closesocket(listener);
    if (control == INVALID_SOCKET)
        return INVALID_SOCKET;
    // Zero-filled and filled to at most 511 characters, so the text stays terminated for strchr
    // and for the copy into firstLine.
    char line[512] = {};
    int got = 0;
    DWORD start = GetTickCount();
    while (got < static_cast<int>(sizeof(line)) - 1 && !strchr(line, '\n') &&
           GetTickCount() - start < 15000) {
        // One byte per call, so that nothing the peer sends after its first line is consumed here.
        int n = RawRecvAll(control, line + got, 1, 1000);
        if (n <= 0)
            continue;
        got += n;
    }
    *firstLine = line;
    return control;
}

bool LinuxPeers::Start(const char *extraArgs)
{
    std::string line;
    control = StartPythonPeer("tests/peers/peers.py", extraArgs, &line);
    if (control == INVALID_SOCKET)
        return false;
    // Maps each name in the peer's first line to the member that takes its port. The equals sign
    // is part of the name, which keeps "udp=" from matching inside "udp2=".
    struct {
        const char *name;
        unsigned short *port;
    } fields[] = {{"echo=", &echo},       {"silent=", &silent}, {"closer=", &closer},
                  {"trickle=", &trickle}, {"sink=", &sink},     {"burst=", &burst},
                  {"source=", &source},   {"udp=", &udp},       {"udp2=", &udp2}};
    for (auto &f : fields) {
        // The order of the words does not matter. From "echo=4001 silent=4002" atoi reads 4001 for
        // echo, stopping at the space. A missing name fails the start but leaves control open
        // until Stop() or the destructor.
        const char *at = strstr(line.c_str(), f.name);
        if (!at)
            return false;
        *f.port = static_cast<unsigned short>(atoi(at + strlen(f.name)));
    }
    return true;
}

void LinuxPeers::Stop()
{
    // Resetting the socket makes a second call harmless, such as the destructor's after an
    // explicit Stop().
    if (control != INVALID_SOCKET) {
        closesocket(control);
        control = INVALID_SOCKET;
    }
}

void RunThisProgramWith(const char *args, DWORD ms)
{
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    RunProgramWith(self, args, ms);
}

bool RunProgramWith(const std::string &program, const char *args, DWORD ms)
{
    // The quotes keep a program path with spaces in one piece; args follow as they are.
    std::string command = "\"" + program + "\" " + args;
    STARTUPINFOA si = {sizeof(si)};
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi))
        return false;
    // When ms runs out the child goes on running. The result says that it was started, not that it
    // finished or succeeded.
    WaitForSingleObject(pi.hProcess, ms);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return true;
}

LARGE_INTEGER Now()
{
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t;
}

// Gives the whole file or nothing: a short read clears the buffer. An empty file therefore looks
// the same as an unreadable one.
std::vector<BYTE> ReadWholeFile(const std::string &path)
{
    std::vector<BYTE> bytes;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return bytes;
    DWORD size = GetFileSize(h, nullptr), got = 0;
    bytes.resize(size);
    if (size == INVALID_FILE_SIZE || !ReadFile(h, bytes.data(), size, &got, nullptr) || got != size)
        bytes.clear();
    CloseHandle(h);
    return bytes;
}

double ElapsedMs(LARGE_INTEGER start)
{
    LARGE_INTEGER f, t;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t);
    // Ticks over ticks per second, times 1000: 25000 ticks at 10000000 per second are 2.5 ms.
    return 1000.0 * static_cast<double>(t.QuadPart - start.QuadPart) /
           static_cast<double>(f.QuadPart);
}

// Since a repeated registration fails, a second call with the same class name keeps the procedure
// of the first, whatever proc it passes. The window has no size and is not made visible.
HWND CreateTestWindow(const char *className, WNDPROC proc)
{
    WNDCLASSA wc = {};
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = className;
    RegisterClassA(&wc); // fails harmlessly once the class exists
    return CreateWindowExA(0, className, "", 0, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance,
                           nullptr);
}

// Creation and destruction both happen here because Windows lets a window be destroyed only by the
// thread that created it. The thread dispatches no messages while it waits, so a message sent to
// this window from another thread would block until the wait ends.
DWORD WINAPI ForeignWindow::Run(LPVOID p)
{
    auto *self = static_cast<ForeignWindow *>(p);
    self->hwnd =
        CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    // Signalled after hwnd is stored, and also when the creation failed, so the constructor wakes
    // either way and hwnd may still be nullptr.
    SetEvent(self->ready);
    WaitForSingleObject(self->done, 20000);
    DestroyWindow(self->hwnd);
    return 0;
}

ForeignWindow::ForeignWindow()
{
    // The two events exist by now, because member initializers run before the constructor's body;
    // the thread uses both.
    thread = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    WaitForSingleObject(ready, 10000);
}

ForeignWindow::~ForeignWindow()
{
    // The thread must be told to finish and be waited for before the handles go, since it still
    // uses the object and its events.
    SetEvent(done);
    WaitForSingleObject(thread, 10000);
    CloseHandle(thread);
    CloseHandle(ready);
    CloseHandle(done);
}

// The posted work travels in the message itself: the function in wParam, its context in
// lParam.
static const UINT kActionMessage = WM_APP + 23;

static LRESULT CALLBACK ActionWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg != kActionMessage)
        return DefWindowProcA(hWnd, uMsg, wParam, lParam);
    // Runs on the thread that owns the window, inside whichever loop dispatches the message.
    reinterpret_cast<void (*)(void *)>(wParam)(reinterpret_cast<void *>(lParam));
    return 0;
}

ActionWindow::ActionWindow()
{
    hWnd = CreateTestWindow("CorvnetTestActionWindow", ActionWindowProc);
}

ActionWindow::~ActionWindow()
{
    if (hWnd)
        DestroyWindow(hWnd);
}

// Returns as soon as the message is queued, so context must stay valid until it is dispatched. A
// window destroyed earlier takes the pending work with it.
bool ActionWindow::Post(void (*run)(void *), void *context)
{
    return PostMessageA(hWnd, kActionMessage, reinterpret_cast<WPARAM>(run),
                        reinterpret_cast<LPARAM>(context)) != FALSE;
}

static LRESULT CALLBACK EventRecorderProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    // The pointer is stored after CreateWindowExA returns, so messages during creation find
    // nullptr here and are not recorded.
    auto *self = reinterpret_cast<EventRecorder *>(GetWindowLongPtrA(hWnd, GWLP_USERDATA));
    if (self && uMsg >= WM_USER)
        self->messages.push_back({uMsg, wParam, lParam});
    return DefWindowProcA(hWnd, uMsg, wParam, lParam);
}

EventRecorder::EventRecorder(UINT uEventMessage) : eventMessage(uEventMessage)
{
    Create();
}

EventRecorder::~EventRecorder()
{
    // A window the test destroyed may have given its handle to another one since.
    if (hWnd && IsWindow(hWnd) &&
        GetWindowLongPtrA(hWnd, GWLP_USERDATA) == reinterpret_cast<LONG_PTR>(this))
        DestroyWindow(hWnd);
}

bool EventRecorder::Create()
{
    hWnd = CreateTestWindow("CorvnetTestEventRecorder", EventRecorderProc);
    // The window keeps the address of this object, which therefore must not move; the deleted copy
    // operations ensure that.
    if (hWnd)
        SetWindowLongPtrA(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    return hWnd != nullptr;
}

std::vector<UINT> EventRecorder::Events(SOCKET s) const
{
    std::vector<UINT> events;
    for (const Message &m : messages)
        if (m.msg == eventMessage && m.socket() == s)
            events.push_back(m.event());
    return events;
}

size_t EventRecorder::Count(SOCKET s, UINT event) const
{
    size_t n = 0;
    // Each comparison chain yields 0 or 1, so the sum is the number of matches.
    for (const Message &m : messages)
        n += m.msg == eventMessage && m.socket() == s && m.event() == event;
    return n;
}

const EventRecorder::Message *EventRecorder::Find(SOCKET s, UINT event) const
{
    for (const Message &m : messages)
        if (m.msg == eventMessage && m.socket() == s && m.event() == event)
            return &m;
    return nullptr;
}

size_t EventRecorder::CountMessages(UINT msg) const
{
    size_t n = 0;
    for (const Message &m : messages)
        n += m.msg == msg;
    return n;
}

// Takes the message number as an argument instead of using eventMessage, so it can look for
// notifications that do not go through the application's event message.
bool EventRecorder::Saw(UINT msg, SOCKET s, WORD low) const
{
    for (const Message &m : messages)
        if (m.msg == msg && m.socket() == s && LOWORD(m.lParam) == low)
            return true;
    return false;
}

// Counts from the start of the recording: if two such events are already there, waiting for one
// more takes n = 3.
bool EventRecorder::PumpUntilCount(SOCKET s, UINT event, size_t n, DWORD ms)
{
    return PumpUntil([&] { return Count(s, event) >= n; }, ms);
}

SIZE_T CommittedPrivateBytes()
{
    SIZE_T total = 0;
    MEMORY_BASIC_INFORMATION region;
    // Walks the address space from 0, stepping from the end of one region to the next, until
    // VirtualQuery refuses an address beyond the range it can describe.
    for (const BYTE *at = nullptr; VirtualQuery(at, &region, sizeof(region)) == sizeof(region);
         at = static_cast<const BYTE *>(region.BaseAddress) + region.RegionSize) {
        // Reserved but uncommitted memory, mapped files and loaded images are left out.
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE)
            total += region.RegionSize;
        // Stops if the end of the region wraps past the top of the address space, which would
        // otherwise restart the walk.
        if (static_cast<const BYTE *>(region.BaseAddress) + region.RegionSize < at)
            break;
    }
    return total;
}

// Its constant false lets a failing caller store the reason and return in one statement; why may
// be nullptr.
static bool Why(std::string *why, const std::string &text)
{
    if (why)
        *why = text;
    return false;
}

bool ChooseCorvtlsForThisProcess(bool ownClient, std::string *why)
{
    char path[MAX_PATH] = {};
    GetModuleFileNameA(GetModuleHandleA("corvnet.dll"), path, MAX_PATH);
    char *slash = strrchr(path, '\\');
    if (!slash)
        return Why(why, "corvnet.dll is not loaded");
    // Replaces the file name and keeps the directory: C:\t\corvnet.dll becomes C:\t\corvtls.dll,
    // which is no longer.
    lstrcpyA(slash + 1, "corvtls.dll");
    char own[64];
    // The process ID in the key name keeps test programs that run at the same time apart.
    snprintf(own, sizeof(own), "Software\\corvnet-tests\\provider-%lu", GetCurrentProcessId());
    HKEY root = nullptr, settings = nullptr;
    // The settings path is repeated below the private key because that key stands in for the root
    // of HKEY_CURRENT_USER during the connect.
    std::string settingsPath = std::string(own) + "\\" + INET_SETTINGS_KEY;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, own, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &root,
                        nullptr) != ERROR_SUCCESS ||
        RegCreateKeyExA(HKEY_CURRENT_USER, settingsPath.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                        nullptr, &settings, nullptr) != ERROR_SUCCESS)
        return Why(why, "no private settings key");
    RegSetValueExA(settings, "SecurityProvider", 0, REG_SZ, reinterpret_cast<const BYTE *>(path),
                   lstrlenA(path) + 1);
    // The size 8 is the seven letters of the value and its terminating zero.
    if (ownClient)
        RegSetValueExA(settings, "SecurityClient", 0, REG_SZ,
                       reinterpret_cast<const BYTE *>("corvtls"), 8);
    RegCloseKey(settings);
    // Found in the loaded DLL: not every program of this library links it.
    HMODULE corvnet = GetModuleHandleA("corvnet.dll");
    auto connect = reinterpret_cast<decltype(&InetConnectExA)>(
        reinterpret_cast<void *>(GetProcAddress(corvnet, "InetConnectExA")));
    auto disconnect = reinterpret_cast<decltype(&InetDisconnect)>(
        reinterpret_cast<void *>(GetProcAddress(corvnet, "InetDisconnect")));
    if (!connect || !disconnect)
        return Why(why, "corvnet.dll has no InetConnectExA");
    // The override holds for the whole process, so other threads should not use HKEY_CURRENT_USER
    // until it is lifted below.
    LONG overridden = RegOverridePredefKey(HKEY_CURRENT_USER, root);
    SOCKET h = overridden == ERROR_SUCCESS
                   ? connect("127.0.0.1", ClosedTcpPort(), INET_PROTOCOL_TCP, 5, INET_OPTION_SECURE,
                             INET_ADDRESS_ANY, 0, nullptr)
                   : INVALID_SOCKET;
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegCloseKey(root);
    // Has to follow the restore: own is a path in the real HKEY_CURRENT_USER and would be looked
    // up inside the private key before it.
    RegDeleteTreeA(HKEY_CURRENT_USER, own);
    if (h != INVALID_SOCKET)
        disconnect(h);
    if (overridden != ERROR_SUCCESS)
        return Why(why, "RegOverridePredefKey: " + std::to_string(overridden));
    // The connect's own result is no measure, as its port is closed; what counts is that the DLL
    // is now in the process.
    if (!GetModuleHandleA("corvtls.dll"))
        return Why(why, "corvtls.dll was not loaded");
    return true;
}

// The line "port=4001 ready mode=a=b" gives port as 4001 and mode as a=b: a word splits at its
// first equals sign, and one without any is skipped. If a key occurs twice, the later value wins.
std::map<std::string, std::string> PeerLineValues(const std::string &line)
{
    std::map<std::string, std::string> values;
    size_t at = 0;
    while (at < line.size()) {
        size_t end = line.find_first_of(" \t\r\n", at);
        if (end == std::string::npos)
            end = line.size();
        std::string word = line.substr(at, end - at);
        size_t eq = word.find('=');
        if (eq != std::string::npos)
            values[word.substr(0, eq)] = word.substr(eq + 1);
        // Steps over one separator; a run of them yields empty words, which hold no equals sign
        // and add nothing.
        at = end + 1;
    }
    return values;
}
