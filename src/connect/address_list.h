/*
 * address_list.h - the addresses a connect by name tries, of either family, and the socket
 * address of each.
 */
#ifndef CORVNET_ADDRESS_LIST_H
#define CORVNET_ADDRESS_LIST_H

#include "core/internal.h"
#include "provider/endpoint_text.h"

#define CONNECT_ADDRESSES_MAX 16

struct ConnectAddresses {
    EndpointAddress list[CONNECT_ADDRESSES_MAX];
    int count;
};

/* Every address the host text names, in the order a connect tries them: an IPv4 literal as
 * the connects always read it, an IPv6 literal (brackets and a zone index allowed; a
 * v4-mapped one is its IPv4 address), or a name: the lines of the thread's host file that
 * name it, else the provider's resolver (getaddrinfo in its order, or gethostbyname's list
 * from a provider without it). The families then alternate after the first address, as a
 * race of connections wants them. TCP refuses the zero and the broadcast address. FALSE with
 * the error recorded: LN_ERROR_INVALID_HOSTNAME for a name nothing resolves,
 * LN_ERROR_INVALID_HOSTADDRESS, or LN_ERROR_ADDRESS_FAMILY for IPv6 under a provider that
 * has no IPv6 calls. */
BOOL ResolveConnectAddresses(LPCSTR lpszHost, INT nProtocol, ConnectAddresses *lpAddresses);

/* The two halves of ResolveConnectAddresses. The first takes what needs no resolver (the
 * literals and the thread's host file) on the caller's thread: ADDRESSES_FOUND,
 * ADDRESSES_FAILED with the error recorded, or ADDRESSES_NEED_RESOLVER for a name neither
 * gives. The second asks the provider's resolver, on any thread: 0, or the error
 * (LN_ERROR_INVALID_HOSTNAME), which it records nowhere. */
#define ADDRESSES_FOUND 0
#define ADDRESSES_FAILED 1
#define ADDRESSES_NEED_RESOLVER 2
INT ResolveAddressesHere(LPCSTR lpszHost, INT nProtocol, ConnectAddresses *lpAddresses);
DWORD ResolveAddressesByResolver(LPCSTR lpszHost, INT nProtocol, ConnectAddresses *lpAddresses);

/* The provider's socket address of the address and port (network order) into lpStorage;
 * its length. */
INT MakeEndpointSocketAddress(const EndpointAddress *lpAddress, WORD wPort,
                              SOCKADDR_STORAGE *lpStorage);
/* The same for a socket of the family: an IPv4 address on an IPv6 (dual-stack) socket is
 * given v4-mapped. */
INT MakeSocketAddressForFamily(const EndpointAddress *lpAddress, WORD wPort, INT nFamily,
                               SOCKADDR_STORAGE *lpStorage);

/* Binds the socket of the family to the local IPv4 address and port (network order, host
 * order), an IPv6 one to any address with that port; FALSE with the provider's error left. */
BOOL BindLocalEndpoint(SOCKET hSocket, INT nFamily, DWORD dwLocalAddress, UINT nLocalPort);

/* Stores the address and port (host order) the handle connects to, of either family, and the
 * family of its peer. */
VOID RecordRemoteEndpoint(SocketRecord *record, const EndpointAddress *lpAddress, UINT nPort);

/* The Windows family (AF_INET, AF_INET6) of the address. */
inline INT EndpointFamily(const EndpointAddress *lpAddress)
{
    return lpAddress->family == ENDPOINT_FAMILY_IPV6 ? AF_INET6 : AF_INET;
}

#endif
