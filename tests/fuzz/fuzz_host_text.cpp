// The host file's clean-up and look-up on any file text: the first line of the input is the
// name to look for (empty: look by the address 10.0.0.5), the rest is the file. The clean-up
// must stay within size + 2 bytes and end its lines, and an entry found must lie wholly inside
// the 1024-byte area (guard bytes after it stay as they were).
#include "hosts/host_text.h"
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t newline = input.find('\n');
    std::string name = newline == std::string::npos ? "" : input.substr(0, newline);
    std::string file = newline == std::string::npos ? input : input.substr(newline + 1);
    if (name.find('\0') != std::string::npos)
        name.clear();

    // Exactly size + 2 bytes, so that the sanitizer sees any write past them.
    std::vector<char> cleaned(file.size() + 2);
    unsigned lines = CleanHostFileText(file.data(), file.size(), cleaned.data());
    unsigned seen = 0;
    size_t at = 0;
    while (at < cleaned.size() && cleaned[at]) {
        size_t end = at;
        while (end < cleaned.size() && cleaned[end])
            end++;
        if (end == cleaned.size())
            abort(); // a line without its NUL
        seen++;
        at = end + 1;
    }
    if (seen != lines)
        abort();

    const size_t kArea = 1024, kGuard = 64;
    std::vector<unsigned char> area(kArea + kGuard, 0xA5);
    HostEntryLayout *entry = FindHostEntry(cleaned.data(), name.empty() ? nullptr : name.c_str(),
                                           0x0500000A, nullptr, area.data(), kArea);
    for (size_t i = kArea; i < area.size(); i++)
        if (area[i] != 0xA5)
            abort();
    if (entry) {
        const char *low = reinterpret_cast<const char *>(area.data());
        const char *high = low + kArea;
        if (!entry->h_name || entry->h_name < low || entry->h_name >= high)
            abort();
        if (strnlen(entry->h_name, static_cast<size_t>(high - entry->h_name)) ==
            static_cast<size_t>(high - entry->h_name))
            abort();
    }
    return 0;
}
