// A small stand-in for the JVM, enough to drive Tessvik.dll through its
// exports under Wine. The DLL sees a real JNIEnv whose function table
// implements exactly the calls the natives make; every other slot is a trap
// that records "unexpected JNI call <name>".
//
// Besides answering, the environment checks what -Xcheck:jni checks:
//   - every GetStringUTFChars / GetByteArrayElements is given back, with the
//     pointer it returned, on the same string or array, arrays with mode 0
//     (JNI_ABORT only when no byte was written into the elements);
//     bytes written outside an array's elements are caught by guard bytes;
//   - no JNI function other than the ones allowed is called while an
//     exception is pending;
//   - references are live (not deleted, not from a finished native frame)
//     and of the right kind; no native frame holds more than 16 local
//     references at once;
//   - NewStringUTF gets valid modified UTF-8;
//   - monitors are entered and exited in pairs, and sendArrayResults runs with
//     the status read's monitor held by the calling thread;
//   - an environment is only used on its own thread.
// Every misuse is recorded as a fault naming the native that was running;
// the test collects them with takeFaults().
#pragma once

#include <jni.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace minijni {

using Bytes = std::vector<std::uint8_t>;

// The Java method sendArrayResults(byte[]) of a receiver class. Runs on the
// thread that called CallVoidMethod; it may call natives through the same
// env (a nested native frame) or throw with Vm::throwNew.
using SendArrayResults = std::function<void(JNIEnv* env, jobject self, const Bytes& status)>;

struct Exception {
    std::string className;  // "java/lang/NoSuchMethodError"
    std::string message;
};

// What one native call left behind besides its result.
struct NativeExit {
    std::optional<Exception> pending;  // the exception the caller sees thrown
};

class Vm {
public:
    Vm();
    ~Vm();
    Vm(const Vm&) = delete;
    Vm& operator=(const Vm&) = delete;

    // The calling thread's environment (made on first use).
    JNIEnv* env();

    // --- The Java side: objects made by the test. They stay valid for the
    // whole run, like references held by Java code.
    jstring newString(std::u16string_view chars);
    jstring newAsciiString(std::string_view text);
    jbyteArray newByteArray(const Bytes& bytes);
    // A class; with a callback it has sendArrayResults "([B)V", without
    // (std::nullopt) it has no such method.
    jclass defineClass(const std::string& name, std::optional<SendArrayResults> sendArrayResults);
    jobject newObject(jclass cls);

    // Reading Java values (any live reference).
    std::u16string stringChars(jobject string) const;
    Bytes byteArray(jobject array) const;
    std::vector<jobject> objectArray(jobject array) const;  // elements, as test references
    bool isString(jobject ref) const;
    bool isByteArray(jobject ref) const;

    // Throws from Java code (a callback): sets this thread's pending exception.
    void throwNew(const std::string& className, const std::string& message);

    // The monitor the next status reads pass: sendArrayResults must run with
    // it held by the calling thread (nullptr: no check).
    void setCallbackMonitor(jobject monitor);
    // How often the calling thread holds `monitor` now.
    int monitorDepth(jobject monitor) const;

    // --- Native frames. callNative runs `body` (which calls one export) as
    // a native method: local references made inside die when it returns, a
    // reference it returns is handed to the caller, borrowed strings and
    // arrays must have been given back, monitors entered must have been
    // exited. At the outermost level the pending exception is reported and
    // cleared (the test is the Java caller that catches it); in a nested
    // frame (a callback calling a native) it stays pending and travels on.
    template <typename Body>
    auto callNative(const char* name, Body&& body) {
        using Result = decltype(body());
        enterNative(name);
        if constexpr (std::is_void_v<Result>) {
            body();
            return leaveNative(nullptr);
        } else {
            Result value = body();
            jobject returned = nullptr;
            if constexpr (std::is_convertible_v<Result, jobject>) returned = value;
            NativeExit exit = leaveNative(returned);
            return std::pair<Result, NativeExit>(value, exit);
        }
    }

    // Faults recorded since the last call, oldest first.
    std::vector<std::string> takeFaults();

    // Gets not yet given back, on all threads (0 between native calls).
    std::size_t outstandingBorrows() const;

    // The longest-running outermost native call on any thread when it has run
    // for `limitMs` or more ("writeCOMData, 31200 ms on thread 12"), else "":
    // what a JVM's thread dump would show of a call that blocks.
    std::string callRunningLongerThan(std::uint64_t limitMs) const;

    struct State;

private:
    void enterNative(const char* name);
    NativeExit leaveNative(jobject returned);

    std::unique_ptr<State> state_;
};

// Decodes modified UTF-8 (the JNI form: U+0000 as C0 80, supplementary
// characters as two 3-byte surrogates, no 4-byte forms). nullopt when the
// bytes are not valid modified UTF-8.
std::optional<std::u16string> decodeModifiedUtf8(std::string_view bytes);
std::string encodeModifiedUtf8(std::u16string_view chars);

}  // namespace minijni
