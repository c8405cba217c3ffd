// Reads the version resource and the application manifest of our Windows
// binaries back through Windows' own API, as Explorer's Details tab and the
// loader see them, and checks them against the version the build was given.
//
//   version_check.exe VERSION COMMIT FILE NAME MANIFEST [FILE NAME MANIFEST ...]
//
// COMMIT is the expected source commit ("-" when the build was not made in a
// git checkout). NAME is the file's OriginalFilename; MANIFEST is "manifest"
// when the file must carry an application manifest as resource 1, "-" when not.
// One PASS/FAIL line per check, then "N passed, M failed".
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// Only check() changes these two tallies. A result that bypasses it would not reach the summary
// line or the exit code.
int passed = 0;
int failed = 0;

// A failure is recorded but stops nothing, so one run reports as many problems as it can. A caller
// whose next step depends on the result must test the condition again and leave by itself.
void check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "PASS" : "FAIL", what.c_str());
    (ok ? passed : failed)++;
}

std::wstring widen(const std::string& text) {
    return std::wstring(text.begin(), text.end());  // our arguments are ASCII
}

std::string narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// The string field NAME of the first translation, or "(missing)".
std::wstring stringField(const std::vector<BYTE>& block, const wchar_t* name) {
    struct Translation { WORD language; WORD codePage; };
    Translation* translations = nullptr;
    UINT size = 0;
    // The size of this block is in bytes, so it must cover one whole language and code page pair
    // before translations[0] is read.
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                        reinterpret_cast<void**>(&translations), &size) || size < sizeof(Translation))
        return L"(missing)";
    wchar_t path[128];
    // The string table is named by the pair in hex, four digits each: language 0x0409 with code
    // page 0x04B0 gives \StringFileInfo\040904b0\FileVersion.
    std::swprintf(path, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translations[0].language,
                  translations[0].codePage, name);
    wchar_t* value = nullptr;
    if (!VerQueryValueW(block.data(), path, reinterpret_cast<void**>(&value), &size) || !value)
        return L"(missing)";
    // The pointer leads into the caller's block; returning a wstring copies the text out of it.
    return value;
}

void checkVersion(const std::string& file, const std::string& name, const std::string& version,
                  const std::string& commit) {
    const std::wstring path = widen(file);
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    check(size > 0, name + ": has a version resource (GetFileVersionInfoSizeW " +
                        std::to_string(size) + ", error " + std::to_string(GetLastError()) + ")");
    if (size == 0) return;
    std::vector<BYTE> block(size);
    check(GetFileVersionInfoW(path.c_str(), 0, size, block.data()) != 0,
          name + ": GetFileVersionInfoW reads it");

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    // The root path "\" yields the binary block, which is stored separately from the strings below
    // and can disagree with them.
    if (VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize) && fixed) {
        char numbers[64];
        // Each DWORD packs two 16-bit parts: MS 0x00010002 with LS 0x00030000 prints "1.2.3". The
        // fourth part is left out of this text, but the comparison of the LS words still requires
        // it to match between file and product version.
        std::snprintf(numbers, sizeof numbers, "%lu.%lu.%lu",
                      static_cast<unsigned long>(HIWORD(fixed->dwFileVersionMS)),
                      static_cast<unsigned long>(LOWORD(fixed->dwFileVersionMS)),
                      static_cast<unsigned long>(HIWORD(fixed->dwFileVersionLS)));
        check(numbers == version && fixed->dwFileVersionMS == fixed->dwProductVersionMS &&
                  fixed->dwFileVersionLS == fixed->dwProductVersionLS,
              name + ": fixed file and product version " + numbers);
    } else {
        check(false, name + ": has a fixed file info block");
    }

    // "tool.exe" gives "tool"; a name without a dot is kept whole, because rfind then returns
    // npos.
    const std::string base = name.substr(0, name.rfind('.'));
    struct Expected { const wchar_t* field; std::string value; };
    const Expected expected[] = {
        {L"FileVersion", version},
        {L"ProductVersion", version},
        {L"OriginalFilename", name},
        {L"InternalName", base},
        {L"SourceCommit", commit == "-" ? "" : commit},
        {L"Comments", commit == "-" ? "Built outside a git checkout" : "Built from commit " + commit},
    };
    for (const auto& e : expected) {
        const std::string got = narrow(stringField(block, e.field));
        check(got == e.value, name + ": " + narrow(e.field) + " = '" + got + "'");
    }
    // No expected value is passed in for these four, so they only have to be present and not
    // empty.
    for (const wchar_t* field : {L"ProductName", L"FileDescription", L"CompanyName", L"LegalCopyright"}) {
        const std::string got = narrow(stringField(block, field));
        check(!got.empty() && got != "(missing)", name + ": " + narrow(field) + " = '" + got + "'");
    }
}

void checkManifest(const std::string& file, const std::string& name, bool wanted) {
    // Mapping the file as data runs none of its code and resolves no imports, so a DLL can be
    // inspected without whatever it depends on.
    HMODULE image = LoadLibraryExW(widen(file).c_str(), nullptr,
                                   LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    check(image != nullptr, name + ": loads as a resource file");
    if (!image) return;
    HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
    if (!wanted) {
        check(found == nullptr, name + ": carries no application manifest");
        FreeLibrary(image);
        return;
    }
    check(found != nullptr, name + ": application manifest is resource 1");
    if (found) {
        HGLOBAL loaded = LoadResource(image, found);
        const char* text = static_cast<const char*>(LockResource(loaded));
        // Resource data has no terminating NUL, so the length comes from SizeofResource. The copy
        // is complete before FreeLibrary unmaps the image.
        const std::string manifest(text ? text : "", text ? SizeofResource(image, found) : 0);
        // These are plain text searches, not XML parsing: single quotes around the level, or a
        // space before "/>" in the entries below, would fail the check.
        check(manifest.find("level=\"asInvoker\"") != std::string::npos &&
                  manifest.find("requireAdministrator") == std::string::npos &&
                  manifest.find("highestAvailable") == std::string::npos,
              name + ": manifest runs asInvoker, never elevated");
        struct Os { const char* name; const char* id; };
        const Os systems[] = {
            {"Windows 7", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"},
            {"Windows 8", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"},
            {"Windows 8.1", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}"},
            {"Windows 10 and 11", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"},
        };
        for (const auto& os : systems)
            check(manifest.find(std::string("<supportedOS Id=\"") + os.id + "\"/>") != std::string::npos,
                  name + ": manifest declares " + os.name);
    }
    FreeLibrary(image);
}

}  // namespace

int main(int argc, char** argv) {
    // One file makes argc 6, two make it 9; a count such as 7 means an incomplete triple and ends
    // with exit code 2, distinct from 1 for failed checks.
    if (argc < 6 || (argc - 3) % 3 != 0) {
        std::fprintf(stderr, "usage: version_check VERSION COMMIT FILE NAME MANIFEST [...]\n");
        return 2;
    }
    const std::string version = argv[1];
    const std::string commit = argv[2];
    for (int i = 3; i + 2 < argc; i += 3) {
        checkVersion(argv[i], argv[i + 1], version, commit);
        checkManifest(argv[i], argv[i + 1], std::string(argv[i + 2]) == "manifest");
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    std::fflush(stdout);
    return failed == 0 ? 0 : 1;
}
