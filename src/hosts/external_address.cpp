/*
 * external_address.cpp - the address under which the Internet sees this host: asked of an
 * address-echo service over HTTP/1.0 (through the user's web proxy when one applies), kept
 * for an hour in memory and in the current user's registry.
 *
 * The services are configured, not built in: the REG_SZ values "AddressService1" and
 * "AddressService2" under the settings key, each "host" or "host:port" (80 when absent).
 * With neither set, and no answer cached, the call fails and contacts nothing.
 */
#include "hosts/external_address.h"
#include "hosts/host_masks.h"
#include "provider/socket_helpers.h"

#define INTERNET_SETTINGS_KEY "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings"
#define REQUEST_PATH "/cgi-bin/xipv4.cgi"
#define SERVICE_WAIT_SECONDS 10
#define CACHE_SECONDS 3600
#define REPLY_SIZE 512
#define RECEIVE_SIZE 500
#define SERVICE_HOST_SIZE 256

/* The process's cached answer: the address (network order, 0 when none) and when it came
 * (seconds since 1970). */
static volatile LONG g_cachedAddress;
static volatile LONG g_cachedTime;

struct ServiceHost {
    CHAR host[SERVICE_HOST_SIZE];
    UINT port;
};

static DWORD SecondsSince1970()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULONGLONG ticks = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return static_cast<DWORD>(ticks / 10000000ULL - 11644473600ULL);
}

/* Reads a REG_SZ value into a zeroed block one byte larger than the value, so that a value
 * stored without its terminator still ends; null when absent, of another type or too big,
 * and with *lpbOutOfMemory (when given) set when there was no memory for it. */
static LPSTR ReadStringValue(HKEY hKey, LPCSTR lpszName, BOOL *lpbOutOfMemory)
{
    DWORD type = 0, cb = 0;
    if (PlatRegQueryValueExA(hKey, lpszName, nullptr, &type, nullptr, &cb) != ERROR_SUCCESS ||
        type != REG_SZ || cb > 0x10000)
        return nullptr;
    LPSTR value = static_cast<LPSTR>(LibAlloc(cb + 1));
    if (lpbOutOfMemory)
        *lpbOutOfMemory = value == nullptr;
    if (value && PlatRegQueryValueExA(hKey, lpszName, nullptr, &type,
                                      reinterpret_cast<LPBYTE>(value), &cb) != ERROR_SUCCESS) {
        LibFree(value);
        value = nullptr;
    }
    return value;
}

/* The configured service hosts, in order; their count, or -1 when there were none because
 * a value could not be read for want of memory. */
static INT ReadServiceHosts(ServiceHost hosts[2])
{
    HKEY key;
    if (PlatRegOpenKeyExA(HKEY_CURRENT_USER, INET_SETTINGS_KEY, 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS)
        return 0;
    INT count = 0;
    BOOL outOfMemory = FALSE;
    static const LPCSTR kNames[2] = {"AddressService1", "AddressService2"};
    for (LPCSTR name : kNames) {
        BOOL allocationFailed = FALSE;
        LPSTR value = ReadStringValue(key, name, &allocationFailed);
        outOfMemory = outOfMemory || allocationFailed;
        if (!value)
            continue;
        ServiceHost &h = hosts[count];
        h.port = 80;
        INT n = 0;
        for (; value[n] && value[n] != ':' && n < SERVICE_HOST_SIZE - 1; n++)
            h.host[n] = value[n];
        h.host[n] = 0;
        if (value[n] == ':') {
            UINT port = 0;
            for (LPCSTR p = value + n + 1; *p >= '0' && *p <= '9' && port <= 65535; p++)
                port = port * 10 + static_cast<UINT>(*p - '0');
            h.port = port;
        }
        if (h.host[0] && h.port >= 1 && h.port <= 65535)
            count++;
        LibFree(value);
    }
    RegCloseKey(key);
    return count == 0 && outOfMemory ? -1 : count;
}

/* The cached answer when it may be used: public, and less than an hour old (one dated in the
 * future is not). The registry copy fills an empty memory cache. */
static DWORD UsableCachedAddress()
{
    if (g_cachedAddress == 0) {
        HKEY key;
        if (PlatRegOpenKeyExA(HKEY_CURRENT_USER, INET_SETTINGS_KEY, 0, KEY_QUERY_VALUE, &key) ==
            ERROR_SUCCESS) {
            DWORD address = 0, when = 0, type = 0, cb = sizeof(address);
            if (PlatRegQueryValueExA(key, "ExternalAddress", nullptr, &type,
                                     reinterpret_cast<LPBYTE>(&address), &cb) == ERROR_SUCCESS &&
                type == REG_DWORD) {
                cb = sizeof(when);
                if (PlatRegQueryValueExA(key, "LastUpdated", nullptr, &type,
                                         reinterpret_cast<LPBYTE>(&when), &cb) != ERROR_SUCCESS ||
                    type != REG_DWORD || SecondsSince1970() < when)
                    when = 0;
                if (when) {
                    InterlockedExchange(&g_cachedTime, static_cast<LONG>(when));
                    InterlockedExchange(&g_cachedAddress, static_cast<LONG>(address));
                }
            }
            RegCloseKey(key);
        }
    }
    DWORD address = static_cast<DWORD>(g_cachedAddress);
    DWORD when = static_cast<DWORD>(g_cachedTime);
    DWORD now = SecondsSince1970();
    if (IsPublicAddress(address) && now >= when && now - when < CACHE_SECONDS)
        return address;
    return 0;
}

static VOID KeepAnswer(DWORD dwAddress)
{
    DWORD now = SecondsSince1970();
    InterlockedExchange(&g_cachedTime, static_cast<LONG>(now));
    InterlockedExchange(&g_cachedAddress, static_cast<LONG>(dwAddress));
    HKEY key;
    if (PlatRegCreateKeyExA(HKEY_CURRENT_USER, INET_SETTINGS_KEY, 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    if (PlatRegSetValueExA(key, "ExternalAddress", 0, REG_DWORD,
                           reinterpret_cast<const BYTE *>(&dwAddress),
                           sizeof(dwAddress)) == ERROR_SUCCESS)
        PlatRegSetValueExA(key, "LastUpdated", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&now),
                           sizeof(now));
    RegCloseKey(key);
}

VOID ForgetExternalAddress()
{
    InterlockedExchange(&g_cachedAddress, 0);
    InterlockedExchange(&g_cachedTime, 0);
}

BOOL GetProxySettings(LPCSTR lpszHost, UINT nPort, ProxySettings *lpProxy)
{
    if (!lpszHost || !*lpszHost || nPort == 0 || nPort > 65535 || !lpProxy)
        return FALSE;
    ZeroMemory(lpProxy, sizeof(*lpProxy));
    HKEY key;
    if (PlatRegOpenKeyExA(HKEY_CURRENT_USER, INTERNET_SETTINGS_KEY, 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS)
        return FALSE;
    BOOL found = FALSE;
    DWORD enable = 0, type = 0, cb = sizeof(enable);
    if (PlatRegQueryValueExA(key, "ProxyEnable", nullptr, &type, reinterpret_cast<LPBYTE>(&enable),
                             &cb) == ERROR_SUCCESS &&
        (type == REG_DWORD || type == REG_BINARY) && enable != 0) {
        LPSTR bypass = ReadStringValue(key, "ProxyOverride", nullptr);
        /* The bypass list is a mask list, matched against the name as given. */
        BOOL bypassed =
            bypass && MatchHostMaskList(lpszHost, static_cast<unsigned>(lstrlenA(lpszHost)), bypass,
                                        static_cast<unsigned>(lstrlenA(bypass)));
        LibFree(bypass);
        LPSTR server = bypassed ? nullptr : ReadStringValue(key, "ProxyServer", nullptr);
        unsigned port = 0;
        if (server && FindProxyForPort(server, nPort, lpProxy->host, &port)) {
            lpProxy->port = port;
            found = TRUE;
        }
        LibFree(server);
    }
    RegCloseKey(key);
    return found;
}

/* Copies text onto the end of a terminated buffer of cb bytes, cut to fit. */
static VOID Append(LPSTR lpszBuffer, DWORD cb, LPCSTR lpszText)
{
    DWORD n = static_cast<DWORD>(lstrlenA(lpszBuffer));
    while (*lpszText && n + 1 < cb)
        lpszBuffer[n++] = *lpszText++;
    lpszBuffer[n] = 0;
}

/* Waits for the socket, within the service wait; FALSE with the error recorded (a refused
 * connect is reported at once, as the failed condition). */
static BOOL WaitForService(SOCKET s, DWORD dwCondition)
{
    timeval limit = {SERVICE_WAIT_SECONDS, 0};
    int error = 0;
    int ready = SelectSocket(s, dwCondition | SELECT_FAILED, &limit, &error);
    if (ready == SOCKET_ERROR) {
        SetProviderError(error ? error : WSAEINVAL);
        return FALSE;
    }
    if (ready == 0) {
        SetLastLibraryError(LN_ERROR_OPERATION_TIMEOUT);
        return FALSE;
    }
    if (ready & SELECT_FAILED) {
        int failure = 0, cb = sizeof(failure);
        SockGetSockOpt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&failure), &cb);
        SetProviderError(failure ? failure : WSAECONNREFUSED);
        return FALSE;
    }
    return TRUE;
}

/* Where a request for the service goes: the user's proxy (with the full URL as the path), or
 * the service itself. */
struct ServiceRoute {
    LPCSTR host;
    UINT port;
    CHAR path[512];
};

static VOID RouteToService(const ServiceHost *lpService, ServiceRoute *lpRoute)
{
    ProxySettings proxy;
    lpRoute->host = lpService->host;
    lpRoute->port = lpService->port;
    lpRoute->path[0] = 0;
    /* The request is HTTP whatever port the service listens on: the http entry applies. */
    if (GetProxySettings(lpService->host, 80, &proxy)) {
        CHAR number[16];
        wsprintfA(number, ":%u", lpService->port);
        Append(lpRoute->path, sizeof(lpRoute->path), "http://");
        Append(lpRoute->path, sizeof(lpRoute->path), lpService->host);
        Append(lpRoute->path, sizeof(lpRoute->path), number);
        lpRoute->host = proxy.host;
        lpRoute->port = proxy.port;
    }
    Append(lpRoute->path, sizeof(lpRoute->path), REQUEST_PATH);
}

/* A socket connected to the route's host within the service wait, or INVALID_SOCKET with
 * the error recorded. */
static SOCKET ConnectToRoute(const ServiceRoute *lpRoute)
{
    hostent *entry = SockGetHostByName(lpRoute->host);
    if (!entry || !entry->h_addr_list || !entry->h_addr_list[0]) {
        SetErrorFromProvider();
        return INVALID_SOCKET;
    }
    DWORD address = *reinterpret_cast<DWORD *>(entry->h_addr_list[0]);
    SOCKET s = SockSocket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
        SetErrorFromProvider();
        return INVALID_SOCKET;
    }
    u_long nonBlocking = 1;
    sockaddr_in target = MakeSocketAddress(address, SockHtons(static_cast<u_short>(lpRoute->port)));
    BOOL ok = SockIoctl(s, FIONBIO, &nonBlocking) == 0;
    if (!ok) {
        SetErrorFromProvider();
    } else if (SockConnect(s, reinterpret_cast<sockaddr *>(&target), sizeof(target)) != 0) {
        if (SockGetLastError() != WSAEWOULDBLOCK) {
            SetErrorFromProvider();
            ok = FALSE;
        } else {
            ok = WaitForService(s, SELECT_WRITE);
        }
    }
    if (!ok) {
        SockCloseSocketDirect(s);
        return INVALID_SOCKET;
    }
    return s;
}

/* Sends the HTTP/1.0 request for the route's path, naming the service as the host; FALSE
 * with the error recorded. */
static BOOL SendServiceRequest(SOCKET s, const ServiceHost *lpService, const ServiceRoute *lpRoute)
{
    CHAR hostHeader[SERVICE_HOST_SIZE + 8], request[1024];
    if (lpService->port == 80)
        wsprintfA(hostHeader, "%s", lpService->host);
    else
        wsprintfA(hostHeader, "%s:%u", lpService->host, lpService->port);
    wsprintfA(request,
              "GET %s HTTP/1.0\r\nHost: %s\r\nUser-Agent: Lumenet/%d.%02d.%04d\r\n"
              "Pragma: no-cache\r\nCache-Control: no-cache\r\nAccept: text/*\r\n\r\n",
              lpRoute->path, hostHeader, CORVNET_VERSION_MAJOR, CORVNET_VERSION_MINOR,
              CORVNET_VERSION_BUILD);
    int length = lstrlenA(request);
    u_long blocking = 0;
    if (SockIoctl(s, FIONBIO, &blocking) == 0 && SockSend(s, request, length, 0) == length)
        return TRUE;
    SetErrorFromProvider();
    return FALSE;
}

/* Reads the reply until the service closes, keeping the whole chunks that fit in lpReply
 * (REPLY_SIZE bytes); the count kept, or -1 with the error recorded. */
static INT ReadServiceReply(SOCKET s, LPSTR lpReply)
{
    DWORD kept = 0;
    for (;;) {
        if (!WaitForService(s, SELECT_READ))
            return -1;
        CHAR chunk[RECEIVE_SIZE + 1];
        int received = SockRecv(s, chunk, RECEIVE_SIZE, 0);
        if (received == SOCKET_ERROR) {
            SetErrorFromProvider();
            return -1;
        }
        if (received == 0)
            return static_cast<INT>(kept);
        if (kept + static_cast<DWORD>(received) < REPLY_SIZE) {
            CopyMemory(lpReply + kept, chunk, static_cast<DWORD>(received));
            kept += static_cast<DWORD>(received);
        }
    }
}

/* One attempt against one service: 0 with the address, or INET_ERROR with the error. */
static INT QueryExternalAddress(const ServiceHost *lpService, LPDWORD lpdwAddress)
{
    *lpdwAddress = 0xFFFFFFFF;
    DWORD cached = UsableCachedAddress();
    if (cached) {
        *lpdwAddress = cached;
        return 0;
    }
    ServiceRoute route;
    RouteToService(lpService, &route);
    SOCKET s = ConnectToRoute(&route);
    if (s == INVALID_SOCKET)
        return INET_ERROR;
    CHAR reply[REPLY_SIZE];
    INT kept = SendServiceRequest(s, lpService, &route) ? ReadServiceReply(s, reply) : -1;
    SockCloseSocketDirect(s);
    if (kept < 0)
        return INET_ERROR;

    int at = FindAddressLabel(reply, static_cast<DWORD>(kept));
    CHAR text[32];
    TakeAddressText(reply, static_cast<DWORD>(kept), at, text, sizeof(text));
    DWORD found = at >= 0 && text[0] ? SockInetAddr(text) : 0;
    if (at < 0 || !IsPublicAddress(found)) {
        SetLastLibraryError(LN_ERROR_INVALID_ADDRESS);
        return INET_ERROR;
    }
    *lpdwAddress = found;
    KeepAnswer(found);
    return 0;
}

extern "C" INT WINAPI InetGetExternalAddress(LPDWORD lpdwAddress)
{
    if (!CheckInitialized())
        return INET_ERROR;
    if (!lpdwAddress) {
        SetLastLibraryError(LN_ERROR_INVALID_PARAMETER);
        return INET_ERROR;
    }
    DWORD cached = UsableCachedAddress();
    if (cached) {
        *lpdwAddress = cached;
        return 0;
    }
    ServiceHost hosts[2];
    INT count = ReadServiceHosts(hosts);
    if (count <= 0) {
        SetLastLibraryError(count < 0 ? LN_ERROR_OUT_OF_MEMORY : LN_ERROR_INVALID_HOSTNAME);
        return INET_ERROR;
    }
    DWORD address = 0xFFFFFFFF;
    for (INT i = 0; i < count; i++) {
        if (QueryExternalAddress(&hosts[i], &address) == 0) {
            *lpdwAddress = address;
            return 0;
        }
    }
    return INET_ERROR;
}
