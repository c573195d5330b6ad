// The per-thread host file: loading real files from the temporary directory in their
// usual layouts, what the thread then resolves from them, which file is reported, and
// that one thread's file is invisible to every other thread.
#include "library_fixture.h"
#include "transfer_support.h"
#include <string.h>
#include <string>

namespace {

// Packs the parts with the first in the lowest byte, the order an address has in memory on a
// little-endian machine: Address(10, 0, 0, 5) is 0x0500000A.
DWORD Address(BYTE a, BYTE b, BYTE c, BYTE d)
{
    // The first three parts are promoted to int and stay positive when shifted. The last is cast
    // first because a part of 128 or more, shifted by 24, would reach the sign bit of an int.
    return a | b << 8 | c << 16 | static_cast<DWORD>(d) << 24;
}

// The name InetGetHostNameA gives for the address, or "<error>".
std::string NameOf(DWORD address)
{
    char name[512];
    int length = InetGetHostNameA(address, name, sizeof(name));
    // The string is built from the returned length, not from the terminator, so a wrong count
    // shows up as a wrong name in the comparisons.
    return length == INET_ERROR ? "<error>" : std::string(name, length);
}

// Names under the reserved top-level domain never resolve through the provider.
const char *const kAlpha = "alpha.corvnet.invalid";

// The copying rule both path queries share: the length needed for a null buffer, the path
// whole, cut to a short buffer with its terminator, nothing for a count of 0; the W forms the
// same in UTF-16, whatever count they are given.
void ExpectPathCopies(INT(WINAPI *getA)(LPSTR, INT), INT(WINAPI *getW)(LPWSTR, INT),
                      const std::string &expected)
{
    const int length = static_cast<int>(expected.size());
    EXPECT_EQ(length, getA(nullptr, 0)) << "a null buffer measures";
    char path[MAX_PATH];
    EXPECT_EQ(length, getA(path, sizeof(path)));
    // Compared without regard to case, since Windows paths ignore it and the two sides may come
    // from different calls that spell a folder differently.
    EXPECT_EQ(0, lstrcmpiA(expected.c_str(), path)) << path;
    char shortPath[8];
    memset(shortPath, 'x', sizeof(shortPath));
    // A count of 5 leaves room for four characters and the terminator, so a path starting with
    // C:\Windows comes back as C:\W with the result 4.
    EXPECT_EQ(4, getA(shortPath, 5));
    EXPECT_EQ(std::string(path, 4), shortPath);
    // Index 4 holds the terminator. Index 5 is the first byte past the given count and must still
    // hold the fill character.
    EXPECT_EQ('x', shortPath[5]);
    memset(shortPath, 'x', sizeof(shortPath));
    // A real buffer with a count of 0 returns 0, unlike the null buffer above, which returns the
    // length needed with the same count.
    EXPECT_EQ(0, getA(shortPath, 0));
    EXPECT_EQ('x', shortPath[0]);

    wchar_t wide[MAX_PATH];
    EXPECT_EQ(length, getW(nullptr, 0));
    // The W form counts characters, so it gets MAX_PATH. The byte size of the array would promise
    // twice the room there is.
    EXPECT_EQ(length, getW(wide, MAX_PATH));
    EXPECT_EQ(static_cast<size_t>(length), wcslen(wide));
    // A count far beyond the buffer is taken as the caller's word, and costs nothing.
    EXPECT_EQ(length, getW(wide, 0x7FFFFFFF));
    wchar_t shortWide[8];
    wmemset(shortWide, L'x', 8);
    EXPECT_EQ(4, getW(shortWide, 5));
    EXPECT_EQ(0, wmemcmp(wide, shortWide, 4));
    EXPECT_EQ(L'\0', shortWide[4]);
    EXPECT_EQ(L'x', shortWide[5]);
    wmemset(shortWide, L'x', 8);
    EXPECT_EQ(0, getW(shortWide, 0));
    EXPECT_EQ(L'x', shortWide[0]);
}

using HostFile = LibraryTest;

TEST_F(HostFile, LoadsTheUsualLayoutsLineByLine)
{
    struct Case {
        const char *what;
        std::string file;
        // Counts lines that still hold something once the comment is cut off, not names: the first
        // case has a localhost line and a line with two names, which makes 2.
        int entries;
    } cases[] = {
        {"spaces and a comment",
         "127.0.0.1   localhost\n10.0.0.5 alpha.corvnet.invalid beta.corvnet.invalid #office\n", 2},
        {"CR LF",
         "127.0.0.1   localhost\r\n10.0.0.5 alpha.corvnet.invalid beta.corvnet.invalid "
         "#office\r\n",
         2},
        {"tabs", "10.0.0.5\talpha.corvnet.invalid\t\tbeta.corvnet.invalid\n", 1},
        {"no LF at the end", "# hosts\n\n10.0.0.5 alpha.corvnet.invalid beta.corvnet.invalid", 1},
        {"comment inside a word",
         "10.0.0.5 alpha.corvnet.invalid beta.corvnet.invalid#office.corvnet.invalid\n", 1},
        {"leading white space and high bytes",
         "\t  10.0.0.5\xa0\xff"
         "alpha.corvnet.invalid   beta.corvnet.invalid  \r\n",
         1},
    };
    // One file is rewritten for each case. Loading replaces the previous entries rather than
    // adding to them, so the counts do not grow from case to case.
    ScratchFile file("hosts-layouts");
    for (const Case &c : cases) {
        ASSERT_TRUE(file.Write(c.file));
        EXPECT_EQ(c.entries, InetSetHostFileA(file.path.c_str())) << c.what;
        // Asks for the second name on the line in another case, which covers both names after the
        // first and matching without regard to case.
        EXPECT_EQ(Address(10, 0, 0, 5), InetGetHostAddressA("BETA.corvnet.invalid")) << c.what;
        EXPECT_EQ(kAlpha, NameOf(Address(10, 0, 0, 5))) << c.what;
        // In the case with the comment inside a word, the # ends the beta name and hides the text
        // glued to it, so the office name must stay unknown.
        EXPECT_EQ(INET_ADDRESS_NONE, InetGetHostAddressA("office.corvnet.invalid")) << c.what;
        EXPECT_EQ(LN_ERROR_INVALID_HOSTNAME, InetGetLastError()) << c.what;
    }
    // Null unloads the file and returns 0, a result distinct from INET_ERROR.
    EXPECT_EQ(0, InetSetHostFileA(nullptr));
}

TEST_F(HostFile, CommentsAndBlankLinesAloneLoadNothing)
{
    ScratchFile file("hosts-empty");
    for (const char *content : {"# nothing here\r\n\r\n   \t\n#10.0.0.5 alpha\n", ""}) {
        ASSERT_TRUE(file.Write(content));
        InetSetLastError(LN_ERROR_INVALID_HANDLE);
        EXPECT_EQ(0, InetSetHostFileA(file.path.c_str())) << content;
        // Plants an error so that the 0 read below proves the path query cleared it, rather than
        // that nothing had failed before.
        InetSetLastError(LN_ERROR_INVALID_HANDLE);
        char path[MAX_PATH] = "untouched";
        EXPECT_EQ(0, InetGetHostFileA(path, sizeof(path)));
        EXPECT_EQ(0u, InetGetLastError()) << "no file loaded is no error";
        EXPECT_EQ(0, InetGetHostFileA(nullptr, 0));
    }
}

TEST_F(HostFile, ReportsTheFullPathOfTheLoadedFile)
{
    ScratchFile file("hosts-path");
    ASSERT_TRUE(file.Write("10.0.0.5 alpha.corvnet.invalid\n"));
    char full[MAX_PATH];
    int cchFull = static_cast<int>(GetFullPathNameA(file.path.c_str(), MAX_PATH, full, nullptr));
    ASSERT_GT(cchFull, 0);
    ASSERT_EQ(1, InetSetHostFileA(file.path.c_str()));

    // Has to run while the file is loaded, because the path goes away with the entries when null
    // is set below.
    ExpectPathCopies(InetGetHostFileA, InetGetHostFileW, std::string(full, cchFull));

    EXPECT_EQ(0, InetSetHostFileA(nullptr));
    char path[MAX_PATH];
    EXPECT_EQ(0, InetGetHostFileA(path, sizeof(path)));
    EXPECT_EQ(INET_ADDRESS_NONE, InetGetHostAddressA(kAlpha)) << "the file is gone";
}

TEST_F(HostFile, BareNameIsFoundInTheCurrentDirectory)
{
    ScratchFile file("hosts-bare");
    ASSERT_TRUE(file.Write("10.0.0.5 alpha.corvnet.invalid\n"));
    char saved[MAX_PATH];
    // The current directory belongs to the whole process, so it is saved here and put back right
    // after the load. A test that left it changed would affect those that follow.
    ASSERT_GT(GetCurrentDirectoryA(MAX_PATH, saved), 0u);
    std::string dir = file.path.substr(0, file.path.rfind('\\'));
    std::string bare = file.path.substr(file.path.rfind('\\') + 1);
    ASSERT_TRUE(SetCurrentDirectoryA(dir.c_str()));
    // The result is kept and checked only after the directory is restored, since a failing ASSERT
    // at this point would return from the test and skip the restore.
    int entries = InetSetHostFileA(bare.c_str());
    SetCurrentDirectoryA(saved);
    EXPECT_EQ(1, entries);
    // The look-up runs with the old directory back in place, so the loaded entries must not depend
    // on where the bare name was found.
    EXPECT_EQ(Address(10, 0, 0, 5), InetGetHostAddressA(kAlpha));
    char path[MAX_PATH];
    ASSERT_GT(InetGetHostFileA(path, sizeof(path)), 0);
    EXPECT_EQ(0, lstrcmpiA(file.path.c_str(), path)) << "kept as a full path";
}

TEST_F(HostFile, MissingFileDiscardsTheOneLoadedBefore)
{
    ScratchFile file("hosts-missing");
    ASSERT_TRUE(file.Write("10.0.0.5 alpha.corvnet.invalid\n"));
    // Nothing is written under this name, so its path leads to no file.
    ScratchFile missing("hosts-not-there");
    for (const char *name : {missing.path.c_str(), "corvnet-no-such-hosts-file.txt"}) {
        // Loaded again in each round, because the failed load below throws the entries away and
        // the next name needs something to discard.
        ASSERT_EQ(1, InetSetHostFileA(file.path.c_str()));
        ASSERT_EQ(Address(10, 0, 0, 5), InetGetHostAddressA(kAlpha));
        EXPECT_EQ(INET_ERROR, InetSetHostFileA(name));
        EXPECT_EQ(LN_ERROR_FILE_NOT_FOUND, InetGetLastError());
        // A failed load is not a step without effect: the earlier file's path and entries are both
        // gone, as if null had been set.
        EXPECT_EQ(0, InetGetHostFileA(nullptr, 0));
        EXPECT_EQ(INET_ADDRESS_NONE, InetGetHostAddressA(kAlpha)) << name;
    }
    // A directory is found but cannot be read as a file.
    ASSERT_EQ(1, InetSetHostFileA(file.path.c_str()));
    std::string dir = file.path.substr(0, file.path.rfind('\\'));
    EXPECT_EQ(INET_ERROR, InetSetHostFileA(dir.c_str()));
    EXPECT_EQ(INET_ADDRESS_NONE, InetGetHostAddressA(kAlpha));
}

TEST_F(HostFile, WideNamesLoadAndLongOnesAreRefusedSafely)
{
    ScratchFile file("hosts-wide");
    ASSERT_TRUE(file.Write("10.0.0.5 alpha.corvnet.invalid\n"));
    EXPECT_EQ(1, InetSetHostFileW(file.WidePath().c_str()));
    EXPECT_EQ(Address(10, 0, 0, 5), InetGetHostAddressW(L"ALPHA.corvnet.invalid"));
    // Far longer than MAX_PATH. The name is reported as a file not found, and like other failed
    // loads it drops the file loaded before.
    std::wstring longName(5000, L'h');
    EXPECT_EQ(INET_ERROR, InetSetHostFileW(longName.c_str()));
    EXPECT_EQ(LN_ERROR_FILE_NOT_FOUND, InetGetLastError());
    EXPECT_EQ(INET_ADDRESS_NONE, InetGetHostAddressA(kAlpha));
    EXPECT_EQ(0, InetSetHostFileW(nullptr));
    EXPECT_EQ(0, InetSetHostFileW(L""));
}

// A line of 2000 names, one name of 2000 characters: entries that do not fit the thread's
// 1024-byte look-up area are refused whole; the lines after them still count.
TEST_F(HostFile, EntriesTooLargeForTheLookUpAreaAreRefused)
{
    // Builds a single line of more than 40,000 characters, so the entry cannot fit the 1024-byte
    // area although each name on it is short.
    std::string manyNames = "10.0.0.6";
    for (int i = 0; i < 2000; i++)
        manyNames += " n" + std::to_string(i) + ".corvnet.invalid";
    const std::string longName(300, 'l'), hugeName(2000, 'h');
    ScratchFile file("hosts-large");
    ASSERT_TRUE(file.Write(manyNames + " alpha.corvnet.invalid\n" +
                           "10.0.0.6 small.corvnet.invalid\n" + "10.0.0.7 alpha.corvnet.invalid\n" +
                           "10.0.0.8 " + longName + "\n" + "10.0.0.9 " + hugeName + "\n" +
                           "10.0.0.9 after.corvnet.invalid\n"));
    // All six lines count, the two oversized ones included: size matters when an entry is looked
    // up, not when the file is loaded.
    ASSERT_EQ(6, InetSetHostFileA(file.path.c_str()));
    EXPECT_EQ(Address(10, 0, 0, 7), InetGetHostAddressA(kAlpha));
    // This name stands within the first 1024 bytes of its line, so not finding it shows that an
    // oversized entry is not used in part either.
    EXPECT_EQ(INET_ADDRESS_NONE, InetGetHostAddressA("n5.corvnet.invalid"));
    // The oversized line has the same address and comes first. Had it been used, the answer would
    // have been n0.corvnet.invalid.
    EXPECT_EQ("small.corvnet.invalid", NameOf(Address(10, 0, 0, 6)));
    EXPECT_EQ("after.corvnet.invalid", NameOf(Address(10, 0, 0, 9)));
    EXPECT_EQ(INET_ADDRESS_NONE, InetGetHostAddressA(hugeName.c_str()));
    // A name of 300 characters fits, and comes back whole or cut to the buffer.
    EXPECT_EQ(Address(10, 0, 0, 8), InetGetHostAddressA(longName.c_str()));
    EXPECT_EQ(longName, NameOf(Address(10, 0, 0, 8)));
    char cut[128];
    EXPECT_EQ(127, InetGetHostNameA(Address(10, 0, 0, 8), cut, sizeof(cut)));
    EXPECT_EQ(longName.substr(0, 127), cut);
    EXPECT_EQ(0, InetSetHostFileA(nullptr));
}

// The library is started on the test's thread only. The other threads never initialise, and each
// reads its error inside the same callback because the last error is kept per thread.
TEST(HostFileThreads, AThreadWithoutStateHasNoHostFile)
{
    ASSERT_TRUE(StartLibrary());
    EXPECT_EQ(static_cast<DWORD>(INET_ERROR), OnOtherThread([]() -> DWORD {
                  return static_cast<DWORD>(InetSetHostFileA("C:\\hosts"));
              }));
    EXPECT_EQ(LN_ERROR_NETWORK_NOT_INITIALIZED, OnOtherThread([]() -> DWORD {
                  InetSetHostFileA(nullptr);
                  return InetGetLastError();
              }));
    EXPECT_EQ(LN_ERROR_NETWORK_NOT_INITIALIZED, OnOtherThread([]() -> DWORD {
                  // The 1 stands for an unexpected length and keeps that failure apart from the
                  // error code the test waits for.
                  return InetGetHostFileA(nullptr, 0) == 0 ? InetGetLastError() : 1;
              }));
    StopLibrary();
}

// Two threads, each with its own file, looking up at the same time: each sees its own
// entries only, and the first thread's file outlives the second's.
TEST(HostFileThreads, EachThreadSeesOnlyTheFileItLoaded)
{
    ASSERT_TRUE(StartLibrary());
    ScratchFile mine("hosts-thread-a"), theirs("hosts-thread-b");
    ASSERT_TRUE(mine.Write("10.0.0.1 shared.corvnet.invalid mine.corvnet.invalid\n"));
    ASSERT_TRUE(theirs.Write("10.0.0.2 shared.corvnet.invalid theirs.corvnet.invalid\n"));
    ASSERT_EQ(1, InetSetHostFileA(mine.path.c_str()));

    struct Worker {
        const char *path, *own, *other;
        DWORD address;
        // A manual-reset event: one SetEvent releases both workers, and it stays set for a worker
        // that reaches the wait late.
        HANDLE start;
        static DWORD WINAPI Run(LPVOID p)
        {
            Worker *w = static_cast<Worker *>(p);
            if (!InetInitializeA(nullptr, nullptr))
                return 1;
            // Each check has its own bit and the sum becomes the thread's exit code: 20, for
            // example, means that loading (4) and the repeated look-ups (16) failed.
            DWORD failures = 0;
            // Worker c asks for a name that the main thread's file already lists at this moment,
            // so an answer here would mean that entries leak between threads.
            if (InetGetHostAddressA(w->own) != INET_ADDRESS_NONE)
                failures |= 2; // not loaded yet: nothing of another thread's file shows
            if (InetSetHostFileA(w->path) != 1)
                failures |= 4;
            WaitForSingleObject(w->start, 10000);
            // The other file's own name goes to the provider, which does not know it.
            if (InetGetHostAddressA(w->other) != INET_ADDRESS_NONE)
                failures |= 8;
            for (int i = 0; i < 200; i++) {
                char name[64];
                if (InetGetHostAddressA("shared.corvnet.invalid") != w->address ||
                    InetGetHostNameA(w->address, name, sizeof(name)) <= 0 ||
                    lstrcmpA(name, "shared.corvnet.invalid") != 0)
                    failures |= 16;
            }
            // Worker c unloads the same file on disk that the main thread has loaded. The main
            // thread's entries must survive this, which the checks after the wait confirm.
            InetSetHostFileA(nullptr);
            InetUninitialize();
            return failures;
        }
    };
    HANDLE start = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Worker b = {theirs.path.c_str(), "theirs.corvnet.invalid", "mine.corvnet.invalid",
                Address(10, 0, 0, 2), start};
    Worker c = {mine.path.c_str(), "mine.corvnet.invalid", "theirs.corvnet.invalid",
                Address(10, 0, 0, 1), start};
    // The workers get pointers to locals of this test, so b and c must stay alive until both
    // threads have ended; the wait below sees to that.
    HANDLE threads[2] = {CreateThread(nullptr, 0, Worker::Run, &b, 0, nullptr),
                         CreateThread(nullptr, 0, Worker::Run, &c, 0, nullptr)};
    // Gives the workers time to load and reach the wait, so that the look-ups overlap. The result
    // does not depend on it, since the event stays set.
    Sleep(50);
    SetEvent(start);
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(Address(10, 0, 0, 1), InetGetHostAddressA("shared.corvnet.invalid"));
    // The limit of 20 seconds is longer than the 10 seconds a worker may spend waiting for the
    // event.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, threads, TRUE, 20000));
    for (HANDLE t : threads) {
        // A value no check expects, so a failed GetExitCodeThread is not mistaken for the 0 of a
        // clean run.
        DWORD code = 99;
        GetExitCodeThread(t, &code);
        EXPECT_EQ(0u, code);
        CloseHandle(t);
    }
    CloseHandle(start);
    EXPECT_EQ(Address(10, 0, 0, 1), InetGetHostAddressA("mine.corvnet.invalid"));
    EXPECT_EQ(INET_ADDRESS_NONE, InetGetHostAddressA("theirs.corvnet.invalid"));
    EXPECT_EQ("shared.corvnet.invalid", NameOf(Address(10, 0, 0, 1)));
    StopLibrary();
}

TEST(HostFileDefault, IsTheSystemsHostsFileAndNeedsNoInitialisation)
{
    char system[MAX_PATH];
    UINT cchSystem = GetSystemDirectoryA(system, MAX_PATH);
    ASSERT_GT(cchSystem, 0u);
    // No StartLibrary comes before this: the default path is available without it. With the system
    // directory C:\Windows\System32 the expected text is C:\Windows\System32\drivers\etc\hosts.
    ExpectPathCopies(InetGetDefaultHostFileA, InetGetDefaultHostFileW,
                     std::string(system, cchSystem) + "\\drivers\\etc\\hosts");
}

} // namespace
