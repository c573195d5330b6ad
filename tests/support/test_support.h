// Shared helpers of the test programs: Linux-side peers on loopback, raw sockets for the
// other end of a connection, bounded message pumping, test windows and other threads.
#pragma once
#include <winsock2.h>
#include <windows.h>
#include <map>
#include <string>
#include <vector>

// The peers of tests/peers/peers.py, started by the test that needs them and stopped when
// it ends (the peer exits when its control connection closes).
struct LinuxPeers {
    unsigned short echo = 0, silent = 0, closer = 0, trickle = 0, sink = 0, burst = 0, source = 0,
                   udp = 0, udp2 = 0;
    SOCKET control = INVALID_SOCKET;

    // Starts the peers; extraArgs are passed on (for example "--close-after 100").
    bool Start(const char *extraArgs = "");
    void Stop();
    ~LinuxPeers() { Stop(); }
};

// Starts a Python peer (script, a path below the source tree) with the port of a control
// connection and extraArgs, accepts that connection and reads the first line the peer writes
// there (within 15 s). The control socket, or INVALID_SOCKET; the peer exits when it closes.
SOCKET StartPythonPeer(const char *script, const char *extraArgs, std::string *firstLine);
// The "key=value key=value" words of a peer's first line, by key.
std::map<std::string, std::string> PeerLineValues(const std::string &line);

// A Unix path below the source tree (CORVNET_SOURCE_DIR, set by CTest).
std::string SourcePath(const char *relative);
// A Unix path below the build tree (CORVNET_BINARY_DIR, or the build tree it was built in).
std::string BinaryPath(const char *relative);
// The python3 the Linux-side helpers run with.
std::string PythonPath();

// Starts a Unix program from its command line: Wine runs it as a Unix process of its own,
// which cannot be waited on. False when it could not be started.
bool StartUnixProgram(const std::string &commandLine);

// Test-side sockets through WS2_32 directly (not through the library under test).
void RawStartup();
unsigned short ClosedTcpPort();
// Makes the library of this process load corvtls.dll (beside corvnet.dll) as its security
// provider, and with ownClient corvtls's own client half as well, without changing the user's
// settings that every other process reads: the library reads the "SecurityProvider" value
// under HKEY_CURRENT_USER when it loads its provider, and corvtls its "SecurityClient" value
// then, so for that load (a secure connect to a closed port makes it) the process's
// HKEY_CURRENT_USER is pointed at a private key holding the values, and put back at once.
// false, with the reason in *why, when it did not take.
bool ChooseCorvtlsForThisProcess(bool ownClient,
                                 std::string *why);     // a loopback port nobody listens on
SOCKET RawListen(unsigned short *lpPort);               // listening on 127.0.0.1, ephemeral port
SOCKET RawConnect(unsigned short port);                 // blocking connect to 127.0.0.1:port
SOCKET RawAccept(SOCKET listener, DWORD ms);            // INVALID_SOCKET after ms
int RawRecvAll(SOCKET s, char *buf, int len, DWORD ms); // reads until len, close or ms
sockaddr_in LoopbackAddress(unsigned short port);       // 127.0.0.1:port
unsigned short LocalPortOf(SOCKET s);                   // the bound port, 0 when unknown
unsigned short PeerPortOf(SOCKET s);                    // the connected peer's port, 0 when none
SOCKET RawUdp(unsigned short *lpPort);                  // UDP, bound on 127.0.0.1
int RawSendTo(SOCKET s, unsigned short port, const char *data, int len); // to 127.0.0.1:port
// One datagram from s within ms, with its sender's port; "" when none came.
std::string RawRecvFrom(SOCKET s, DWORD ms, unsigned short *lpFromPort = nullptr);

// The process's committed private memory, region by region (Wine answers the counters of
// GetProcessMemoryInfo with 0).
SIZE_T CommittedPrivateBytes();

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

// Dispatches the thread's messages for ms, whatever arrives.
inline void PumpFor(DWORD ms)
{
    PumpUntil([] { return false; }, ms);
}

// Runs f (a DWORD f()) on a thread of its own and returns what it returned; waits at most
// 10 s, after which the thread's exit code so far (STILL_ACTIVE) comes back.
template <class F> DWORD OnOtherThread(F f)
{
    struct Call {
        F *f;
        static DWORD WINAPI Run(LPVOID p) { return (*static_cast<Call *>(p)->f)(); }
    } call = {&f};
    HANDLE t = CreateThread(nullptr, 0, Call::Run, &call, 0, nullptr);
    WaitForSingleObject(t, 10000);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    CloseHandle(t);
    return code;
}

// A top-level window of this thread whose messages go to proc, of the window class
// className (registered with proc by the first call that names it); nullptr on failure.
HWND CreateTestWindow(const char *className, WNDPROC proc);

// A window made by a thread of its own (a plain STATIC one), alive until the object goes:
// a window this thread does not own.
struct ForeignWindow {
    HWND hwnd = nullptr;
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = nullptr;

    ForeignWindow();  // waits at most 10 s for the window
    ~ForeignWindow(); // destroys it on its thread and waits at most 10 s for that thread
    ForeignWindow(const ForeignWindow &) = delete;
    ForeignWindow &operator=(const ForeignWindow &) = delete;
    static DWORD WINAPI Run(LPVOID p); // the window's thread
};

// A window of this thread whose procedure runs posted work: Post(run, context) queues a
// message whose dispatch calls run(context), whoever dispatches it (a message loop, or a
// blocking hook during a wait). Made by the constructor (hWnd is nullptr on failure),
// destroyed with the object.
struct ActionWindow {
    HWND hWnd = nullptr;

    ActionWindow();
    ~ActionWindow();
    ActionWindow(const ActionWindow &) = delete;
    ActionWindow &operator=(const ActionWindow &) = delete;
    bool Post(void (*run)(void *), void *context);
};

// A window of this thread that records, in order, the messages from WM_USER up that reach
// it: the application event messages the library sends (wParam the handle, the low word of
// lParam the event, the high word its error) and anything else posted or sent to it, the
// provider's notifications included once the library has subclassed it. Made by the
// constructor (hWnd is nullptr on failure), destroyed with the object.
struct EventRecorder {
    struct Message {
        UINT msg;
        WPARAM wParam;
        LPARAM lParam;
        SOCKET socket() const { return static_cast<SOCKET>(wParam); }
        UINT event() const { return LOWORD(lParam); }
        UINT error() const { return HIWORD(lParam); }
    };
    const UINT eventMessage; // the application event message the tests give the library
    HWND hWnd = nullptr;
    std::vector<Message> messages;

    explicit EventRecorder(UINT uEventMessage = WM_USER + 1);
    ~EventRecorder();
    EventRecorder(const EventRecorder &) = delete;
    EventRecorder &operator=(const EventRecorder &) = delete;

    // Makes the window anew after the test destroyed it; what was recorded stays.
    bool Create();
    // The events of the handle, in the order they came.
    std::vector<UINT> Events(SOCKET s) const;
    // How many events of that kind came for the handle.
    size_t Count(SOCKET s, UINT event) const;
    // The first event message of that kind for the handle, nullptr when none came; valid
    // until the next message is recorded.
    const Message *Find(SOCKET s, UINT event) const;
    // How many messages msg came, whatever their arguments.
    size_t CountMessages(UINT msg) const;
    // Whether a message msg came for the handle with the low word of lParam (a provider
    // notification such as FD_READ).
    bool Saw(UINT msg, SOCKET s, WORD low) const;
    // Dispatches the thread's messages until the handle has had n events of that kind or ms
    // have passed; true when it had them.
    bool PumpUntilCount(SOCKET s, UINT event, size_t n, DWORD ms = 5000);
};

// Runs this program again with the given arguments, sharing its console, and waits for it
// at most ms. Benchmarks use it for passes that need a process of their own.
void RunThisProgramWith(const char *args, DWORD ms);
// The same with another program (a Windows path); false when it could not be started.
bool RunProgramWith(const std::string &program, const char *args, DWORD ms);

// Milliseconds of a QueryPerformanceCounter interval.
double ElapsedMs(LARGE_INTEGER start);

// The whole content of a file (a Windows path); empty when it cannot be read.
std::vector<BYTE> ReadWholeFile(const std::string &path);
LARGE_INTEGER Now();
