/*
 * byte_order.h - what the byte-order calls give when the provider lacks them: on the
 * little-endian machines the library runs on, network order is the value's bytes reversed.
 * Pure, so that the test provider can share it.
 */
#ifndef CORVNET_BYTE_ORDER_H
#define CORVNET_BYTE_ORDER_H

/* The value of a 16- or 32-bit unsigned type with its bytes in the other order. */
template <typename T> constexpr T ReverseBytes(T value)
{
    static_assert(sizeof(T) == 2 || sizeof(T) == 4, "a short or a long");
    if constexpr (sizeof(T) == 2)
        return static_cast<T>((value >> 8) | (value << 8));
    else
        return (value >> 24) | ((value >> 8) & 0xFF00) | ((value << 8) & 0xFF0000) | (value << 24);
}

static_assert(ReverseBytes<unsigned short>(0x1234) == 0x3412, "two bytes swapped");
static_assert(ReverseBytes<unsigned long>(0x12345678UL) == 0x78563412UL, "four bytes reversed");

#endif
