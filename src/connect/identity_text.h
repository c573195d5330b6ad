/*
 * identity_text.h - the text the identity queries hand out, free of any socket or window
 * code: the address string of a port command, the hardware address, the alias list a
 * caller's buffer receives, the NetBIOS adapter choice and the all-digit port text.
 */
#ifndef CORVNET_IDENTITY_TEXT_H
#define CORVNET_IDENTITY_TEXT_H

/* The longest texts the formatters make, without their terminator. */
#define ADDRESS_STRING_MAX 23   /* "255,255,255,255,255,255" */
#define PHYSICAL_ADDRESS_MAX 17 /* "FF:FF:FF:FF:FF:FF" */

/* "a,b,c,d,h,l": the four address bytes in network order (the address as it lies in
 * memory), then the high and low byte of the host-order port. lpszText holds at least
 * ADDRESS_STRING_MAX + 1 characters; returns the text's length. */
int FormatAddressString(unsigned long dwAddressNet, unsigned short nPort, char *lpszText);

/* "XX:XX:XX:XX:XX:XX" of the six bytes in order, upper-case hexadecimal. lpszText holds at
 * least PHYSICAL_ADDRESS_MAX + 1 characters; returns the text's length. */
int FormatPhysicalAddress(const unsigned char *lpBytes, char *lpszText);

/* How an alias list fared in the caller's buffer. */
enum AliasListResult {
    ALIAS_LIST_OK,            /* copied (or measured without a buffer) */
    ALIAS_LIST_NO_ROOM,       /* a name did not fit: an invalid buffer size */
    ALIAS_LIST_NO_FINAL_ROOM, /* every name fitted, the final terminator did not */
};

/* Lays the official name and then each alias of the null-ended list one after the other,
 * each with its terminator, and one more terminator after the last, into lpBuffer of
 * cbBuffer bytes; a null lpBuffer only measures. *lpcbNeeded gets the bytes the whole list
 * takes, final terminator included (also when it does not fit). */
AliasListResult CopyAliasList(const char *lpszName, char *const *lpAliases, char *lpBuffer,
                              int cbBuffer, int *lpcbNeeded);

/* Whether every character of the non-empty text is a decimal digit; *lpnValue gets the
 * number it spells, held at 65536 once beyond (so that any such text is out of range). */
bool DecimalPortText(const char *lpszText, unsigned long *lpnValue);

/* Whether an adapter's status qualifies for the hardware address: an address not all
 * zero, an Ethernet (0xFF) or token-ring (0xFE) adapter, a maximum datagram size of 512
 * and session packets of 0xFFFF. */
bool AdapterQualifies(const unsigned char *lpAddress, unsigned char nAdapterType,
                      unsigned short nMaxDatagram, unsigned short nMaxSessionPacket);

#endif
