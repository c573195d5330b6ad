/*
 * host_addresses.h - every address the host file gives a name, of either family: plain
 * functions over the cleaned entries, free of window, file and socket code.
 */
#ifndef CORVNET_HOST_ADDRESSES_H
#define CORVNET_HOST_ADDRESSES_H

#include "hosts/host_text.h"
#include "provider/endpoint_text.h"

/* The addresses of every entry (NUL-ended lines, then an empty one, as CleanHostFileText
 * makes them) whose name or an alias is lpszName, compared with compare (the ASCII rule when
 * null), in the file's order: dotted IPv4 lines and IPv6 lines alike, an address that comes
 * twice kept once. At most max go to lpOut; returns how many were stored. */
int CollectHostAddresses(const char *lpEntries, const char *lpszName, HostNameCompare compare,
                         EndpointAddress *lpOut, int max);

#endif
