/*
 * event_window.cpp - the library's window class, the subclassing of notification windows
 * and the delivery of socket events.
 */
#include "core/internal.h"

static ATOM g_windowClass;
static CHAR g_windowClassName[64];

LPCSTR GetEventWindowClassName() { return g_windowClassName; }

BOOL RegisterEventWindowClass(HINSTANCE hModule)
{
    if (g_windowClass)
        return TRUE;
    if (!hModule)
        hModule = GetModuleHandleA(nullptr);
    wsprintfA(g_windowClassName, "Corvane%d%02d%04d%08X", CORVNET_VERSION_MAJOR,
              CORVNET_VERSION_MINOR, CORVNET_VERSION_BUILD, reinterpret_cast<UINT>(hModule));
    WNDCLASSA wc = {};
    wc.style = CS_GLOBALCLASS;
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = hModule;
    wc.lpszClassName = g_windowClassName;
    g_windowClass = RegisterClassA(&wc);
    return g_windowClass != 0;
}

BOOL AttachEventWindow(SOCKET hSocket, HWND hWnd)
{
    if (!FindSocketRecord(hSocket, TRUE))
        return FALSE;
    if (hWnd) {
        InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
        return FALSE;
    }
    return TRUE;
}

INT SelectSocketEvents(SOCKET hSocket, HWND hWnd, UINT uMsg)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return INET_ERROR;
    if (hWnd) {
        InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
        return INET_ERROR;
    }
    u_long blocking = 0;
    if (SockIoctl(hSocket, FIONBIO, &blocking) == SOCKET_ERROR) {
        SetErrorFromProvider();
        return INET_ERROR;
    }
    return 0;
}

LRESULT DispatchSocketEvent(SOCKET hSocket, UINT nEventId, DWORD dwError) { return 0; }

BOOL PostSocketEvent(SOCKET hSocket, UINT nEventId, DWORD dwError) { return FALSE; }

INT FreezeThreadEvents(SOCKET hSocket, BOOL bFreeze) { return 0; }

VOID RestoreEventWindows() {}

HWND CreateNotificationWindow(SOCKET hSocket) { return nullptr; }

extern "C" INT WINAPI InetFreezeEvents(SOCKET hSocket, BOOL bFreeze)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INET_ERROR;
}
