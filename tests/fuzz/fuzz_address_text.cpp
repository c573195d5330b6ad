// The dotted address parser on any text: no read past the terminator, and an address it
// accepts reads back the same from its four-part form.
#include "provider/address_text.h"
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Exactly the text and its terminator, so that a read beyond them is caught.
    char *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = 0;
    unsigned int address = 0;
    if (ParseDottedAddress(text, &address)) {
        char dotted[16];
        snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", address >> 24, (address >> 16) & 255,
                 (address >> 8) & 255, address & 255);
        unsigned int again = ~address;
        if (!ParseDottedAddress(dotted, &again) || again != address)
            abort();
    }
    free(text);
    return 0;
}
