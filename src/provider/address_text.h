/*
 * address_text.h - the dotted address grammar, free of any window or socket code so that
 * it builds and is tested on its own.
 */
#ifndef CORVNET_ADDRESS_TEXT_H
#define CORVNET_ADDRESS_TEXT_H

/* Parses one to four parts separated by "." or ":" (decimal, or hexadecimal after "0x";
 * a leading "0" is not octal), the last part filling the remaining bytes. Stores the
 * address in host order and returns 1, or returns 0 when the text is not an address (a
 * number that does not fit 32 bits is refused, never wrapped round).
 * A null text is not an address; an empty one is the address 0. */
int ParseDottedAddress(const char *cp, unsigned int *lpHostOrder);

#endif
