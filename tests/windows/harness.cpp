// The harness's helpers (harness.h).
#include "harness.h"

namespace dlltests {

struct UsbInstance {
    const char* productId;
    const char* instance;          // the instance key's name
    const char* location;          // "LocationInformation"; nullptr: no such value
    const char* deviceParameters;  // "SymbolicName" under "Device Parameters"; "": the key
                                   // without that value; nullptr: no such key
};

// A is reached only through its symbolic name (nothing is mapped at the path
// built from its instance name); B and C only through the built path.
const UsbInstance kUsbInstances[] = {
    {kUsbProduct, "5&2c0e3e4&0&1", kLocationA,
     "\\??\\USB#VID_0471&PID_0055#A0001#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"},
    {kUsbProduct, "5&2c0e3e4&0&2", kLocationB, nullptr},
    {kUsbLoneProduct, "6&1f0a&0&3", nullptr, ""},
};

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes ascii(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes repeated(const Bytes& bytes, int times) {
    Bytes out;
    for (int i = 0; i < times; ++i) out = out + bytes;
    return out;
}

std::string hex(const Bytes& bytes) {
    std::string out;
    char buf[4];
    for (const std::uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        out += buf;
    }
    return out;
}

// "41 42 43", at most `limit` bytes shown.
std::string show(const Bytes& bytes, std::size_t limit) {
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        std::snprintf(buf, sizeof buf, "%02X ", bytes[i]);
        out += buf;
    }
    if (bytes.size() > limit) out += "... ";
    out += "(" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

// A Java string for messages: printable ASCII as it is, the rest as \uXXXX.
std::string show(const std::u16string& text) {
    std::string out = "\"";
    char buf[8];
    for (const char16_t c : text) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
            out += buf;
        }
    }
    return out + "\"";
}

// The Java string a printer reply becomes: each byte one character of the
// same value, up to the first zero byte and never beyond 50 bytes.
// Printed text for messages, line breaks shown as \n.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\n') out += "\\n";
        else out.push_back(c);
    }
    return out + "'";
}

std::u16string replyText(const Bytes& reply) {
    std::u16string out;
    for (std::size_t i = 0; i < reply.size() && i < 50 && reply[i] != 0; ++i) out.push_back(reply[i]);
    return out;
}

// "5F" TEXT "00", the framing the virtual printer uses for --serial-text.
Bytes framed(const std::string& text) { return Bytes{0x5F} + ascii(text) + Bytes{0x00}; }

// Padded with zeros to exactly 50 bytes: the parallel printer's identity
// reads then end on their count, not on the port's read timeout.
Bytes padded50(Bytes bytes) {
    bytes.resize(50, 0x00);
    return bytes;
}

// The identity query as the printer sees it: a status request, the serial
// request `serialRequests` times, a status request, the firmware request.
Bytes identityTraffic(int serialRequests) {
    return kStatusRequest + repeated(kSerialRequest, serialRequests) + kStatusRequest + kFirmwareRequest;
}

// How many serial requests an identity query's traffic holds, or -1 when
// the traffic is not an identity query.
int serialRequestsIn(const Bytes& traffic) {
    for (int k = 1; k <= 64; ++k)
        if (traffic == identityTraffic(k)) return k;
    return -1;
}

// Milliseconds on a precise steady clock (GetTickCount64 moves in steps).
std::uint64_t nowMs() {
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return static_cast<std::uint64_t>(now.QuadPart / (frequency.QuadPart / 1000));
}

std::vector<CommStateCall> commStateCalls;
bool commStateRecorded = false;
std::atomic<bool> commStateRecording{true};

BOOL WINAPI recordGetCommState(HANDLE handle, LPDCB dcb) {
    const BOOL result = GetCommState(handle, dcb);
    if (commStateRecording) commStateCalls.push_back({false, *dcb, result});
    return result;
}

BOOL WINAPI recordSetCommState(HANDLE handle, LPDCB dcb) {
    const DCB written = *dcb;
    const BOOL result = SetCommState(handle, dcb);
    if (commStateRecording) commStateCalls.push_back({true, written, result});
    return result;
}

std::mutex deviceHandlesLock;
std::map<HANDLE, std::string> deviceHandles;
bool deviceHandlesTracked = false;

HANDLE WINAPI trackCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                               DWORD disposition, DWORD flags, HANDLE templateFile) {
    const HANDLE h = CreateFileA(name, access, share, security, disposition, flags, templateFile);
    if (h != INVALID_HANDLE_VALUE) {
        std::lock_guard<std::mutex> lock(deviceHandlesLock);
        deviceHandles[h] = name;
    }
    return h;
}

BOOL WINAPI trackCloseHandle(HANDLE h) {
    const BOOL closed = CloseHandle(h);
    if (closed) {
        std::lock_guard<std::mutex> lock(deviceHandlesLock);
        deviceHandles.erase(h);
    }
    return closed;
}

// Points `module`'s import of `function` from `dll` at `replacement` (none:
// only looks). Returns false when the module does not import it by name.
bool redirectImport(HMODULE module, const char* dll, const char* function, void* replacement) {
    auto* base = reinterpret_cast<BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return false;
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name; ++d) {
        if (lstrcmpiA(reinterpret_cast<const char*>(base + d->Name), dll) != 0 || d->OriginalFirstThunk == 0) continue;
        auto* name = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
        auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; name->u1.AddressOfData; ++name, ++slot) {
            if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal)) continue;
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + name->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) != 0) continue;
            if (!replacement) return true;
            DWORD protection = 0;
            if (!VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE, &protection))
                return false;
            slot->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, protection, &protection);
            return true;
        }
    }
    return false;
}

std::atomic<LONGLONG> clockShiftTicks{0};
LONGLONG loadedAtTicks = 0;
bool clockShifted = false;
bool clockFromMsvcrt = false;

BOOL WINAPI shiftedQueryPerformanceCounter(LARGE_INTEGER* count) {
    const BOOL ok = QueryPerformanceCounter(count);
    count->QuadPart += clockShiftTicks.load();
    return ok;
}

// Every field of a DCB, for comparing records field by field.
struct DcbField {
    const char* name;
    unsigned long (*get)(const DCB&);
};
#define TESSVIK_DCB_FIELD(f) {#f, [](const DCB& d) { return static_cast<unsigned long>(d.f); }}
const DcbField kDcbFields[] = {
    TESSVIK_DCB_FIELD(DCBlength),   TESSVIK_DCB_FIELD(BaudRate),          TESSVIK_DCB_FIELD(fBinary),
    TESSVIK_DCB_FIELD(fParity),     TESSVIK_DCB_FIELD(fOutxCtsFlow),      TESSVIK_DCB_FIELD(fOutxDsrFlow),
    TESSVIK_DCB_FIELD(fDtrControl), TESSVIK_DCB_FIELD(fDsrSensitivity),   TESSVIK_DCB_FIELD(fTXContinueOnXoff),
    TESSVIK_DCB_FIELD(fOutX),       TESSVIK_DCB_FIELD(fInX),              TESSVIK_DCB_FIELD(fErrorChar),
    TESSVIK_DCB_FIELD(fNull),       TESSVIK_DCB_FIELD(fRtsControl),       TESSVIK_DCB_FIELD(fAbortOnError),
    TESSVIK_DCB_FIELD(fDummy2),     TESSVIK_DCB_FIELD(wReserved),         TESSVIK_DCB_FIELD(XonLim),
    TESSVIK_DCB_FIELD(XoffLim),     TESSVIK_DCB_FIELD(ByteSize),          TESSVIK_DCB_FIELD(Parity),
    TESSVIK_DCB_FIELD(StopBits),    TESSVIK_DCB_FIELD(XonChar),           TESSVIK_DCB_FIELD(XoffChar),
    TESSVIK_DCB_FIELD(ErrorChar),   TESSVIK_DCB_FIELD(EofChar),           TESSVIK_DCB_FIELD(EvtChar),
    TESSVIK_DCB_FIELD(wReserved1),
};
#undef TESSVIK_DCB_FIELD

// "Parity 0 (want 2), StopBits 1 (want 0)"; empty when the records agree.
std::string dcbDifferences(const DCB& got, const DCB& want) {
    std::string out;
    for (const DcbField& f : kDcbFields) {
        if (f.get(got) == f.get(want)) continue;
        if (!out.empty()) out += ", ";
        out += std::string(f.name) + " " + std::to_string(f.get(got)) + " (want " + std::to_string(f.get(want)) + ")";
    }
    return out;
}

std::size_t Ctx::open(const char* port, const std::string& lines) {
    Printer& p = printer(port);
    control(port, lines);
    const std::size_t mark = p.mark();
    const bool parallel = std::string(port).rfind("LPT", 0) == 0;
    const jint opened = parallel ? NATIVE(*this, openLPTDevice)(str(port)) : NATIVE(*this, openCOMDevice)(str(port));
    expectEq<long long>(opened, 1, std::string("open ") + port);
    return mark;
}

// The control lines for the parallel printer: its replies fill 50 bytes.
std::string parallelReplies(const Bytes& serial, const Bytes& firmware) {
    return "serial-reply=" + hex(padded50(serial)) + "\nfirmware-reply=" + hex(padded50(firmware)) + "\n";
}

void expectIdentity(Ctx& ctx, const Bytes& serial, const Bytes& firmware, const std::string& where) {
    ctx.expectEq(ctx.text(NATIVE(ctx, getSerialNo)()), replyText(serial), where + ": getSerialNo");
    ctx.expectEq(ctx.text(NATIVE(ctx, getFirmwareVer)()), replyText(firmware), where + ": getFirmwareVer");
}

// Bytes 0x00..0xFF in order: no printer command hides in them (0x10 is
// followed by 0x11, 0x1D by 0x1E), so the printer records them as data.
Bytes everyByteValue() {
    Bytes bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
    return bytes;
}

// ---------------------------------------------------------------------------
// USB lookup.

std::u16string u16(const char* text) { return std::u16string(text, text + std::strlen(text)); }

// Writes kUsbInstances into the registry; returns an error text, empty on success.
std::string writeUsbInstances() {
    auto setString = [](HKEY key, const char* name, const char* value) {
        return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                              static_cast<DWORD>(std::strlen(value) + 1)) == ERROR_SUCCESS;
    };
    for (const UsbInstance& u : kUsbInstances) {
        const std::string path =
            std::string("SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_0471&Pid_") + u.productId + "\\" + u.instance;
        HKEY instance = nullptr;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &instance,
                            nullptr) != ERROR_SUCCESS)
            return "cannot create HKLM\\" + path;
        bool ok = setString(instance, "DeviceDesc", "USB Printing Support");
        if (u.location) ok = ok && setString(instance, "LocationInformation", u.location);
        if (u.deviceParameters) {
            HKEY parameters = nullptr;
            ok = ok && RegCreateKeyExA(instance, "Device Parameters", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                       &parameters, nullptr) == ERROR_SUCCESS;
            if (parameters) {
                ok = ok && setString(parameters, "PortName", "USB001");
                if (*u.deviceParameters) ok = ok && setString(parameters, "SymbolicName", u.deviceParameters);
                RegCloseKey(parameters);
            }
        }
        RegCloseKey(instance);
        if (!ok) return "cannot write the values of HKLM\\" + path;
    }
    return "";
}

// The USB instances in the registry, written once per run.
void requireUsbInstances(Ctx& ctx) {
    static const std::string error = writeUsbInstances();
    if (!error.empty()) ctx.fail(error);
}

jint openUsb(Ctx& ctx, const char* productId, const char* location) {
    return NATIVE(ctx, openUSBDevice)(ctx.str(productId), ctx.str(location));
}

std::map<std::string, std::size_t> marksOf(Ctx& ctx) {
    std::map<std::string, std::size_t> marks;
    for (auto& [name, printer] : ctx.printers) marks[name] = printer.mark();
    return marks;
}

// No printer but `except` received a byte since `marks`.
void expectQuiet(Ctx& ctx, const std::map<std::string, std::size_t>& marks, const std::string& where,
                 const char* except) {
    for (auto& [name, printer] : ctx.printers)
        if (name != except) ctx.expectEq(printer.traffic(marks.at(name), 0), Bytes(), where + ": bytes at " + name);
}

}  // namespace dlltests
