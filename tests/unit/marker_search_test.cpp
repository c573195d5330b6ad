// The end-marker search of the stream reader, alone: where a marker is found in a run of
// bytes fed one at a time.
#include "transfer/marker_search.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The 1-based position of the byte that completes the marker first, 0 when none does.
size_t FirstEnd(const std::string &marker, const std::string &bytes)
{
    std::vector<DWORD> fallback(marker.size());
    MarkerSearch search;
    StartMarkerSearch(&search, reinterpret_cast<const BYTE *>(marker.data()),
                      static_cast<DWORD>(marker.size()), fallback.data());
    for (size_t i = 0; i < bytes.size(); i++) {
        if (FeedMarkerSearch(&search, static_cast<BYTE>(bytes[i])))
            return i + 1;
    }
    return 0;
}

// What a search from the start of the text finds, done the slow way.
size_t FirstEndBySearch(const std::string &marker, const std::string &bytes)
{
    size_t at = bytes.find(marker);
    return at == std::string::npos ? 0 : at + marker.size();
}

TEST(MarkerSearch, FindsTheMarkerWhereverItBegins)
{
    struct Case {
        const char *marker, *bytes;
        size_t end;
    } cases[] = {
        {"\r\n.\r\n", "AB\r\n.\r\nmore", 7},
        // An empty line before the dot breaks the first partial match inside the marker.
        {"\r\n.\r\n", "\r\n\r\n.\r\n", 7},
        {"\r\n.\r\n", "\r\n\r\n\r\n.\r\nX", 9},
        {"\r\n.\r\n", "\r\n.\r", 0},
        {"aab", "aaab", 4},
        {"abab", "abaabab", 7},
        {"x", "abcx", 4},
        {"x", "abc", 0},
        {"\r\n\r\n", "HTTP/1.0 200 OK\r\nA: b\r\n\r\nbody", 25},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.end, FirstEnd(c.marker, c.bytes)) << c.marker << " in " << c.bytes;
}

// Every marker and text over a two-letter alphabet up to small lengths: the search agrees
// with a plain search of the whole text.
TEST(MarkerSearch, AgreesWithAPlainSearchOnEveryShortInput)
{
    auto word = [](unsigned bits, unsigned length) {
        std::string s;
        for (unsigned i = 0; i < length; i++)
            s += (bits >> i) & 1 ? 'b' : 'a';
        return s;
    };
    for (unsigned ml = 1; ml <= 5; ml++) {
        for (unsigned mb = 0; mb < (1u << ml); mb++) {
            std::string marker = word(mb, ml);
            for (unsigned tl = 0; tl <= 10; tl++) {
                for (unsigned tb = 0; tb < (1u << tl); tb++) {
                    std::string text = word(tb, tl);
                    ASSERT_EQ(FirstEndBySearch(marker, text), FirstEnd(marker, text))
                        << marker << " in " << text;
                }
            }
        }
    }
}

// The search starts afresh after a find: the next marker is found from the byte after.
TEST(MarkerSearch, StartsAfreshAfterAFind)
{
    std::string marker = "aa";
    std::vector<DWORD> fallback(marker.size());
    MarkerSearch search;
    StartMarkerSearch(&search, reinterpret_cast<const BYTE *>(marker.data()), 2, fallback.data());
    std::vector<int> ends;
    std::string bytes = "aaaa";
    for (size_t i = 0; i < bytes.size(); i++)
        if (FeedMarkerSearch(&search, static_cast<BYTE>(bytes[i])))
            ends.push_back(static_cast<int>(i + 1));
    EXPECT_EQ((std::vector<int>{2, 4}), ends);
}

} // namespace
