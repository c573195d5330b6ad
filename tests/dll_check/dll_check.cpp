// Checks corvnet.dll itself: its export table is exactly the interface list, its imports
// name no sockets, security, crypto or NetBIOS module, its version block reads 4.50.4520,
// it carries its message table, and its type library, read back through LoadTypeLibEx as
// a development environment would, declares every export with the interface's parameter
// names and an entry that resolves to that export.
#include <winsock2.h>
#include <windows.h>
#include <oleauto.h>
#include <corvnet.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Inspects the built DLL as it sits in memory and on disk, comparing it with tables generated from
// the same lists that define the interface and the error texts. Macros are redefined around each
// include, so one list yields export entries, parameter names or message texts as needed. The Dll
// fixture loads the module for each test and gives access to its PE headers, while TypeLib builds
// on it and also opens the type library from the same file. The tests then compare whole maps,
// sets or strings, so an extra item fails just as a missing one does.
struct ExportEntry {
    int ordinal;
    const char *name;
    int params;
};
// The list is included with the parameter-name macro defined as nothing, so only the export rows
// remain. Both macros are undefined afterwards because the next function gives them other
// meanings.
const ExportEntry kExports[] = {
#define CORVNET_EXPORT(ordinal, name, params) {ordinal, name, params},
#define CORVNET_TYPELIB_PARAMS(name, ...)
#include "corvnet_exports.inc"
#undef CORVNET_EXPORT
#undef CORVNET_TYPELIB_PARAMS
};

std::map<std::string, std::vector<std::string>> TypelibParams()
{
    std::map<std::string, std::vector<std::string>> params;
#define CORVNET_EXPORT(ordinal, name, count)
// The parameter names arrive as an initializer list whose commas the preprocessor takes for
// argument separators. The variadic macro puts the pieces back together, so the list reaches the
// vector intact.
#define CORVNET_TYPELIB_PARAMS(name, ...) params[name] = std::vector<std::string> __VA_ARGS__;
#include "corvnet_exports.inc"
#undef CORVNET_EXPORT
#undef CORVNET_TYPELIB_PARAMS
    return params;
}

// GoogleTest builds a new fixture for each test, so each one does its own LoadLibraryA and
// matching FreeLibrary. The pointers base and nt refer to the mapped image and must not be used
// after TearDown.
struct Dll : ::testing::Test {
    HMODULE module = nullptr;
    const BYTE *base = nullptr;
    const IMAGE_NT_HEADERS *nt = nullptr; /* of this program's architecture, as the DLL's */
    void SetUp() override
    {
        module = LoadLibraryA("corvnet.dll");
        ASSERT_NE(nullptr, module);
        // For a normally loaded module the handle is the address of its mapping, which is why
        // relative virtual addresses can simply be added to it. A load as a data file would not
        // give this layout.
        base = reinterpret_cast<const BYTE *>(module);
        auto dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
        nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    }
    void TearDown() override { FreeLibrary(module); }
    // The index is one of the IMAGE_DIRECTORY_ENTRY constants. The VirtualAddress in the result is
    // relative, so callers add base to it.
    const IMAGE_DATA_DIRECTORY &Directory(int index) const
    {
        return nt->OptionalHeader.DataDirectory[index];
    }
    // Asks the loaded module for its path, so the version and type library checks read the very
    // file the loader picked from its search order.
    std::wstring Path() const
    {
        WCHAR path[MAX_PATH];
        GetModuleFileNameW(module, path, MAX_PATH);
        return path;
    }
};

TEST_F(Dll, IsADllOfItsArchitecture)
{
#ifdef _WIN64
    EXPECT_EQ(IMAGE_FILE_MACHINE_AMD64, nt->FileHeader.Machine);
#else
    EXPECT_EQ(IMAGE_FILE_MACHINE_I386, nt->FileHeader.Machine);
#endif
    EXPECT_TRUE(nt->FileHeader.Characteristics & IMAGE_FILE_DLL);
}

TEST_F(Dll, ExportsExactlyTheInterfaceByNameAndOrdinal)
{
    auto dir = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(
        base + Directory(IMAGE_DIRECTORY_ENTRY_EXPORT).VirtualAddress);
    auto names = reinterpret_cast<const DWORD *>(base + dir->AddressOfNames);
    auto ordinals = reinterpret_cast<const WORD *>(base + dir->AddressOfNameOrdinals);
    std::map<std::string, int> exported;
    // The name and ordinal arrays run in parallel. The stored ordinal is an index counted from
    // zero, so Base has to be added: with a Base of 1, a stored 4 means ordinal 5.
    for (DWORD i = 0; i < dir->NumberOfNames; i++)
        exported[reinterpret_cast<const char *>(base + names[i])] =
            static_cast<int>(ordinals[i] + dir->Base);

    std::map<std::string, int> expected;
    for (const ExportEntry &e : kExports)
        expected[e.name] = e.ordinal;
    // Comparing the maps as a whole catches a missing name, an extra one and a wrong ordinal
    // together.
    EXPECT_EQ(expected, exported);
    for (const ExportEntry &e : kExports) {
        FARPROC byName = GetProcAddress(module, e.name);
        EXPECT_NE(nullptr, byName) << e.name;
        // Looks the function up by name and by number through the loader itself. Both must lead to
        // the same address, since a program may bind either way.
        EXPECT_EQ(byName, GetProcAddress(module, MAKEINTRESOURCEA(e.ordinal))) << e.name;
    }
}

TEST_F(Dll, ImportsOnlySystemModulesAndNeverTheBoundOnes)
{
    const std::set<std::string> forbidden = {
        "WSOCK32.DLL", "WS2_32.DLL",   "SECURITY.DLL", "SECUR32.DLL",  "SCHANNEL.DLL",
        "CRYPT32.DLL", "NETAPI32.DLL", "NETBIOS.DLL",  "WSATRACE.DLL", "MSVCRT.DLL"};
    const std::set<std::string> allowed = {"KERNEL32.DLL", "USER32.DLL", "ADVAPI32.DLL"};
    auto desc = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(
        base + Directory(IMAGE_DIRECTORY_ENTRY_IMPORT).VirtualAddress);
    int count = 0;
    // The descriptor array has no count; it ends at an entry whose Name is zero.
    for (; desc->Name; desc++, count++) {
        std::string name = reinterpret_cast<const char *>(base + desc->Name);
        // Module names are matched without regard to case by the loader, so they are put in upper
        // case to match the sets.
        std::transform(name.begin(), name.end(), name.begin(), ::toupper);
        EXPECT_EQ(0u, forbidden.count(name)) << name;
        EXPECT_EQ(1u, allowed.count(name)) << name;
    }
    // Without this, an empty import table would pass, as the loop would have checked nothing.
    EXPECT_GT(count, 0);
}

TEST_F(Dll, VersionBlockReads4_50_4520)
{
    std::wstring path = Path();
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
    VS_FIXEDFILEINFO *info = nullptr;
    UINT length = 0;
    // VerQueryValueW hands back pointers into block rather than copies, so block must outlive info
    // and text. The path of a single backslash selects the fixed, binary part of the version data.
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void **>(&info), &length));
    // MAKELONG takes the low word first, so 4.50 is MAKELONG(50, 4), or 0x00040032. The second
    // half holds 4520 in its high word and 0 in its low word, making the full binary version
    // 4.50.4520.0.
    EXPECT_EQ(MAKELONG(50, 4), info->dwFileVersionMS);
    EXPECT_EQ(MAKELONG(0, 4520), info->dwFileVersionLS);
    WCHAR *text = nullptr;
    // The block name joins language 0409, US English, and code page 04B0, which is 1200, Unicode.
    // The text has three parts where the binary version has four.
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904B0\\FileVersion",
                               reinterpret_cast<void **>(&text), &length));
    EXPECT_STREQ(L"4.50.4520", text);
}

TEST_F(Dll, CarriesItsMessageTableInUsEnglish)
{
    HRSRC res = FindResourceExA(module, reinterpret_cast<LPCSTR>(RT_MESSAGETABLE),
                                MAKEINTRESOURCEA(1), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    ASSERT_NE(nullptr, res);
    char text[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, module,
                             0x8004274C, 0x409, text, sizeof(text), nullptr);
    // The count leaves out the terminator: 37 characters of text plus CR and LF make 39.
    EXPECT_EQ(39u, n);
    EXPECT_STREQ("The specified operation has timed out\r\n", text);
}

// The text of a message table entry as the module stores it, its padding cut off; empty
// when the table has no such entry.
std::string StoredMessage(HMODULE module, DWORD id)
{
    HRSRC res = FindResourceExA(module, reinterpret_cast<LPCSTR>(RT_MESSAGETABLE),
                                MAKEINTRESOURCEA(1), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    auto table = static_cast<const BYTE *>(LockResource(LoadResource(module, res)));
    if (!table)
        return {};
    auto data = reinterpret_cast<const MESSAGE_RESOURCE_DATA *>(table);
    // Each block covers a run of consecutive ids, both ends included, and an id outside all of
    // them falls through to the empty result.
    for (DWORD b = 0; b < data->NumberOfBlocks; b++) {
        const MESSAGE_RESOURCE_BLOCK &block = data->Blocks[b];
        if (id < block.LowId || id > block.HighId)
            continue;
        const BYTE *entry = table + block.OffsetToEntries;
        // Entries vary in size, so the wanted one is reached only by stepping over those before
        // it. For an id two above LowId the loop adds two lengths.
        for (DWORD skip = block.LowId; skip < id; skip++)
            entry += reinterpret_cast<const MESSAGE_RESOURCE_ENTRY *>(entry)->Length;
        auto header = reinterpret_cast<const MESSAGE_RESOURCE_ENTRY *>(entry);
        std::string text;
        if (header->Flags & MESSAGE_RESOURCE_UNICODE) {
            auto units = reinterpret_cast<const WCHAR *>(header->Text);
            // Length counts the whole entry, including the four bytes of its Length and Flags
            // fields, hence the subtraction; halving gives UTF-16 units. Stopping at the first
            // zero drops the padding. The cast keeps only the low byte, which suffices for ASCII
            // texts.
            for (size_t i = 0; i < (header->Length - 4u) / 2 && units[i]; i++)
                text += static_cast<char>(units[i]);
        } else {
            auto bytes = reinterpret_cast<const char *>(header->Text);
            for (size_t i = 0; i < header->Length - 4u && bytes[i]; i++)
                text += bytes[i];
        }
        return text;
    }
    return {};
}

struct MessageText {
    DWORD code;
    const char *name;
    std::string text; // with its line ends, each a CR LF
};

// The texts the message table must hold, made from the error table.
std::vector<MessageText> ExpectedMessageTexts()
{
    std::vector<MessageText> texts;
    // Appends one CR LF for each line end asked for, so the list holds bare text and a count. With
    // ends 2, "abc" becomes "abc\r\n\r\n".
    auto add = [&texts](DWORD code, const char *name, const char *text, int ends) {
        std::string full = text;
        for (int i = 0; i < ends; i++)
            full += "\r\n";
        texts.push_back({code, name, full});
    };
#define CORVNET_ERROR(code, name, text, ends) add(code, name, text, ends);
#include "corvnet_error_list.inc"
#undef CORVNET_ERROR
    return texts;
}

// Every text ends with CR LF, the marked ones with two, both as stored and as an
// application reading the module's table gets it (Wine's FormatMessage would add a CR to a
// bare line feed, so the stored bytes are what tells).
TEST_F(Dll, MessageTextsEndWithOneOrTheMarkedTwoCrLf)
{
    int twice = 0;
    for (const MessageText &m : ExpectedMessageTexts()) {
        // Adds one when the last four characters are two CR LF pairs. The size test comes first,
        // so the subtraction cannot wrap around on a short text.
        twice += m.text.size() > 4 && m.text.compare(m.text.size() - 4, 4, "\r\n\r\n") == 0;
        EXPECT_EQ(m.text, StoredMessage(module, m.code)) << m.name;
        char text[512];
        DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 module, m.code, 0x409, text, sizeof(text), nullptr);
        EXPECT_EQ(m.text, std::string(text, n)) << m.name;
    }
    // Pins the number of doubled endings. The comparisons above take their expected texts from the
    // list, so they would not notice a changed mark there.
    EXPECT_EQ(2, twice) << "the entries marked to end with two line ends";
}

struct TypeLib : Dll {
    ITypeLib *lib = nullptr;
    void SetUp() override
    {
        Dll::SetUp();
        CoInitialize(nullptr);
        // REGKIND_NONE reads the library without registering it, so the test leaves the registry
        // alone. The base SetUp has to come first because Path needs the loaded module.
        ASSERT_EQ(S_OK, LoadTypeLibEx(Path().c_str(), REGKIND_NONE, &lib));
    }
    void TearDown() override
    {
        // The interface is released while COM is still initialized and the DLL still loaded; lib
        // stays null if loading failed.
        if (lib)
            lib->Release();
        CoUninitialize();
        Dll::TearDown();
    }
    // Returns the first type of this kind with this name, or the first of the kind when name is
    // null. The caller owns the reference and must release it; null means no match.
    ITypeInfo *Find(TYPEKIND kind, const wchar_t *name)
    {
        for (UINT i = 0; i < lib->GetTypeInfoCount(); i++) {
            TYPEKIND k;
            BSTR n = nullptr;
            lib->GetTypeInfoType(i, &k);
            lib->GetDocumentation(i, &n, nullptr, nullptr, nullptr);
            bool match = k == kind && (!name || wcscmp(n, name) == 0);
            SysFreeString(n);
            ITypeInfo *info = nullptr;
            if (match && lib->GetTypeInfo(i, &info) == S_OK)
                return info;
        }
        return nullptr;
    }
};

// Stops at the terminator and never reads a BSTR's length prefix, so callers may pass plain wide
// literals through a cast. Null gives an empty string, and characters beyond one byte lose their
// upper part.
std::string Narrow(BSTR s)
{
    std::string out;
    for (; s && *s; s++)
        out += static_cast<char>(*s);
    return out;
}

TEST_F(TypeLib, IsNamedCorvaneLib)
{
    BSTR name = nullptr;
    // Index -1 asks for the documentation of the library itself instead of one of its types.
    ASSERT_EQ(S_OK, lib->GetDocumentation(-1, &name, nullptr, nullptr, nullptr));
    EXPECT_STREQ(L"CorvaneLib", name);
    SysFreeString(name);
}

TEST_F(TypeLib, DeclaresEveryExportWithItsParametersAndEntry)
{
    // This local hides the fixture's module handle, so the code below writes this->module when it
    // means the DLL.
    ITypeInfo *module = Find(TKIND_MODULE, nullptr);
    ASSERT_NE(nullptr, module);
    TYPEATTR *attr = nullptr;
    ASSERT_EQ(S_OK, module->GetTypeAttr(&attr));
    auto expectedParams = TypelibParams();
    std::set<std::string> declared;
    for (UINT f = 0; f < attr->cFuncs; f++) {
        FUNCDESC *desc = nullptr;
        ASSERT_EQ(S_OK, module->GetFuncDesc(f, &desc));
        BSTR names[32] = {};
        UINT count = 0;
        module->GetNames(desc->memid, names, 32, &count);
        std::string name = Narrow(names[0]);
        declared.insert(name);
        std::vector<std::string> params;
        // GetNames puts the function's own name first and its parameters after it, so a count of 3
        // means two parameters, at 1 and 2. Order matters in the comparison.
        for (UINT i = 1; i < count; i++)
            params.push_back(Narrow(names[i]));
        // Looking up an unknown name inserts an empty list, so a stray function without parameters
        // would pass here; the comparison of the two sets after the loop catches it.
        EXPECT_EQ(expectedParams[name], params) << name;
        EXPECT_EQ(CC_STDCALL, desc->callconv) << name;

        BSTR dll = nullptr, entry = nullptr;
        WORD ordinal = 0;
        ASSERT_EQ(S_OK, module->GetDllEntry(desc->memid, INVOKE_FUNC, &dll, &entry, &ordinal));
        EXPECT_STREQ(L"corvnet.dll", dll);
        // A type library entry names its function either by text or by ordinal, and entry stays
        // null in the second case.
        FARPROC target = entry ? GetProcAddress(this->module, Narrow(entry).c_str())
                               : GetProcAddress(this->module, MAKEINTRESOURCEA(ordinal));
        EXPECT_NE(nullptr, target) << name;
        EXPECT_EQ(GetProcAddress(this->module, name.c_str()), target) << name;
        for (UINT i = 0; i < count; i++)
            SysFreeString(names[i]);
        SysFreeString(dll);
        SysFreeString(entry);
        module->ReleaseFuncDesc(desc);
    }
    std::set<std::string> exported;
    for (const ExportEntry &e : kExports)
        exported.insert(e.name);
    EXPECT_EQ(exported, declared);
    module->ReleaseTypeAttr(attr);
    module->Release();
}

TEST_F(TypeLib, DeclaresTheRecordsAndConstantGroups)
{
    // Each record with its size (0: not checked).
    const struct {
        const wchar_t *name;
        ULONG size;
    } records[] = {{L"INITDATA", sizeof(INITDATAA)},
                   {L"INITDATAW", sizeof(INITDATAW)},
                   {L"SECURITYCREDENTIALS", sizeof(SECURITYCREDENTIALSA)},
                   {L"SECURITYCREDENTIALSW", 0},
                   {L"SECURITYINFO", sizeof(SECURITYINFOA)},
                   {L"SECURITYINFOW", sizeof(SECURITYINFOW)},
                   {L"SECURITYINFOEX", sizeof(SECURITYINFOEXA)},
                   {L"SECURITYINFOEXW", sizeof(SECURITYINFOEXW)},
                   {L"INETSTREAMINFO", 0},
                   {L"DLLVERSIONINFO", 0}};
    // The names without a W suffix are compared with the ANSI structures. A size mismatch would
    // mean that callers using the type library lay out the record differently from the C header.
    for (const auto &record : records) {
        ITypeInfo *info = Find(TKIND_RECORD, record.name);
        EXPECT_NE(nullptr, info) << Narrow(const_cast<BSTR>(record.name));
        if (info) {
            TYPEATTR *attr = nullptr;
            info->GetTypeAttr(&attr);
            if (record.size)
                EXPECT_EQ(record.size, attr->cbSizeInstance)
                    << Narrow(const_cast<BSTR>(record.name));
            info->ReleaseTypeAttr(attr);
            info->Release();
        }
    }
    // One or two samples from each group, not the full lists. Values are signed because enum
    // members are read as VT_I4: 0x8004274C is compared as -2147211444.
    struct {
        const wchar_t *group, *name;
        LONG value;
    } constants[] = {{L"LN_ERROR_CONSTANTS", L"LN_ERROR_OPERATION_TIMEOUT", LONG(0x8004274C)},
                     {L"INET_EVENT_CONSTANTS", L"INET_EVENT_READ", 8},
                     {L"INET_OPTION_CONSTANTS", L"INET_OPTION_SECURE", 0x10000000},
                     {L"SECURITY_PROTOCOL_CONSTANTS", L"SECURITY_PROTOCOL_TLS1", 8},
                     {L"SECURITY_PROTOCOL_CONSTANTS", L"SECURITY_PROTOCOL_UNKNOWN", 256},
                     {L"SECURITY_CIPHER_CONSTANTS", L"SECURITY_CIPHER_SKIPJACK", 16},
                     {L"SECURITY_HASH_CONSTANTS", L"SECURITY_HASH_SHA", 2},
                     {L"SECURITY_KEYEX_CONSTANTS", L"SECURITY_KEYEX_DH", 4},
                     {L"SECURITY_CERTIFICATE_CONSTANTS", L"SECURITY_CERTIFICATE_INVALID", 6},
                     {L"CREDENTIAL_CONSTANTS", L"CREDENTIAL_ACCEPT_ANY", 0xF00},
                     {L"TRACE_CONSTANTS", L"TRACE_HEXDUMP", 4},
                     {L"INET_RESULT_CONSTANTS", L"INET_ERROR", -1}};
    for (auto &c : constants) {
        ITypeInfo *info = Find(TKIND_ENUM, c.group);
        // A missing group ends the test here, since the lines below use info; a missing record
        // above only fails its own check.
        ASSERT_NE(nullptr, info) << Narrow(const_cast<BSTR>(c.group));
        TYPEATTR *attr = nullptr;
        info->GetTypeAttr(&attr);
        bool found = false;
        for (UINT v = 0; v < attr->cVars; v++) {
            VARDESC *var = nullptr;
            info->GetVarDesc(v, &var);
            BSTR name = nullptr;
            UINT n = 0;
            info->GetNames(var->memid, &name, 1, &n);
            // Members are searched by name, so their order in the enum does not matter. The found
            // flag makes an absent constant fail instead of being passed over.
            if (wcscmp(name, c.name) == 0) {
                found = true;
                EXPECT_EQ(c.value, V_I4(var->lpvarValue));
            }
            SysFreeString(name);
            info->ReleaseVarDesc(var);
        }
        EXPECT_TRUE(found) << Narrow(const_cast<BSTR>(c.name));
        info->ReleaseTypeAttr(attr);
        info->Release();
    }
}

} // namespace
