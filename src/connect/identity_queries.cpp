/*
 * identity_queries.cpp - who the local host is and whom a handle talks to: the local name
 * (with the TCP/IP domain from the registry), local and peer addresses, the host's
 * addresses and aliases, services by name and port, the adapter's hardware address
 * through NetBIOS, and the address string of a port command.
 *
 * The NetBIOS module is loaded by name for the one call that needs it, never imported.
 */
#include "connect/connect.h"
#include "connect/identity_text.h"
#include "provider/socket_helpers.h"
#include <nb30.h>

/* The provider's host name fits this, and so does the name with its domain. */
#define HOST_NAME_SIZE 128
/* Read of a registry domain value: up to 511 bytes. */
#define DOMAIN_VALUE_SIZE 512
/* W forms keep a temporary ANSI text of up to this many bytes on the stack. */
#define RESULT_STACK_SIZE 256

static const char *const kDomainKeys[] = {
    "System\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Transient",
    "System\\CurrentControlSet\\Services\\Tcpip\\Parameters",
};

static BOOL NtFamily()
{
    return g_library.osVersion.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

/* Copies at most cch - 1 characters and a terminator; the count copied. */
static INT CopyText(LPSTR lpszTo, LPCSTR lpszFrom, INT cch)
{
    lstrcpynA(lpszTo, lpszFrom, cch);
    return lstrlenA(lpszTo);
}

static BOOL HasDot(LPCSTR lpszText)
{
    for (; *lpszText; lpszText++)
        if (*lpszText == '.')
            return TRUE;
    return FALSE;
}

/* ==== A temporary ANSI result buffer for the W forms ================================== */

/* min(cch, cchNeeded) characters, cchNeeded being the most the A form's text can take:
 * on the stack up to RESULT_STACK_SIZE, on the library heap beyond, so that no count a
 * caller gives can overflow the stack or ask for more than the text needs. count() stays
 * below 1 when cch is, for the A form to refuse. ok() is FALSE (LN_ERROR_OUT_OF_MEMORY
 * recorded) when the heap block could not be had. The temporary starts without a
 * terminator, so that CopyTo can tell whether the A form stored anything. */
class AnsiResult {
  public:
    AnsiResult(INT cch, INT cchNeeded) : text(local), size(cch < cchNeeded ? cch : cchNeeded)
    {
        if (size > RESULT_STACK_SIZE && !(text = static_cast<LPSTR>(LibAlloc(size))))
            SetLastLibraryError(LN_ERROR_OUT_OF_MEMORY);
        if (text && size > 0)
            FillMemory(text, static_cast<SIZE_T>(size), 1);
    }
    ~AnsiResult()
    {
        if (text && text != local)
            LibFree(text);
    }
    AnsiResult(const AnsiResult &) = delete;
    AnsiResult &operator=(const AnsiResult &) = delete;
    BOOL ok() const { return text != nullptr; }
    LPSTR get() const { return text; }
    INT count() const { return size; }
    /* Leaves the caller's buffer of cch units as the A form left the temporary: the text it
     * stored, converted and terminated (never more than cch units), or untouched when it
     * stored nothing. */
    VOID CopyTo(LPWSTR lpszWide, INT cch) const
    {
        for (INT i = 0; text && i < size; i++)
            if (text[i] == 0) {
                StoreWideResult(lpszWide, cch, text);
                return;
            }
    }

  private:
    CHAR local[RESULT_STACK_SIZE];
    LPSTR text;
    INT size;
};

/* ==== Local name ====================================================================== */

/* The "Domain" text of the first registry key that has one of type REG_SZ, cut to 127
 * characters, into lpszDomain (HOST_NAME_SIZE); FALSE when no key has one. */
static BOOL ReadRegistryDomain(LPSTR lpszDomain)
{
    for (const char *keyName : kDomainKeys) {
        HKEY key;
        if (PlatRegOpenKeyExA(HKEY_LOCAL_MACHINE, keyName, 0, KEY_READ, &key) != ERROR_SUCCESS)
            continue;
        CHAR value[DOMAIN_VALUE_SIZE];
        DWORD type = 0, cb = DOMAIN_VALUE_SIZE - 1;
        LONG status = PlatRegQueryValueExA(key, "Domain", nullptr, &type,
                                           reinterpret_cast<LPBYTE>(value), &cb);
        RegCloseKey(key);
        if (status != ERROR_SUCCESS || type != REG_SZ)
            continue;
        value[cb < DOMAIN_VALUE_SIZE ? cb : DOMAIN_VALUE_SIZE - 1] = 0;
        CopyText(lpszDomain, value, HOST_NAME_SIZE);
        return TRUE;
    }
    return FALSE;
}

extern "C" INT WINAPI InetGetLocalNameA(LPSTR lpszHostName, INT cchHostName)
{
    if (!CheckInitialized())
        return 0;
    if (!lpszHostName || cchHostName < 1) {
        SetLastLibraryError(LN_ERROR_INVALID_PARAMETER);
        return -1;
    }
    CHAR name[HOST_NAME_SIZE] = {};
    if (SockGetHostName(name, HOST_NAME_SIZE) != 0) {
        SetLastLibraryError(LN_ERROR_UNKNOWN_LOCALHOST);
        return -1;
    }
    name[HOST_NAME_SIZE - 1] = 0;
    CHAR domain[HOST_NAME_SIZE];
    /* A name with a dot is complete; the 95 family keeps its domain elsewhere. */
    if (!HasDot(name) && NtFamily() && ReadRegistryDomain(domain) && domain[0]) {
        INT length = lstrlenA(name);
        if (length < HOST_NAME_SIZE - 1) {
            name[length] = '.';
            CopyText(name + length + 1, domain, HOST_NAME_SIZE - length - 1);
        }
    }
    return CopyText(lpszHostName, name, cchHostName);
}

extern "C" INT WINAPI InetGetLocalNameW(LPWSTR lpszHostName, INT cchHostName)
{
    AnsiResult ansi(cchHostName, HOST_NAME_SIZE);
    if (!ansi.ok())
        return -1;
    INT result = InetGetLocalNameA(lpszHostName ? ansi.get() : nullptr, ansi.count());
    ansi.CopyTo(lpszHostName, cchHostName);
    return result;
}

/* ==== Local and peer addresses ======================================================== */

/* The local host's entry from the provider (its name resolved); null with
 * LN_ERROR_UNKNOWN_LOCALHOST recorded when either step fails. */
static hostent *LocalHostEntry()
{
    CHAR name[HOST_NAME_SIZE] = {};
    hostent *host = nullptr;
    if (SockGetHostName(name, HOST_NAME_SIZE) == 0) {
        name[HOST_NAME_SIZE - 1] = 0;
        host = SockGetHostByName(name);
    }
    if (!host || host->h_length != 4 || !host->h_addr_list) {
        SetLastLibraryError(LN_ERROR_UNKNOWN_LOCALHOST);
        return nullptr;
    }
    return host;
}

static VOID StoreAddress(LPDWORD lpdwAddress, LPUINT lpnPort, DWORD dwAddress, UINT nPort)
{
    if (lpdwAddress)
        *lpdwAddress = dwAddress;
    if (lpnPort)
        *lpnPort = nPort;
}

extern "C" INT WINAPI InetGetLocalAddress(SOCKET hSocket, LPDWORD lpdwAddress, LPUINT lpnPort)
{
    StoreAddress(lpdwAddress, lpnPort, INET_ADDRESS_NONE, 0);
    if (hSocket == INVALID_SOCKET) {
        hostent *host = LocalHostEntry();
        if (!host)
            return INET_ERROR;
        if (host->h_addr_list[0])
            StoreAddress(lpdwAddress, nullptr,
                         *reinterpret_cast<const DWORD *>(host->h_addr_list[0]), 0);
        return 0;
    }
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return INET_ERROR;
    /* A 32-bit address cannot hold an IPv6 one: no address at all is reported as one. */
    if (record->family == AF_INET6) {
        SetLastLibraryError(LN_ERROR_ADDRESS_FAMILY);
        return INET_ERROR;
    }
    if (!StoreSocketName(hSocket, record, FALSE))
        SetErrorFromProvider();
    StoreAddress(lpdwAddress, lpnPort, record->localAddress, SockNtohs(record->localPort));
    return 0;
}

/* Notes the first caller waiting on a listener that nobody has looked at since its last
 * accept or reject. The queue is looked at with a zero-time select first: a deferring accept
 * on a blocking listener with nobody waiting would wait for the next caller. */
static VOID LookAtPendingCaller(SOCKET hSocket, SocketRecord *listener)
{
    if (listener->pendingAddress != INADDR_NONE)
        return;
    const timeval now = {0, 0};
    if (SelectSocket(hSocket, SELECT_READ, &now, nullptr) <= 0)
        return;
    /* An event-driven listener has been told of a caller: it is known to be unknown now. */
    if (listener->events.notifyWindow)
        listener->pendingAddress = 0;
    /* The caller looked at is the one announced already: it is not announced again. */
    DWORD announced = listener->events.deliveredOnce & INET_EVENT_ACCEPT;
    SockWsaAccept(hSocket, nullptr, nullptr, RecordPendingCaller,
                  reinterpret_cast<DWORD_PTR>(listener));
    listener->events.deliveredOnce |= announced;
}

extern "C" INT WINAPI InetGetPeerAddress(SOCKET hSocket, LPDWORD lpdwAddress, LPUINT lpnPort)
{
    StoreAddress(lpdwAddress, lpnPort, INET_ADDRESS_NONE, 0);
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return INET_ERROR;
    if (HasRecordFlag(record, RECORD_LISTENING)) {
        /* Only systems from NT 5 on can look at a caller without taking the connection. */
        if (NtFamily() && g_library.osVersion.dwMajorVersion >= 5) {
            LookAtPendingCaller(hSocket, record);
        } else {
            record->pendingAddress = 0;
            record->pendingPort = 0;
        }
        StoreAddress(lpdwAddress, lpnPort, record->pendingAddress, SockNtohs(record->pendingPort));
        return 0;
    }
    if (record->family == AF_INET6) {
        SetLastLibraryError(LN_ERROR_ADDRESS_FAMILY);
        return INET_ERROR;
    }
    if (record->remoteAddress == INADDR_NONE)
        StoreSocketName(hSocket, record, TRUE);
    StoreAddress(lpdwAddress, lpnPort, record->remoteAddress, SockNtohs(record->remotePort));
    return 0;
}

extern "C" INT WINAPI InetEnumNetworkAddresses(LPDWORD lpdwAddressList, INT nMaxAddresses)
{
    if (!CheckInitialized())
        return INET_ERROR;
    if (lpdwAddressList && nMaxAddresses < 1) {
        SetLastLibraryError(LN_ERROR_INVALID_PARAMETER);
        return INET_ERROR;
    }
    hostent *host = LocalHostEntry();
    if (!host)
        return INET_ERROR;
    INT count = 0;
    for (char **address = host->h_addr_list; *address; address++, count++)
        if (lpdwAddressList && count < nMaxAddresses)
            lpdwAddressList[count] = *reinterpret_cast<const DWORD *>(*address);
    return count;
}

/* ==== Host aliases ==================================================================== */

extern "C" INT WINAPI InetEnumHostAliasesA(LPCSTR lpszHostName, LPSTR lpszBuffer, INT cbMaxBuffer)
{
    if (!CheckInitialized())
        return INET_ERROR;
    if (!lpszHostName || !lpszHostName[0]) {
        SetLastLibraryError(LN_ERROR_INVALID_HOSTNAME);
        return INET_ERROR;
    }
    hostent *host = nullptr;
    unsigned long address = SockInetAddr(lpszHostName);
    if (address != INADDR_NONE) {
        host = SockGetHostByAddr(reinterpret_cast<const char *>(&address), 4, AF_INET);
        if (!host) {
            SetErrorFromProvider();
            return INET_ERROR;
        }
    } else if (!(host = SockGetHostByName(lpszHostName))) {
        SetLastLibraryError(LN_ERROR_INVALID_HOSTNAME);
        return INET_ERROR;
    }
    INT needed = 0;
    switch (CopyAliasList(host->h_name ? host->h_name : "", host->h_aliases, lpszBuffer,
                          cbMaxBuffer, &needed)) {
    case ALIAS_LIST_OK: return needed;
    case ALIAS_LIST_NO_ROOM: SetLastLibraryError(LN_ERROR_INVALID_PARAMETER); break;
    case ALIAS_LIST_NO_FINAL_ROOM: SetLastLibraryError(LN_ERROR_BUFFER_TOO_SMALL); break;
    }
    return INET_ERROR;
}

extern "C" INT WINAPI InetEnumHostAliasesW(LPCWSTR lpszHostName, LPWSTR lpszBuffer, INT cbMaxBuffer)
{
    AnsiArg name(lpszHostName);
    if (!name.ok())
        return INET_ERROR;
    INT needed = InetEnumHostAliasesA(name.get(), nullptr, 0);
    if (needed < 0)
        return INET_ERROR;
    if (!lpszBuffer || cbMaxBuffer == 0)
        return 2 * needed;
    if (cbMaxBuffer < 2 * needed) {
        SetLastLibraryError(LN_ERROR_INVALID_PARAMETER);
        return INET_ERROR;
    }
    AnsiResult list(needed, needed);
    if (!list.ok() || InetEnumHostAliasesA(name.get(), list.get(), needed) < 0)
        return INET_ERROR;
    /* Each string converts into no more units than it has bytes: the list fits in needed. */
    INT at = 0;
    for (LPCSTR text = list.get(); *text; text += lstrlenA(text) + 1) {
        INT units = MultiByteToWideChar(CP_ACP, 0, text, -1, lpszBuffer + at, needed - at);
        if (units <= 0)
            break;
        at += units;
    }
    lpszBuffer[at] = 0;
    return 2 * needed;
}

/* ==== Services ======================================================================== */

extern "C" INT WINAPI InetGetServicePortA(LPCSTR lpszServiceName)
{
    if (!CheckInitialized())
        return INET_ERROR;
    if (!lpszServiceName || !lpszServiceName[0]) {
        SetLastLibraryError(LN_ERROR_INVALID_PARAMETER);
        return INET_ERROR;
    }
    unsigned long port = 0;
    if (!DecimalPortText(lpszServiceName, &port)) {
        servent *service = SockGetServByName(lpszServiceName, nullptr);
        if (!service) {
            SetLastLibraryError(LN_ERROR_INVALID_SERVICE_NAME);
            return INET_ERROR;
        }
        port = SockNtohs(static_cast<u_short>(service->s_port));
    }
    if (port < 1 || port > 65535) {
        SetLastLibraryError(LN_ERROR_INVALID_SERVICE_PORT);
        return INET_ERROR;
    }
    return static_cast<INT>(port);
}

extern "C" INT WINAPI InetGetServicePortW(LPCWSTR lpszServiceName)
{
    AnsiArg name(lpszServiceName);
    if (!name.ok())
        return INET_ERROR;
    return InetGetServicePortA(name.get());
}

/* InetGetServiceNameA, also telling the length of the whole name in *lpcchName (when the
 * call succeeds), so that a W form knows whether its temporary held all of it. */
static BOOL ServiceName(UINT nServicePort, LPSTR lpszServiceName, INT cchServiceName,
                        INT *lpcchName)
{
    if (!CheckInitialized())
        return FALSE;
    if (nServicePort < 1 || nServicePort > 65535) {
        SetLastLibraryError(LN_ERROR_INVALID_SERVICE_PORT);
        return FALSE;
    }
    BOOL copy = lpszServiceName && cchServiceName > 0;
    if (copy)
        lpszServiceName[0] = 0;
    servent *service = SockGetServByPort(SockHtons(static_cast<u_short>(nServicePort)), nullptr);
    if (!service || !service->s_name) {
        SetLastLibraryError(LN_ERROR_INVALID_SERVICE_NAME);
        return FALSE;
    }
    if (copy)
        CopyText(lpszServiceName, service->s_name, cchServiceName);
    if (lpcchName)
        *lpcchName = lstrlenA(service->s_name);
    return TRUE;
}

extern "C" BOOL WINAPI InetGetServiceNameA(UINT nServicePort, LPSTR lpszServiceName,
                                           INT cchServiceName)
{
    return ServiceName(nServicePort, lpszServiceName, cchServiceName, nullptr);
}

extern "C" BOOL WINAPI InetGetServiceNameW(UINT nServicePort, LPWSTR lpszServiceName,
                                           INT cchServiceName)
{
    BOOL copy = lpszServiceName && cchServiceName > 0;
    INT length = 0;
    {
        AnsiResult ansi(cchServiceName, RESULT_STACK_SIZE);
        if (!ServiceName(nServicePort, copy ? ansi.get() : nullptr, ansi.count(), &length)) {
            ansi.CopyTo(lpszServiceName, cchServiceName);
            return FALSE;
        }
        if (!copy || length < ansi.count() || ansi.count() == cchServiceName) {
            ansi.CopyTo(lpszServiceName, cchServiceName);
            return TRUE;
        }
    }
    /* A name longer than the stack temporary, and room for more of it: once more on the
     * heap, with no more than the name or the caller's count needs. */
    AnsiResult ansi(cchServiceName, length + 1);
    BOOL found = ansi.ok() && ServiceName(nServicePort, ansi.get(), ansi.count(), nullptr);
    ansi.CopyTo(lpszServiceName, cchServiceName);
    return found;
}

/* ==== Hardware address ================================================================ */

typedef UCHAR(APIENTRY *NetbiosProc)(PNCB pncb);

/* The adapter status NCBASTAT gives, with room for the names after it. */
#define ADAPTER_STATUS_SIZE 600
#define ADAPTER_LIST_SIZE 256

/* Runs one NetBIOS command on the adapter with the buffer; TRUE when the call and the
 * command both succeeded. */
static BOOL RunNetbios(NetbiosProc netbios, UCHAR nCommand, UCHAR nAdapter, PUCHAR lpBuffer,
                       WORD cbBuffer)
{
    NCB ncb = {};
    ncb.ncb_command = nCommand;
    ncb.ncb_lana_num = nAdapter;
    ncb.ncb_buffer = lpBuffer;
    ncb.ncb_length = cbBuffer;
    if (nCommand == NCBASTAT) {
        /* "*": the adapter's own status, the name padded with blanks. */
        FillMemory(ncb.ncb_callname, NCBNAMSZ, ' ');
        ncb.ncb_callname[0] = '*';
    }
    return netbios(&ncb) == NRC_GOODRET && ncb.ncb_retcode == NRC_GOODRET;
}

/* The hardware address of the first qualifying adapter into lpszText; FALSE when none. */
static BOOL FirstAdapterAddress(NetbiosProc netbios, LPSTR lpszText)
{
    UCHAR list[ADAPTER_LIST_SIZE] = {};
    if (!RunNetbios(netbios, NCBENUM, 0, list, sizeof(list)))
        return FALSE;
    const LANA_ENUM *adapters = reinterpret_cast<const LANA_ENUM *>(list);
    UINT count = adapters->length < MAX_LANA + 1 ? adapters->length : MAX_LANA + 1;
    for (UINT i = 0; i < count; i++) {
        UCHAR adapter = adapters->lana[i];
        /* The status is read from a buffer of its own: the 600 bytes are the caller's limit,
         * and alignment is the record's. */
        union {
            ADAPTER_STATUS status;
            UCHAR bytes[ADAPTER_STATUS_SIZE];
        } buffer = {};
        if (!RunNetbios(netbios, NCBRESET, adapter, nullptr, 0) ||
            !RunNetbios(netbios, NCBASTAT, adapter, buffer.bytes, ADAPTER_STATUS_SIZE))
            continue;
        const ADAPTER_STATUS &s = buffer.status;
        if (AdapterQualifies(s.adapter_address, s.adapter_type, s.max_dgram_size,
                             s.max_sess_pkt_size)) {
            FormatPhysicalAddress(s.adapter_address, lpszText);
            return TRUE;
        }
    }
    return FALSE;
}

extern "C" BOOL WINAPI InetGetPhysicalAddressA(LPSTR lpszAddress, INT cchAddress)
{
    if (!CheckInitialized())
        return FALSE;
    if (!lpszAddress || cchAddress < 1) {
        SetLastLibraryError(LN_ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    UINT previousMode = SetErrorMode(SEM_NOOPENFILEERRORBOX);
    HMODULE module = PlatLoadLibraryA("netapi32.dll");
    SetErrorMode(previousMode);
    if (!module)
        return FALSE;
    CHAR text[PHYSICAL_ADDRESS_MAX + 1];
    NetbiosProc netbios = reinterpret_cast<NetbiosProc>(PlatGetProcAddress(module, "Netbios"));
    BOOL found = netbios && FirstAdapterAddress(netbios, text);
    FreeLibrary(module);
    if (found)
        CopyText(lpszAddress, text, cchAddress);
    return found;
}

extern "C" BOOL WINAPI InetGetPhysicalAddressW(LPWSTR lpszAddress, INT cchAddress)
{
    AnsiResult ansi(cchAddress, PHYSICAL_ADDRESS_MAX + 1);
    if (!ansi.ok())
        return FALSE;
    BOOL result = InetGetPhysicalAddressA(lpszAddress ? ansi.get() : nullptr, ansi.count());
    ansi.CopyTo(lpszAddress, cchAddress);
    return result;
}

/* ==== The address string of a port command ============================================ */

extern "C" INT WINAPI InetGetLocalAddressStringA(SOCKET hSocket, LPSTR lpszAddress, INT cchAddress)
{
    if (!CheckInitialized())
        return INET_ERROR;
    if (hSocket == INVALID_SOCKET) {
        SetLastLibraryError(LN_ERROR_INVALID_HANDLE);
        return INET_ERROR;
    }
    DWORD address = 0;
    UINT port = 0;
    if (InetGetLocalAddress(hSocket, &address, &port) != 0)
        return INET_ERROR;
    CHAR text[ADDRESS_STRING_MAX + 1];
    INT length = FormatAddressString(address, static_cast<unsigned short>(port), text);
    if (lpszAddress && cchAddress >= 1)
        return CopyText(lpszAddress, text, cchAddress);
    return length;
}

extern "C" INT WINAPI InetGetLocalAddressStringW(SOCKET hSocket, LPWSTR lpszAddress, INT cchAddress)
{
    AnsiResult ansi(cchAddress, ADDRESS_STRING_MAX + 1);
    if (!ansi.ok())
        return INET_ERROR;
    BOOL copy = lpszAddress && cchAddress >= 1;
    INT result = InetGetLocalAddressStringA(hSocket, copy ? ansi.get() : nullptr, ansi.count());
    ansi.CopyTo(lpszAddress, cchAddress);
    return result;
}
