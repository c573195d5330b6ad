/*
 * address_list.cpp - the addresses of the host a connect names: literals of either family,
 * the thread's host file, then the provider's resolver, put in the order the connect tries
 * them.
 */
#include "connect/address_list.h"
#include "hosts/host_addresses.h"

// Turns a host text into a short list of distinct IPv4 and IPv6 addresses, and turns those
// addresses into the socket structures used to connect and bind. Literals and the thread's host
// file are tried first, on the caller's thread; a name they don't settle goes to the resolver
// half, which reads no thread state and returns its error, so it can run on a pool thread. Name
// results are filtered and reordered once collected, while a literal yields a single entry and
// skips that step. Addresses and ports go into the socket structures in network byte order.
#define BROADCAST_TEXT "255.255.255.255"

static VOID SetIpv4(EndpointAddress *lpAddress, DWORD dwAddress)
{
    ZeroMemory(lpAddress, sizeof(*lpAddress));
    lpAddress->family = ENDPOINT_FAMILY_IPV4;
    CopyMemory(lpAddress->bytes, &dwAddress, 4);
}

/* Adds the address unless the list holds it or is full. */
static VOID AddAddress(ConnectAddresses *lpAddresses, const EndpointAddress *lpAddress)
{
    // Duplicates are dropped before the limit is checked, so repeated answers use up none of the
    // 16 places; once those are full, later addresses are silently ignored.
    for (int i = 0; i < lpAddresses->count; i++)
        if (SameEndpointAddress(&lpAddresses->list[i], lpAddress))
            return;
    if (lpAddresses->count < CONNECT_ADDRESSES_MAX)
        lpAddresses->list[lpAddresses->count++] = *lpAddress;
}

/* A v4-mapped IPv6 address is its IPv4 address: the socket of that family reaches it. */
static VOID AddResolved(ConnectAddresses *lpAddresses, EndpointAddress address)
{
    UnmapIpv4Address(&address);
    AddAddress(lpAddresses, &address);
}

static int CompareNamesLikeTheSystem(const char *a, const char *b)
{
    return lstrcmpiA(a, b);
}

/* The addresses the thread's host file gives the name. */
static VOID AddHostFileAddresses(LPCSTR lpszName, ConnectAddresses *lpAddresses)
{
    // Without a thread state or a loaded host file the list stays empty, which the caller takes as
    // the sign to ask the resolver.
    ThreadState *state = GetThreadState();
    if (!state || !state->hostFileData)
        return;
    EndpointAddress found[CONNECT_ADDRESSES_MAX];
    int count = CollectHostAddresses(state->hostFileData, lpszName, CompareNamesLikeTheSystem,
                                     found, CONNECT_ADDRESSES_MAX);
    for (int i = 0; i < count; i++)
        AddResolved(lpAddresses, found[i]);
}

/* The provider's answer for the name: getaddrinfo where it has one, gethostbyname else. */
static VOID AddResolverAddresses(LPCSTR lpszName, INT nProtocol, ConnectAddresses *lpAddresses)
{
    if (!g_socketApi.getaddrinfo) {
        struct hostent *host = SockGetHostByName(lpszName);
        // A failed look-up gives a null host and adds nothing. The list ends at its null entry,
        // and the bound of 64 stops the walk even if none comes.
        for (int i = 0; host && host->h_addr_list && host->h_addr_list[i] && i < 64; i++) {
            DWORD v4;
            CopyMemory(&v4, host->h_addr_list[i], sizeof(v4));
            EndpointAddress address;
            SetIpv4(&address, v4);
            AddAddress(lpAddresses, &address);
        }
        return;
    }
    ADDRINFOA hints = {};
    hints.ai_family = AF_UNSPEC;
    // Naming the socket type keeps getaddrinfo from returning one entry per type for the same
    // address. For other protocols the type stays 0, and AddAddress removes such repeats.
    hints.ai_socktype = nProtocol == IPPROTO_TCP   ? SOCK_STREAM
                        : nProtocol == IPPROTO_UDP ? SOCK_DGRAM
                                                   : 0;
    hints.ai_protocol = nProtocol == IPPROTO_RAW ? 0 : nProtocol;
    PADDRINFOA results = nullptr;
    if (SockGetAddrInfo(lpszName, nullptr, &hints, &results) != 0)
        return;
    for (PADDRINFOA at = results; at; at = at->ai_next) {
        EndpointAddress address = {};
        if (at->ai_family == AF_INET && at->ai_addrlen >= sizeof(sockaddr_in)) {
            SetIpv4(&address, reinterpret_cast<sockaddr_in *>(at->ai_addr)->sin_addr.s_addr);
        } else if (at->ai_family == AF_INET6 && at->ai_addrlen >= sizeof(sockaddr_in6)) {
            const auto *v6 = reinterpret_cast<sockaddr_in6 *>(at->ai_addr);
            address.family = ENDPOINT_FAMILY_IPV6;
            CopyMemory(address.bytes, &v6->sin6_addr, 16);
            address.scope = v6->sin6_scope_id;
        } else {
            continue;
        }
        AddResolved(lpAddresses, address);
    }
    // The entries were copied by value into the list, so nothing there points into the results
    // once they are freed.
    SockFreeAddrInfo(results);
}

/* The race's order: the first address, then the first of the other family, then the two
 * families in turn, each in the order it came. */
static VOID InterleaveFamilies(ConnectAddresses *lpAddresses)
{
    // With one or two addresses the order is already right, whatever their families.
    if (lpAddresses->count < 3)
        return;
    EndpointAddress ordered[CONNECT_ADDRESSES_MAX];
    BOOL taken[CONNECT_ADDRESSES_MAX] = {};
    unsigned short family = lpAddresses->list[0].family;
    for (int n = 0; n < lpAddresses->count; n++) {
        // The first loop looks for the earliest unused address of the wanted family and the second
        // takes the earliest of either when that family has run out. One is always left, as each
        // round uses up exactly one, so pick is never -1 below. For example, A4 B4 C6 D4 becomes
        // A4 C6 B4 D4.
        int pick = -1;
        for (int i = 0; i < lpAddresses->count && pick < 0; i++)
            if (!taken[i] && lpAddresses->list[i].family == family)
                pick = i;
        for (int i = 0; i < lpAddresses->count && pick < 0; i++)
            if (!taken[i])
                pick = i;
        taken[pick] = TRUE;
        ordered[n] = lpAddresses->list[pick];
        family =
            ordered[n].family == ENDPOINT_FAMILY_IPV4 ? ENDPOINT_FAMILY_IPV6 : ENDPOINT_FAMILY_IPV4;
    }
    CopyMemory(lpAddresses->list, ordered, sizeof(EndpointAddress) * lpAddresses->count);
}

/* What a name's addresses become, wherever they came from: IPv4 only without the provider's
 * IPv6 calls (no IPv6 socket can be made then), the families in the race's order. FALSE when
 * none is left. */
static BOOL FinishAddressList(ConnectAddresses *lpAddresses)
{
    if (!g_socketApi.getaddrinfo) {
        // Compacts the list in place; kept never passes i, so no entry is overwritten before it
        // has been read.
        int kept = 0;
        for (int i = 0; i < lpAddresses->count; i++)
            if (lpAddresses->list[i].family == ENDPOINT_FAMILY_IPV4)
                lpAddresses->list[kept++] = lpAddresses->list[i];
        lpAddresses->count = kept;
    }
    if (lpAddresses->count == 0)
        return FALSE;
    InterleaveFamilies(lpAddresses);
    return TRUE;
}

INT ResolveAddressesHere(LPCSTR lpszHost, INT nProtocol, ConnectAddresses *lpAddresses)
{
    lpAddresses->count = 0;
    BOOL tcp = nProtocol == IPPROTO_TCP;
    EndpointAddress address = {};
    /* IPv6 text first: the dotted grammar also takes ":" between its parts ("::1"). */
    if (ParseIpv6Text(lpszHost, address.bytes, &address.scope)) {
        address.family = ENDPOINT_FAMILY_IPV6;
        // A v4-mapped literal is let through without the IPv6 calls because AddResolved turns it
        // into an IPv4 address, which an IPv4 socket can reach.
        if (!g_socketApi.getaddrinfo && !IsV4MappedAddress(address.bytes)) {
            SetLastLibraryError(LN_ERROR_ADDRESS_FAMILY);
            return ADDRESSES_FAILED;
        }
        static const BYTE kZero[16] = {};
        if (tcp && memcmp(address.bytes, kZero, sizeof(kZero)) == 0) {
            SetLastLibraryError(LN_ERROR_INVALID_HOSTADDRESS);
            return ADDRESSES_FAILED;
        }
        AddResolved(lpAddresses, address);
        return ADDRESSES_FOUND;
    }
    DWORD v4 = SockInetAddr(lpszHost);
    if (v4 != INADDR_NONE || lstrcmpA(lpszHost, BROADCAST_TEXT) == 0) {
        if (tcp && (v4 == 0 || v4 == INADDR_NONE)) {
            SetLastLibraryError(LN_ERROR_INVALID_HOSTADDRESS);
            return ADDRESSES_FAILED;
        }
        SetIpv4(&address, v4);
        AddAddress(lpAddresses, &address);
        return ADDRESSES_FOUND;
    }
    AddHostFileAddresses(lpszHost, lpAddresses);
    if (lpAddresses->count == 0)
        return ADDRESSES_NEED_RESOLVER;
    if (FinishAddressList(lpAddresses))
        return ADDRESSES_FOUND;
    // Reached when the host file gave the name only IPv6 addresses and the provider has no IPv6
    // calls. The host file's answer stands: the resolver is not asked as well.
    SetLastLibraryError(LN_ERROR_INVALID_HOSTNAME);
    return ADDRESSES_FAILED;
}

// Empties the list first, so nothing from an earlier attempt is mixed in. No answer, and answers
// of which none is usable, give the same error.
DWORD ResolveAddressesByResolver(LPCSTR lpszHost, INT nProtocol, ConnectAddresses *lpAddresses)
{
    lpAddresses->count = 0;
    AddResolverAddresses(lpszHost, nProtocol, lpAddresses);
    return FinishAddressList(lpAddresses) ? 0 : LN_ERROR_INVALID_HOSTNAME;
}

BOOL ResolveConnectAddresses(LPCSTR lpszHost, INT nProtocol, ConnectAddresses *lpAddresses)
{
    INT found = ResolveAddressesHere(lpszHost, nProtocol, lpAddresses);
    if (found != ADDRESSES_NEED_RESOLVER)
        return found == ADDRESSES_FOUND;
    // The resolver half only returns its error, so it is recorded here, on the calling thread,
    // where the caller will read it.
    DWORD error = ResolveAddressesByResolver(lpszHost, nProtocol, lpAddresses);
    if (error)
        SetLastLibraryError(error);
    return error == 0;
}

INT MakeEndpointSocketAddress(const EndpointAddress *lpAddress, WORD wPort,
                              SOCKADDR_STORAGE *lpStorage)
{
    // Clears the fields not set below, such as the IPv6 flow information and the padding of the
    // IPv4 form. The returned length is that of the family's own structure, not of the whole
    // storage.
    ZeroMemory(lpStorage, sizeof(*lpStorage));
    if (lpAddress->family == ENDPOINT_FAMILY_IPV6) {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(lpStorage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = wPort;
        CopyMemory(&v6->sin6_addr, lpAddress->bytes, 16);
        v6->sin6_scope_id = lpAddress->scope;
        return sizeof(sockaddr_in6);
    }
    auto *v4 = reinterpret_cast<sockaddr_in *>(lpStorage);
    v4->sin_family = AF_INET;
    v4->sin_port = wPort;
    CopyMemory(&v4->sin_addr, lpAddress->bytes, 4);
    return sizeof(sockaddr_in);
}

VOID RecordRemoteEndpoint(SocketRecord *record, const EndpointAddress *lpAddress, UINT nPort)
{
    // The port is kept in network order, so ConnectNextAddress can pass it on from the record
    // without converting it again.
    record->remotePort = SockHtons(static_cast<u_short>(nPort));
    if (lpAddress->family == ENDPOINT_FAMILY_IPV6) {
        record->family = AF_INET6;
        // An IPv6 peer has no IPv4 form, so this field holds INADDR_NONE. The IPv4 branch leaves
        // the IPv6 fields as they were, so check the family before reading either address.
        record->remoteAddress = INADDR_NONE;
        CopyMemory(record->remoteAddress6, lpAddress->bytes, 16);
        record->remoteScope = lpAddress->scope;
    } else {
        record->family = AF_INET;
        CopyMemory(&record->remoteAddress, lpAddress->bytes, 4);
    }
}

INT MakeSocketAddressForFamily(const EndpointAddress *lpAddress, WORD wPort, INT nFamily,
                               SOCKADDR_STORAGE *lpStorage)
{
    // An IPv6 address keeps its own form even when nFamily is AF_INET, so the caller must skip
    // those for an IPv4 socket, as ConnectNextAddress does.
    if (nFamily != AF_INET6 || lpAddress->family == ENDPOINT_FAMILY_IPV6)
        return MakeEndpointSocketAddress(lpAddress, wPort, lpStorage);
    EndpointAddress mapped = {};
    mapped.family = ENDPOINT_FAMILY_IPV6;
    mapped.bytes[10] = 0xFF;
    mapped.bytes[11] = 0xFF;
    CopyMemory(mapped.bytes + 12, lpAddress->bytes, 4);
    return MakeEndpointSocketAddress(&mapped, wPort, lpStorage);
}

BOOL BindLocalEndpoint(SOCKET hSocket, INT nFamily, DWORD dwLocalAddress, UINT nLocalPort)
{
    EndpointAddress any = {};
    any.family = nFamily == AF_INET6 ? ENDPOINT_FAMILY_IPV6 : ENDPOINT_FAMILY_IPV4;
    // For an IPv6 socket dwLocalAddress is ignored and the bytes stay zero, which is the any
    // address "::". Port 0 lets the provider choose one.
    if (nFamily != AF_INET6)
        CopyMemory(any.bytes, &dwLocalAddress, 4);
    SOCKADDR_STORAGE local;
    INT length =
        MakeEndpointSocketAddress(&any, SockHtons(static_cast<u_short>(nLocalPort)), &local);
    return SockBind(hSocket, reinterpret_cast<sockaddr *>(&local), length) != SOCKET_ERROR;
}
