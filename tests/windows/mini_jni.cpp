#include "mini_jni.h"

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_set>
#include <utility>

namespace minijni {

namespace {

// The slots of JNINativeInterface_ in the order of jni.h (JDK 17). Checked
// against the header at start-up for every slot the environment implements,
// and by size below.
constexpr const char* kSlotNames[] = {
    "reserved0", "reserved1", "reserved2", "reserved3", "GetVersion", "DefineClass", "FindClass",
    "FromReflectedMethod", "FromReflectedField", "ToReflectedMethod", "GetSuperclass", "IsAssignableFrom",
    "ToReflectedField", "Throw", "ThrowNew", "ExceptionOccurred", "ExceptionDescribe", "ExceptionClear",
    "FatalError", "PushLocalFrame", "PopLocalFrame", "NewGlobalRef", "DeleteGlobalRef", "DeleteLocalRef",
    "IsSameObject", "NewLocalRef", "EnsureLocalCapacity", "AllocObject", "NewObject", "NewObjectV",
    "NewObjectA", "GetObjectClass", "IsInstanceOf", "GetMethodID", "CallObjectMethod", "CallObjectMethodV",
    "CallObjectMethodA", "CallBooleanMethod", "CallBooleanMethodV", "CallBooleanMethodA", "CallByteMethod",
    "CallByteMethodV", "CallByteMethodA", "CallCharMethod", "CallCharMethodV", "CallCharMethodA",
    "CallShortMethod", "CallShortMethodV", "CallShortMethodA", "CallIntMethod", "CallIntMethodV",
    "CallIntMethodA", "CallLongMethod", "CallLongMethodV", "CallLongMethodA", "CallFloatMethod",
    "CallFloatMethodV", "CallFloatMethodA", "CallDoubleMethod", "CallDoubleMethodV", "CallDoubleMethodA",
    "CallVoidMethod", "CallVoidMethodV", "CallVoidMethodA", "CallNonvirtualObjectMethod",
    "CallNonvirtualObjectMethodV", "CallNonvirtualObjectMethodA", "CallNonvirtualBooleanMethod",
    "CallNonvirtualBooleanMethodV", "CallNonvirtualBooleanMethodA", "CallNonvirtualByteMethod",
    "CallNonvirtualByteMethodV", "CallNonvirtualByteMethodA", "CallNonvirtualCharMethod",
    "CallNonvirtualCharMethodV", "CallNonvirtualCharMethodA", "CallNonvirtualShortMethod",
    "CallNonvirtualShortMethodV", "CallNonvirtualShortMethodA", "CallNonvirtualIntMethod",
    "CallNonvirtualIntMethodV", "CallNonvirtualIntMethodA", "CallNonvirtualLongMethod",
    "CallNonvirtualLongMethodV", "CallNonvirtualLongMethodA", "CallNonvirtualFloatMethod",
    "CallNonvirtualFloatMethodV", "CallNonvirtualFloatMethodA", "CallNonvirtualDoubleMethod",
    "CallNonvirtualDoubleMethodV", "CallNonvirtualDoubleMethodA", "CallNonvirtualVoidMethod",
    "CallNonvirtualVoidMethodV", "CallNonvirtualVoidMethodA", "GetFieldID", "GetObjectField",
    "GetBooleanField", "GetByteField", "GetCharField", "GetShortField", "GetIntField", "GetLongField",
    "GetFloatField", "GetDoubleField", "SetObjectField", "SetBooleanField", "SetByteField", "SetCharField",
    "SetShortField", "SetIntField", "SetLongField", "SetFloatField", "SetDoubleField", "GetStaticMethodID",
    "CallStaticObjectMethod", "CallStaticObjectMethodV", "CallStaticObjectMethodA", "CallStaticBooleanMethod",
    "CallStaticBooleanMethodV", "CallStaticBooleanMethodA", "CallStaticByteMethod", "CallStaticByteMethodV",
    "CallStaticByteMethodA", "CallStaticCharMethod", "CallStaticCharMethodV", "CallStaticCharMethodA",
    "CallStaticShortMethod", "CallStaticShortMethodV", "CallStaticShortMethodA", "CallStaticIntMethod",
    "CallStaticIntMethodV", "CallStaticIntMethodA", "CallStaticLongMethod", "CallStaticLongMethodV",
    "CallStaticLongMethodA", "CallStaticFloatMethod", "CallStaticFloatMethodV", "CallStaticFloatMethodA",
    "CallStaticDoubleMethod", "CallStaticDoubleMethodV", "CallStaticDoubleMethodA", "CallStaticVoidMethod",
    "CallStaticVoidMethodV", "CallStaticVoidMethodA", "GetStaticFieldID", "GetStaticObjectField",
    "GetStaticBooleanField", "GetStaticByteField", "GetStaticCharField", "GetStaticShortField",
    "GetStaticIntField", "GetStaticLongField", "GetStaticFloatField", "GetStaticDoubleField",
    "SetStaticObjectField", "SetStaticBooleanField", "SetStaticByteField", "SetStaticCharField",
    "SetStaticShortField", "SetStaticIntField", "SetStaticLongField", "SetStaticFloatField",
    "SetStaticDoubleField", "NewString", "GetStringLength", "GetStringChars", "ReleaseStringChars",
    "NewStringUTF", "GetStringUTFLength", "GetStringUTFChars", "ReleaseStringUTFChars", "GetArrayLength",
    "NewObjectArray", "GetObjectArrayElement", "SetObjectArrayElement", "NewBooleanArray", "NewByteArray",
    "NewCharArray", "NewShortArray", "NewIntArray", "NewLongArray", "NewFloatArray", "NewDoubleArray",
    "GetBooleanArrayElements", "GetByteArrayElements", "GetCharArrayElements", "GetShortArrayElements",
    "GetIntArrayElements", "GetLongArrayElements", "GetFloatArrayElements", "GetDoubleArrayElements",
    "ReleaseBooleanArrayElements", "ReleaseByteArrayElements", "ReleaseCharArrayElements",
    "ReleaseShortArrayElements", "ReleaseIntArrayElements", "ReleaseLongArrayElements",
    "ReleaseFloatArrayElements", "ReleaseDoubleArrayElements", "GetBooleanArrayRegion", "GetByteArrayRegion",
    "GetCharArrayRegion", "GetShortArrayRegion", "GetIntArrayRegion", "GetLongArrayRegion",
    "GetFloatArrayRegion", "GetDoubleArrayRegion", "SetBooleanArrayRegion", "SetByteArrayRegion",
    "SetCharArrayRegion", "SetShortArrayRegion", "SetIntArrayRegion", "SetLongArrayRegion",
    "SetFloatArrayRegion", "SetDoubleArrayRegion", "RegisterNatives", "UnregisterNatives", "MonitorEnter",
    "MonitorExit", "GetJavaVM", "GetStringRegion", "GetStringUTFRegion", "GetPrimitiveArrayCritical",
    "ReleasePrimitiveArrayCritical", "GetStringCritical", "ReleaseStringCritical", "NewWeakGlobalRef",
    "DeleteWeakGlobalRef", "ExceptionCheck", "NewDirectByteBuffer", "GetDirectBufferAddress",
    "GetDirectBufferCapacity", "GetObjectRefType", "GetModule",
};
constexpr std::size_t kSlotCount = sizeof kSlotNames / sizeof kSlotNames[0];
// The table consists of pointers, so its size gives the number of slots. A jni.h with one slot
// more or fewer stops the build here, before a trap could report the wrong name or a slot stay
// null.
static_assert(sizeof(JNINativeInterface_) == kSlotCount * sizeof(void*),
              "the slot names do not match this jni.h");

// The local references JNI guarantees a native without EnsureLocalCapacity.
constexpr int kLocalCapacity = 16;

// Guard bytes around the elements handed out by GetByteArrayElements.
constexpr std::size_t kGuardSize = 16;
// A stray write of this same value into a guard goes unnoticed, since ReleaseByteArrayElements
// compares contents.
constexpr std::uint8_t kGuardByte = 0xA5;

constexpr std::uint32_t kRefMagic = 0x4A524546;  // "JREF"

// Decides which fields of an Object carry meaning. Classes are objects too, so a jclass passes
// through the same reference checks as any other handle.
enum class Kind { Class, String, ByteArray, ObjectArray, Instance, Throwable };

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::Class: return "class";
        case Kind::String: return "String";
        case Kind::ByteArray: return "byte[]";
        case Kind::ObjectArray: return "Object[]";
        case Kind::Instance: return "object";
        case Kind::Throwable: return "Throwable";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new Kind lacks its case.
    return "?";
}

// Declared ahead because Method points to an Object while Object holds a Method by value.
struct Object;

// A jmethodID: the one method a receiver class can have.
struct Method {
    Object* owner;
};

// One struct serves every kind. Objects are owned by State::heap and stay there until the Vm is
// destroyed, with no garbage collection, so a raw Object* stays valid for the life of the Vm.
struct Object {
    Kind kind;
    std::string name;                                  // Class: class name; Throwable: its class name
    // Empty means the class has no such method, and GetMethodID then raises NoSuchMethodError.
    std::optional<SendArrayResults> sendArrayResults;  // Class
    // The address of this member is the jmethodID. It stays fixed because each Object has its own
    // heap allocation and is not moved.
    Method method{nullptr};                            // Class: sendArrayResults "([B)V"
    // Strings carry the String class here as well. It stays null for byte arrays, throwables and
    // classes, whose class GetObjectClass derives from the kind.
    Object* cls = nullptr;                             // Instance: its class; ObjectArray: element class
    std::u16string chars;                              // String
    Bytes bytes;                                       // ByteArray
    std::vector<Object*> elements;                     // ObjectArray
    std::string message;                               // Throwable
    // The object's monitor.
    std::thread::id owner;
    // Counts nested entries by the owning thread. At 0 the monitor is free and the owner has no
    // meaning.
    int depth = 0;
};

// A handle given to native code is the address of a Ref, not of the Object. One object can so have
// live and dead handles side by side, and a dead Ref is kept, so late use of it is recognised
// instead of reading freed memory.
struct Ref {
    std::uint32_t magic = kRefMagic;
    Object* object = nullptr;
    std::uint64_t frameId = 0;  // 0: held by Java code (the test), never freed
    bool live = true;
};

struct Frame {
    std::uint64_t id;
    std::string native;
    std::chrono::steady_clock::time_point entered;
    std::vector<Ref*> locals;
    // Goes down when a local is deleted, while the Ref itself stays in locals. The size of locals
    // is therefore the number ever created, not the number held now.
    int liveLocals = 0;
    int peakLocals = 0;
    // Entries minus exits made while this frame was innermost. Exiting a monitor that an outer
    // native entered makes it negative, which leaveNative reports too.
    int monitorBalance = 0;
};

// The state of one thread. A JNIEnv* is cast straight back to EnvImpl*, which works because env
// sits at offset 0.
struct EnvImpl {
    JNIEnv_ env;  // must stay first: the DLL is handed &env
    Vm::State* vm;
    std::thread::id thread;
    std::vector<Frame> frames;
    // Null when nothing is pending. It belongs to the thread rather than to a frame, so an
    // exception left by an inner native is still seen by the outer one.
    Object* pending = nullptr;
};

// Filed in State::strings under the address of the buffer. The frame id lets leaveNative pick out
// what the returning native did not release.
struct StringBorrow {
    Object* string;
    std::uint64_t frameId;
    std::string native;
};

// Filed under the address of the first element, which lies kGuardSize bytes into the block. The
// block, not the element pointer, is what must be freed.
struct ArrayBorrow {
    Object* array;
    std::uint8_t* block;  // guard, elements, guard
    std::size_t size;
    std::uint64_t frameId;
    std::string native;
};

std::string hex(const std::string_view bytes) {
    std::string out;
    char buf[4];
    for (const char c : bytes) {
        // Each byte gives two digits and a space, which with the terminator fills buf exactly.
        // Without the cast a negative char would be sign-extended, and C3 would not print as two
        // digits.
        std::snprintf(buf, sizeof buf, "%02X ", static_cast<unsigned char>(c));
        out += buf;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

// JNI writes class names with slashes and Java prints them with dots: "java/lang/String" becomes
// "java.lang.String".
std::string dotted(std::string name) {
    for (char& c : name)
        if (c == '/') c = '.';
    return name;
}

}  // namespace

// The members below take no lock themselves; their callers must hold mu.
struct Vm::State {
    JNINativeInterface_ table{};
    // Not recursive: code that holds it must not call a Vm method or JNI function that locks
    // again, or the thread blocks on itself.
    mutable std::mutex mu;
    // Shared by the monitors of all objects, so a woken thread has to check again whether its own
    // monitor is free.
    std::condition_variable monitorFree;
    std::vector<std::unique_ptr<Object>> heap;
    std::vector<std::unique_ptr<Ref>> refs;
    // Allows an unknown handle to be judged by its address alone, before anything is read through
    // it.
    std::unordered_set<const Ref*> refSet;
    std::map<std::thread::id, std::unique_ptr<EnvImpl>> envs;
    std::vector<std::string> faults;
    // Keyed by address, not by text: two copies of the same string are two borrows, each to be
    // released.
    std::map<const char*, StringBorrow> strings;
    std::map<const jbyte*, ArrayBorrow> arrays;
    Object* stringClass = nullptr;
    // Keeps the class made for a name, so asking again for the class of a byte array or throwable
    // yields the same object.
    std::map<std::string, Object*> arrayClasses;
    // Null switches off the check in invokeVoid.
    Object* callbackMonitor = nullptr;
    // Starts at 1 because 0 marks a reference that belongs to no frame.
    std::uint64_t nextFrameId = 1;

    Object* make(Kind kind) {
        heap.push_back(std::make_unique<Object>());
        heap.back()->kind = kind;
        return heap.back().get();
    }

    Object* makeClass(const std::string& name, std::optional<SendArrayResults> callback) {
        Object* cls = make(Kind::Class);
        cls->name = name;
        cls->sendArrayResults = std::move(callback);
        cls->method.owner = cls;
        return cls;
    }

    Object* makeThrowable(const std::string& className, const std::string& message) {
        Object* t = make(Kind::Throwable);
        t->name = className;
        t->message = message;
        return t;
    }

    // Without a frame the reference keeps frameId 0, so no leaveNative expires it. With one, the
    // peak follows the live count: live 3 and peak 3 become 4 and 4; after two deletions live is
    // 2, and the next reference makes it 3 while the peak stays 4.
    Ref* makeRef(Object* object, Frame* frame) {
        refs.push_back(std::make_unique<Ref>());
        Ref* ref = refs.back().get();
        ref->object = object;
        refSet.insert(ref);
        if (frame) {
            ref->frameId = frame->id;
            frame->locals.push_back(ref);
            frame->peakLocals = std::max(frame->peakLocals, ++frame->liveLocals);
        }
        return ref;
    }

    // A test-side reference: held by Java code for the whole run.
    jobject javaRef(Object* object) { return reinterpret_cast<jobject>(makeRef(object, nullptr)); }

    // Looks up a reference given by the test; nullptr when it is not one.
    Object* testDeref(jobject handle) const {
        const Ref* ref = reinterpret_cast<const Ref*>(handle);
        // The set is asked before live is read, so a pointer that was not made here is not
        // dereferenced. Unlike Call::deref this records no fault.
        if (!handle || !refSet.count(ref) || !ref->live) return nullptr;
        return ref->object;
    }

    // Makes the environment on a thread's first use and keeps it, so the JNIEnv* of a thread stays
    // the same for the life of the Vm.
    EnvImpl* envFor(std::thread::id thread) {
        auto& slot = envs[thread];
        if (!slot) {
            slot = std::make_unique<EnvImpl>();
            slot->env.functions = &table;
            slot->vm = this;
            slot->thread = thread;
        }
        return slot.get();
    }
};

namespace {

// The prologue of every implemented JNI function: takes the VM lock, checks
// the thread and the pending-exception rule, and offers the helpers the
// functions share.
class Call {
public:
    // The members are initialised in the order of their declaration: the environment gives the VM,
    // and the VM gives the mutex. The vm pointer can be read before the lock is held because it is
    // set once, in envFor. The lock lasts as long as the Call object, thus for the whole JNI
    // function. A breach found here is recorded but does not stop the function.
    Call(JNIEnv* env, const char* function, bool allowedWithPending = false)
        : e_(reinterpret_cast<EnvImpl*>(env)), vm_(e_->vm), lock_(vm_->mu), function_(function) {
        if (e_->thread != std::this_thread::get_id()) fault("JNIEnv used on a thread it does not belong to");
        if (e_->pending && !allowedWithPending)
            fault("called with an exception pending (" + dotted(e_->pending->name) + ")");
    }

    EnvImpl* env() const { return e_; }
    Vm::State* vm() const { return vm_; }
    // Needed by MonitorEnter, which has to give up the mutex while it waits.
    std::unique_lock<std::mutex>& lock() { return lock_; }
    // The innermost native of this thread, or nullptr when the table is used outside enterNative
    // and leaveNative.
    Frame* frame() const { return e_->frames.empty() ? nullptr : &e_->frames.back(); }

    // Builds "native: function: text", for example "read: NewStringUTF: given a null pointer" for
    // a native entered as "read". The lock is already held, so it must not be taken again here.
    void fault(const std::string& text) {
        const std::string native = e_->frames.empty() ? "(no native running)" : e_->frames.back().native;
        vm_->faults.push_back(native + ": " + function_ + ": " + text);
    }

    // Sets the thread's pending exception, replacing an earlier one. No C++ exception is thrown:
    // as in JNI, the native runs on until it checks or returns.
    void raise(const std::string& className, const std::string& message) {
        e_->pending = vm_->makeThrowable(className, message);
    }

    // The object behind a reference argument, checked; nullptr (with a
    // fault) when it is null but must not be, or invalid, or of another kind.
    Object* deref(jobject handle, const char* what, bool nullable = false) {
        if (!handle) {
            if (!nullable) fault(std::string(what) + " is null");
            return nullptr;
        }
        const Ref* ref = reinterpret_cast<const Ref*>(handle);
        // The order matters: magic may be read only once the set has confirmed that the address is
        // a Ref.
        if (!vm_->refSet.count(ref) || ref->magic != kRefMagic) {
            fault(std::string(what) + " is not a reference");
            return nullptr;
        }
        if (!ref->live) {
            fault(std::string(what) + " is a deleted or expired local reference");
            return nullptr;
        }
        return ref->object;
    }

    // A null that is allowed comes back as nullptr without a fault, so a caller passing nullable
    // cannot tell it from a rejected handle by the result.
    Object* deref(jobject handle, const char* what, Kind kind, bool nullable = false) {
        Object* object = deref(handle, what, nullable);
        if (object && object->kind != kind) {
            fault(std::string(what) + " is a " + kindName(object->kind) + ", not a " + kindName(kind));
            return nullptr;
        }
        return object;
    }

    // Makes a new reference at each call, even for an object that already has one, and each counts
    // towards the frame's peak. A null object stays a null handle, as for an empty array element.
    jobject local(Object* object) {
        if (!object) return nullptr;
        return reinterpret_cast<jobject>(vm_->makeRef(object, frame()));
    }

private:
    EnvImpl* e_;
    Vm::State* vm_;
    std::unique_lock<std::mutex> lock_;
    const char* function_;
};

// ---- Traps for every slot the DLL has no business calling.

void recordTrap(JNIEnv* env, std::size_t slot) {
    // Works without Call, because the function's name comes from the slot number and a pending
    // exception is of no interest here.
    EnvImpl* e = reinterpret_cast<EnvImpl*>(env);
    std::lock_guard<std::mutex> lock(e->vm->mu);
    const std::string native = e->frames.empty() ? "(no native running)" : e->frames.back().native;
    e->vm->faults.push_back(native + ": unexpected JNI call " + kSlotNames[slot]);
}

// One function is instantiated per slot, since a function cannot tell through which slot it was
// called. The arguments after env are ignored, and the zero result reads as null, false or 0 where
// a pointer or integer is expected.
template <std::size_t Slot>
jlong JNICALL trap(JNIEnv* env, ...) {
    recordTrap(env, Slot);
    return 0;
}

template <std::size_t... Slots>
void fillTraps(void** slots, std::index_sequence<Slots...>) {
    ((slots[Slots] = reinterpret_cast<void*>(&trap<Slots>)), ...);
}

// ---- Strings.

const char* JNICALL GetStringUTFChars(JNIEnv* env, jstring string, jboolean* isCopy) {
    Call call(env, "GetStringUTFChars");
    Object* s = call.deref(string, "string", Kind::String);
    if (!s) return nullptr;
    // U+0000 is encoded as C0 80, so the terminator copied below is the only zero byte in the
    // buffer.
    const std::string utf = encodeModifiedUtf8(s->chars);
    // Allocated with malloc, so each place that ends the borrow uses std::free:
    // ReleaseStringUTFChars, leaveNative and the Vm destructor.
    char* copy = static_cast<char*>(std::malloc(utf.size() + 1));
    std::memcpy(copy, utf.c_str(), utf.size() + 1);
    Frame* frame = call.frame();
    call.vm()->strings[copy] = {s, frame ? frame->id : 0, frame ? frame->native : ""};
    if (isCopy) *isCopy = JNI_TRUE;
    return copy;
}

void JNICALL ReleaseStringUTFChars(JNIEnv* env, jstring string, const char* chars) {
    Call call(env, "ReleaseStringUTFChars", true);
    Object* s = call.deref(string, "string", Kind::String);
    // Searched by pointer even when the string argument was rejected, so the buffer is still freed
    // and leaveNative does not report it a second time.
    auto it = call.vm()->strings.find(chars);
    if (it == call.vm()->strings.end()) {
        call.fault("pointer did not come from GetStringUTFChars or was released already");
        return;
    }
    if (s && it->second.string != s) call.fault("released on another string than it was taken from");
    std::free(const_cast<char*>(it->first));
    call.vm()->strings.erase(it);
}

jstring JNICALL NewStringUTF(JNIEnv* env, const char* utf) {
    Call call(env, "NewStringUTF");
    if (!utf) {
        call.fault("given a null pointer");
        return nullptr;
    }
    // The view ends at the first zero byte, so the decoder sees none from here.
    const std::string_view bytes(utf);
    std::optional<std::u16string> chars = decodeModifiedUtf8(bytes);
    if (!chars) {
        call.fault("invalid modified UTF-8: " + hex(bytes));
        // The native goes on with an empty string once the fault is recorded. For the bytes C3 28
        // the decoder fails, as 28 is no continuation byte, and the fault ends in "C3 28".
        chars = std::u16string();
    }
    Object* s = call.vm()->make(Kind::String);
    s->chars = std::move(*chars);
    s->cls = call.vm()->stringClass;
    return static_cast<jstring>(call.local(s));
}

jclass JNICALL FindClass(JNIEnv* env, const char* name) {
    Call call(env, "FindClass");
    if (name && std::strcmp(name, "java/lang/String") == 0)
        return static_cast<jclass>(call.local(call.vm()->stringClass));
    // Java's String is the one class that can be found. For another name the fault tells the test,
    // and the exception gives the native what a JVM gives for a missing class.
    call.fault(std::string("class not expected: ") + (name ? name : "(null)"));
    call.raise("java/lang/NoClassDefFoundError", name ? name : "");
    return nullptr;
}

// ---- Arrays.

jsize JNICALL GetArrayLength(JNIEnv* env, jarray array) {
    Call call(env, "GetArrayLength");
    // No kind is demanded here, as byte arrays and object arrays are both accepted; the kind is
    // judged below.
    Object* a = call.deref(array, "array");
    if (!a) return 0;
    if (a->kind == Kind::ByteArray) return static_cast<jsize>(a->bytes.size());
    if (a->kind == Kind::ObjectArray) return static_cast<jsize>(a->elements.size());
    call.fault(std::string("not an array but a ") + kindName(a->kind));
    return 0;
}

jbyte* JNICALL GetByteArrayElements(JNIEnv* env, jbyteArray array, jboolean* isCopy) {
    Call call(env, "GetByteArrayElements");
    Object* a = call.deref(array, "array", Kind::ByteArray);
    if (!a) return nullptr;
    const std::size_t size = a->bytes.size();
    // The elements lie between two guards. An array of 5 takes 37 bytes: guard 0 to 15, elements
    // 16 to 20, guard 21 to 36. An empty array still gets a pointer of its own that is not null.
    auto* block = static_cast<std::uint8_t*>(std::malloc(size + 2 * kGuardSize));
    std::memset(block, kGuardByte, size + 2 * kGuardSize);
    if (size) std::memcpy(block + kGuardSize, a->bytes.data(), size);
    jbyte* elements = reinterpret_cast<jbyte*>(block + kGuardSize);
    Frame* frame = call.frame();
    call.vm()->arrays[elements] = {a, block, size, frame ? frame->id : 0, frame ? frame->native : ""};
    if (isCopy) *isCopy = JNI_TRUE;
    return elements;
}

void JNICALL ReleaseByteArrayElements(JNIEnv* env, jbyteArray array, jbyte* elements, jint mode) {
    Call call(env, "ReleaseByteArrayElements", true);
    Object* a = call.deref(array, "array", Kind::ByteArray);
    auto it = call.vm()->arrays.find(elements);
    if (it == call.vm()->arrays.end()) {
        call.fault("pointer did not come from GetByteArrayElements or was released already");
        return;
    }
    ArrayBorrow& borrow = it->second;
    if (a && borrow.array != a) call.fault("released on another array than it was taken from");
    // JNI_ABORT lets elements go unchanged (a job's bytes); any byte changed
    // in them would not reach Java.
    const bool changed =
        borrow.size && std::memcmp(borrow.array->bytes.data(), borrow.block + kGuardSize, borrow.size) != 0;
    if (mode == JNI_ABORT && changed)
        call.fault("mode JNI_ABORT after bytes were read into the elements: they do not reach Java");
    else if (mode != 0 && mode != JNI_ABORT)
        call.fault("mode " + std::to_string(mode) + " instead of 0 or JNI_ABORT");
    for (std::size_t i = 0; i < kGuardSize; ++i) {
        if (borrow.block[i] != kGuardByte || borrow.block[kGuardSize + borrow.size + i] != kGuardByte) {
            call.fault("bytes written outside the array's " + std::to_string(borrow.size) + " elements");
            break;
        }
    }
    if (mode == 0 || mode == JNI_COMMIT) {
        if (borrow.size) std::memcpy(borrow.array->bytes.data(), borrow.block + kGuardSize, borrow.size);
    }
    if (mode == JNI_COMMIT) return;
    std::free(borrow.block);
    call.vm()->arrays.erase(it);
}

jbyteArray JNICALL NewByteArray(JNIEnv* env, jsize length) {
    Call call(env, "NewByteArray");
    if (length < 0) {
        call.fault("negative length " + std::to_string(length));
        call.raise("java/lang/NegativeArraySizeException", std::to_string(length));
        return nullptr;
    }
    Object* a = call.vm()->make(Kind::ByteArray);
    a->bytes.assign(static_cast<std::size_t>(length), 0);
    return static_cast<jbyteArray>(call.local(a));
}

void JNICALL SetByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize length, const jbyte* buffer) {
    Call call(env, "SetByteArrayRegion");
    Object* a = call.deref(array, "array", Kind::ByteArray);
    if (!a) return;
    const long long size = static_cast<long long>(a->bytes.size());
    // Adding in long long prevents overflow: start 2147483647 with length 1 gives 2147483648,
    // which is rejected instead of wrapping to a negative number. A region of length 0 at the very
    // end is accepted. A rejected region leaves the array untouched.
    if (start < 0 || length < 0 || static_cast<long long>(start) + length > size) {
        call.fault("region " + std::to_string(start) + "+" + std::to_string(length) + " outside an array of " +
                   std::to_string(size));
        call.raise("java/lang/ArrayIndexOutOfBoundsException", std::to_string(start));
        return;
    }
    if (length && !buffer) {
        call.fault("null buffer");
        return;
    }
    if (length) std::memcpy(a->bytes.data() + start, buffer, static_cast<std::size_t>(length));
}

jobjectArray JNICALL NewObjectArray(JNIEnv* env, jsize length, jclass elementClass, jobject initial) {
    Call call(env, "NewObjectArray");
    Object* cls = call.deref(elementClass, "element class", Kind::Class);
    // Both arguments are looked up before the first return, so one call can report faults in both.
    Object* init = call.deref(initial, "initial element", true);
    if (!cls) return nullptr;
    if (length < 0) {
        call.fault("negative length " + std::to_string(length));
        call.raise("java/lang/NegativeArraySizeException", std::to_string(length));
        return nullptr;
    }
    // Only String arrays have their elements checked. A wrong initial value is dropped and the
    // array filled with nulls, whereas SetObjectArrayElement raises ArrayStoreException.
    if (init && cls == call.vm()->stringClass && init->kind != Kind::String) {
        call.fault(std::string("initial element is a ") + kindName(init->kind) + " in a String[]");
        init = nullptr;
    }
    Object* a = call.vm()->make(Kind::ObjectArray);
    a->cls = cls;
    // All elements point to the same initial object, as in JNI.
    a->elements.assign(static_cast<std::size_t>(length), init);
    return static_cast<jobjectArray>(call.local(a));
}

void JNICALL SetObjectArrayElement(JNIEnv* env, jobjectArray array, jsize index, jobject value) {
    Call call(env, "SetObjectArrayElement");
    Object* a = call.deref(array, "array", Kind::ObjectArray);
    Object* v = call.deref(value, "value", true);
    if (!a) return;
    if (index < 0 || static_cast<std::size_t>(index) >= a->elements.size()) {
        call.fault("index " + std::to_string(index) + " outside an array of " + std::to_string(a->elements.size()));
        call.raise("java/lang/ArrayIndexOutOfBoundsException", std::to_string(index));
        return;
    }
    if (v && a->cls == call.vm()->stringClass && v->kind != Kind::String) {
        call.fault(std::string("a ") + kindName(v->kind) + " stored into a String[]");
        call.raise("java/lang/ArrayStoreException", kindName(v->kind));
        return;
    }
    // The array keeps the object, not the handle, so the element outlives the deletion of the
    // local reference it was stored through.
    a->elements[static_cast<std::size_t>(index)] = v;
}

jobject JNICALL GetObjectArrayElement(JNIEnv* env, jobjectArray array, jsize index) {
    Call call(env, "GetObjectArrayElement");
    Object* a = call.deref(array, "array", Kind::ObjectArray);
    if (!a) return nullptr;
    if (index < 0 || static_cast<std::size_t>(index) >= a->elements.size()) {
        call.fault("index " + std::to_string(index) + " outside an array of " + std::to_string(a->elements.size()));
        call.raise("java/lang/ArrayIndexOutOfBoundsException", std::to_string(index));
        return nullptr;
    }
    // Each read creates another local reference. A loop over 20 elements that deletes none holds
    // at least 20 at once, above the 16 that leaveNative accepts.
    return call.local(a->elements[static_cast<std::size_t>(index)]);
}

// ---- References.

void JNICALL DeleteLocalRef(JNIEnv* env, jobject handle) {
    Call call(env, "DeleteLocalRef", true);
    if (!handle) return;
    if (!call.deref(handle, "reference")) return;
    Ref* ref = reinterpret_cast<Ref*>(handle);
    if (ref->frameId == 0) return;  // an argument: Java still holds the object
    // An outer native's reference may be deleted from an inner one, so all frames of this thread
    // are searched. The Ref is marked dead rather than removed, which lets deref report a second
    // deletion.
    for (Frame& frame : call.env()->frames) {
        if (frame.id == ref->frameId) {
            ref->live = false;
            --frame.liveLocals;
            return;
        }
    }
    call.fault("local reference of another thread");
}

// ---- Classes and methods.

jclass JNICALL GetObjectClass(JNIEnv* env, jobject object) {
    Call call(env, "GetObjectClass");
    Object* o = call.deref(object, "object");
    if (!o) return nullptr;
    Vm::State* vm = call.vm();
    Object* cls = nullptr;
    switch (o->kind) {
        case Kind::Instance: cls = o->cls; break;
        case Kind::String: cls = vm->stringClass; break;
        default: {
            const std::string name = o->kind == Kind::ByteArray     ? "[B"
                                     : o->kind == Kind::ObjectArray ? "[Ljava/lang/Object;"
                                     : o->kind == Kind::Throwable   ? o->name
                                                                    : "java/lang/Class";
            // The reference is to the map's own slot: the first request for a name inserts null,
            // which is filled at once and found by later requests.
            Object*& known = vm->arrayClasses[name];
            if (!known) known = vm->makeClass(name, std::nullopt);
            cls = known;
        }
    }
    return static_cast<jclass>(call.local(cls));
}

jmethodID JNICALL GetMethodID(JNIEnv* env, jclass clazz, const char* name, const char* signature) {
    Call call(env, "GetMethodID");
    Object* cls = call.deref(clazz, "class", Kind::Class);
    if (!cls || !name || !signature) return nullptr;
    // Name, signature and an existing callback must all match. The ID returned is the address that
    // invokeVoid later compares with the receiver's class.
    if (std::strcmp(name, "sendArrayResults") == 0 && std::strcmp(signature, "([B)V") == 0 && cls->sendArrayResults)
        return reinterpret_cast<jmethodID>(&cls->method);
    call.raise("java/lang/NoSuchMethodError", name);
    return nullptr;
}

// Checks the call and copies what it needs under the lock, then runs the test's callback without
// it. The inner block ends the Call and so frees the mutex; held any longer, the first JNI
// function used by the callback would block on it.
void invokeVoid(JNIEnv* env, jobject receiver, jmethodID methodId, jobject argument, const char* function) {
    SendArrayResults callback;
    Bytes bytes;
    {
        Call call(env, function);
        Object* self = call.deref(receiver, "receiver", Kind::Instance);
        Object* array = call.deref(argument, "argument", Kind::ByteArray);
        if (!self || !array) return;
        const Method* method = reinterpret_cast<const Method*>(methodId);
        // IDs are compared by address, so one obtained from another class is refused even if that
        // class has the same method.
        if (!method || method != &self->cls->method || !self->cls->sendArrayResults) {
            call.fault("method ID does not belong to the receiver's class");
            return;
        }
        Object* monitor = call.vm()->callbackMonitor;
        // The monitor must be held by this very thread; being held by another one counts as not
        // held.
        if (monitor && !(monitor->owner == std::this_thread::get_id() && monitor->depth > 0))
            call.fault("sendArrayResults called without the status read's monitor held");
        callback = *self->cls->sendArrayResults;
        bytes = array->bytes;
    }
    // Java code runs without the VM lock: it may call natives again.
    try {
        // The callback gets a copy of the bytes, so its changes do not reach the array. An
        // exception it sets through throwNew stays pending and is there for the native to find
        // after the call.
        callback(env, receiver, bytes);
    } catch (...) {
        // The Call is gone by now, so the lock is taken afresh. The catch keeps a C++ exception
        // from unwinding through the native code that made the call.
        EnvImpl* e = reinterpret_cast<EnvImpl*>(env);
        std::lock_guard<std::mutex> lock(e->vm->mu);
        e->vm->faults.push_back("sendArrayResults: the test's callback threw a C++ exception");
    }
}

void JNICALL CallVoidMethod(JNIEnv* env, jobject receiver, jmethodID method, ...) {
    va_list args;
    va_start(args, method);
    // Exactly one argument is read, because "([B)V" is the only signature GetMethodID accepts.
    jobject argument = va_arg(args, jobject);
    va_end(args);
    invokeVoid(env, receiver, method, argument, "CallVoidMethod");
}

void JNICALL CallVoidMethodV(JNIEnv* env, jobject receiver, jmethodID method, va_list args) {
    jobject argument = va_arg(args, jobject);
    invokeVoid(env, receiver, method, argument, "CallVoidMethodV");
}

void JNICALL CallVoidMethodA(JNIEnv* env, jobject receiver, jmethodID method, const jvalue* args) {
    // A null argument list becomes a null argument, which invokeVoid reports.
    invokeVoid(env, receiver, method, args ? args[0].l : nullptr, "CallVoidMethodA");
}

// ---- Exceptions.

jboolean JNICALL ExceptionCheck(JNIEnv* env) {
    Call call(env, "ExceptionCheck", true);
    return call.env()->pending ? JNI_TRUE : JNI_FALSE;
}

jthrowable JNICALL ExceptionOccurred(JNIEnv* env) {
    Call call(env, "ExceptionOccurred", true);
    // Returns a new local reference when something is pending, which counts towards the native's
    // limit; ExceptionCheck creates none.
    return static_cast<jthrowable>(call.local(call.env()->pending));
}

void JNICALL ExceptionClear(JNIEnv* env) {
    Call call(env, "ExceptionClear", true);
    call.env()->pending = nullptr;
}

// Like the JVM: prints the pending exception and clears it. Printed on
// standard output, where the library's own status lines go.
void JNICALL ExceptionDescribe(JNIEnv* env) {
    Call call(env, "ExceptionDescribe", true);
    Object* pending = call.env()->pending;
    if (!pending) return;
    std::printf("Exception in thread \"main\" %s: %s\n", dotted(pending->name).c_str(), pending->message.c_str());
    // Flushed at once, since text left in this buffer could appear after lines the DLL writes
    // through a buffer of its own.
    std::fflush(stdout);
    call.env()->pending = nullptr;
}

// ---- Monitors.

jint JNICALL MonitorEnter(JNIEnv* env, jobject object) {
    Call call(env, "MonitorEnter");
    Object* o = call.deref(object, "object");
    if (!o) return JNI_ERR;
    const std::thread::id me = std::this_thread::get_id();
    // The wait gives up the VM mutex, without which no other thread could get into MonitorExit to
    // free the monitor. A thread that already owns it passes straight through and only goes one
    // level deeper.
    call.vm()->monitorFree.wait(call.lock(), [&] { return o->depth == 0 || o->owner == me; });
    o->owner = me;
    ++o->depth;
    if (Frame* frame = call.frame()) ++frame->monitorBalance;
    return JNI_OK;
}

jint JNICALL MonitorExit(JNIEnv* env, jobject object) {
    Call call(env, "MonitorExit", true);
    Object* o = call.deref(object, "object");
    if (!o) return JNI_ERR;
    if (o->depth == 0 || o->owner != std::this_thread::get_id()) {
        call.fault("monitor not held by this thread");
        call.raise("java/lang/IllegalMonitorStateException", "");
        return JNI_ERR;
    }
    // Two entries need two exits: going from 2 to 1 keeps the owner, and going from 1 to 0 clears
    // it and wakes the waiters. All are woken because they share one condition; waking a single
    // one might pick a thread waiting for another object and leave the right one asleep.
    if (--o->depth == 0) {
        o->owner = std::thread::id();
        call.vm()->monitorFree.notify_all();
    }
    if (Frame* frame = call.frame()) --frame->monitorBalance;
    return JNI_OK;
}

std::size_t slotIndexOf(const char* name) {
    for (std::size_t i = 0; i < kSlotCount; ++i)
        if (std::strcmp(kSlotNames[i], name) == 0) return i;
    // One past the last index, which equals no real slot, so an unknown name fails the
    // constructor's comparison.
    return kSlotCount;
}

}  // namespace

// ---- Modified UTF-8.

std::optional<std::u16string> decodeModifiedUtf8(std::string_view bytes) {
    std::u16string out;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        // Tests the bounds before reading, so a sequence cut off at the end of the input counts as
        // invalid instead of being read past its end.
        auto continuation = [&](std::size_t k) {
            return i + k < bytes.size() && (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        };
        auto low6 = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i + k]) & 0x3F); };
        if (b >= 0x01 && b <= 0x7F) {
            out.push_back(b);
            i += 1;
        } else if (b >= 0xC0 && b <= 0xDF) {
            if (!continuation(1)) return std::nullopt;
            // For C3 A9: 03 shifted by 6 is 192, plus 29 hex (41) is 233, which is U+00E9.
            const unsigned value = ((b & 0x1Fu) << 6) | low6(1);
            if (value != 0 && value < 0x80) return std::nullopt;  // overlong; C0 80 is U+0000
            out.push_back(static_cast<char16_t>(value));
            i += 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            if (!continuation(1) || !continuation(2)) return std::nullopt;
            // For E2 82 AC: 8192 + 128 + 44 is 8364, which is U+20AC. Surrogates pass as ordinary
            // values, so ED A0 BD gives D83D; a character beyond U+FFFF arrives as two such
            // groups.
            const unsigned value = ((b & 0x0Fu) << 12) | (low6(1) << 6) | low6(2);
            // Smaller values have a shorter form, so E0 80 80 is refused instead of being taken as
            // U+0000.
            if (value < 0x800) return std::nullopt;
            out.push_back(static_cast<char16_t>(value));
            i += 3;
        } else {
            return std::nullopt;  // a zero byte, a lone continuation byte or a 4-byte form
        }
    }
    return out;
}

// Encodes each UTF-16 unit on its own, so a surrogate pair becomes six bytes rather than the four
// of standard UTF-8: D83D DE00 gives ED A0 BD ED B8 80.
std::string encodeModifiedUtf8(std::u16string_view chars) {
    std::string out;
    for (const char16_t c : chars) {
        // Zero is left out on purpose and falls to the two-byte branch, which turns it into C0 80.
        if (c >= 0x01 && c <= 0x7F) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// ---- The VM.

Vm::Vm() : state_(std::make_unique<State>()) {
    void** slots = reinterpret_cast<void**>(&state_->table);
    // The traps go in first, because the lines below overwrite single slots: the reserved ones
    // with null and the implemented ones with their functions.
    fillTraps(slots, std::make_index_sequence<kSlotCount>());
    for (std::size_t i = 0; i < 4; ++i) slots[i] = nullptr;  // reserved0..3

// One name serves as table member, function and text, so the three cannot drift apart. The
// member's offset divided by the pointer size is its true slot, which must match its place in
// kSlotNames. A mismatch becomes a fault that the first takeFaults returns.
#define MINIJNI_IMPLEMENT(Name)                                                                      \
    do {                                                                                             \
        state_->table.Name = &Name;                                                                  \
        if (slotIndexOf(#Name) != offsetof(JNINativeInterface_, Name) / sizeof(void*))               \
            state_->faults.push_back("mini JNI: slot name table does not match jni.h at " #Name);    \
    } while (0)
    MINIJNI_IMPLEMENT(GetStringUTFChars);
    MINIJNI_IMPLEMENT(ReleaseStringUTFChars);
    MINIJNI_IMPLEMENT(NewStringUTF);
    MINIJNI_IMPLEMENT(FindClass);
    MINIJNI_IMPLEMENT(GetArrayLength);
    MINIJNI_IMPLEMENT(GetByteArrayElements);
    MINIJNI_IMPLEMENT(ReleaseByteArrayElements);
    MINIJNI_IMPLEMENT(NewByteArray);
    MINIJNI_IMPLEMENT(SetByteArrayRegion);
    MINIJNI_IMPLEMENT(NewObjectArray);
    MINIJNI_IMPLEMENT(SetObjectArrayElement);
    MINIJNI_IMPLEMENT(GetObjectArrayElement);
    MINIJNI_IMPLEMENT(DeleteLocalRef);
    MINIJNI_IMPLEMENT(GetObjectClass);
    MINIJNI_IMPLEMENT(GetMethodID);
    MINIJNI_IMPLEMENT(CallVoidMethod);
    MINIJNI_IMPLEMENT(CallVoidMethodV);
    MINIJNI_IMPLEMENT(CallVoidMethodA);
    MINIJNI_IMPLEMENT(ExceptionCheck);
    MINIJNI_IMPLEMENT(ExceptionOccurred);
    MINIJNI_IMPLEMENT(ExceptionClear);
    MINIJNI_IMPLEMENT(ExceptionDescribe);
    MINIJNI_IMPLEMENT(MonitorEnter);
    MINIJNI_IMPLEMENT(MonitorExit);
#undef MINIJNI_IMPLEMENT
    // GetModule is the last slot and stays a trap. Checking it as well covers the names after
    // MonitorExit, the last implemented slot in table order.
    if (slotIndexOf("GetModule") != offsetof(JNINativeInterface_, GetModule) / sizeof(void*))
        state_->faults.push_back("mini JNI: slot name table does not match jni.h");

    state_->stringClass = state_->makeClass("java/lang/String", std::nullopt);
}

// The maps hold plain malloc pointers and free nothing themselves, so buffers still borrowed are
// released here. Objects and references go with their unique_ptrs.
Vm::~Vm() {
    for (auto& [chars, borrow] : state_->strings) std::free(const_cast<char*>(chars));
    for (auto& [elements, borrow] : state_->arrays) std::free(borrow.block);
}

// The result belongs to the calling thread. Used on another one, each implemented function records
// a fault.
JNIEnv* Vm::env() {
    std::lock_guard<std::mutex> lock(state_->mu);
    return &state_->envFor(std::this_thread::get_id())->env;
}

jstring Vm::newString(std::u16string_view chars) {
    std::lock_guard<std::mutex> lock(state_->mu);
    Object* s = state_->make(Kind::String);
    s->chars = std::u16string(chars);
    s->cls = state_->stringClass;
    return static_cast<jstring>(state_->javaRef(s));
}

// Widens each char to one UTF-16 unit without decoding, so the text has to be plain ASCII. The
// lock is left to newString, since taking it here too would block.
jstring Vm::newAsciiString(std::string_view text) {
    return newString(std::u16string(text.begin(), text.end()));
}

jbyteArray Vm::newByteArray(const Bytes& bytes) {
    std::lock_guard<std::mutex> lock(state_->mu);
    Object* a = state_->make(Kind::ByteArray);
    a->bytes = bytes;
    return static_cast<jbyteArray>(state_->javaRef(a));
}

jclass Vm::defineClass(const std::string& name, std::optional<SendArrayResults> sendArrayResults) {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Each call makes a new class, even for a name already used, and method IDs do not carry over
    // between them.
    return static_cast<jclass>(state_->javaRef(state_->makeClass(name, std::move(sendArrayResults))));
}

jobject Vm::newObject(jclass cls) {
    std::lock_guard<std::mutex> lock(state_->mu);
    Object* c = state_->testDeref(cls);
    Object* o = state_->make(Kind::Instance);
    o->cls = c;
    return state_->javaRef(o);
}

std::u16string Vm::stringChars(jobject string) const {
    std::lock_guard<std::mutex> lock(state_->mu);
    const Object* s = state_->testDeref(string);
    // A handle that is dead, unknown or of another kind gives an empty string, just as an empty
    // String does; isString tells them apart.
    return s && s->kind == Kind::String ? s->chars : std::u16string();
}

Bytes Vm::byteArray(jobject array) const {
    std::lock_guard<std::mutex> lock(state_->mu);
    const Object* a = state_->testDeref(array);
    return a && a->kind == Kind::ByteArray ? a->bytes : Bytes();
}

std::vector<jobject> Vm::objectArray(jobject array) const {
    std::lock_guard<std::mutex> lock(state_->mu);
    const Object* a = state_->testDeref(array);
    std::vector<jobject> out;
    if (!a || a->kind != Kind::ObjectArray) return out;
    // Each call makes fresh handles that last as long as the Vm, so handles from two calls differ
    // even for the same element. Null elements stay null, which keeps the positions.
    for (Object* element : a->elements) out.push_back(element ? state_->javaRef(element) : nullptr);
    return out;
}

bool Vm::isString(jobject ref) const {
    std::lock_guard<std::mutex> lock(state_->mu);
    const Object* o = state_->testDeref(ref);
    return o && o->kind == Kind::String;
}

bool Vm::isByteArray(jobject ref) const {
    std::lock_guard<std::mutex> lock(state_->mu);
    const Object* o = state_->testDeref(ref);
    return o && o->kind == Kind::ByteArray;
}

// Sets the exception on the calling thread, so a callback has to call it on the thread that runs
// it.
void Vm::throwNew(const std::string& className, const std::string& message) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->envFor(std::this_thread::get_id())->pending = state_->makeThrowable(className, message);
}

void Vm::setCallbackMonitor(jobject monitor) {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Stores the object rather than the handle, so any other reference to the same object
    // satisfies the check.
    state_->callbackMonitor = monitor ? state_->testDeref(monitor) : nullptr;
}

int Vm::monitorDepth(jobject monitor) const {
    std::lock_guard<std::mutex> lock(state_->mu);
    const Object* o = state_->testDeref(monitor);
    // A monitor held by another thread counts as 0 here.
    return o && o->owner == std::this_thread::get_id() ? o->depth : 0;
}

void Vm::enterNative(const char* name) {
    std::lock_guard<std::mutex> lock(state_->mu);
    EnvImpl* e = state_->envFor(std::this_thread::get_id());
    Frame frame;
    frame.id = state_->nextFrameId++;
    frame.native = name;
    frame.entered = std::chrono::steady_clock::now();
    e->frames.push_back(std::move(frame));
}

// Needs a frame opened by enterNative on this thread. Takes it off the stack first, then reports
// what the native left behind, and finally settles its references and the pending exception.
NativeExit Vm::leaveNative(jobject returned) {
    std::lock_guard<std::mutex> lock(state_->mu);
    EnvImpl* e = state_->envFor(std::this_thread::get_id());
    Frame frame = std::move(e->frames.back());
    e->frames.pop_back();
    auto fault = [&](const std::string& text) { state_->faults.push_back(frame.native + ": " + text); };

    // Picks out this frame's buffers alone, since an outer native or another thread may still be
    // using its own. Reported buffers are also freed, so they do not turn up again in
    // outstandingBorrows.
    for (auto it = state_->strings.begin(); it != state_->strings.end();) {
        if (it->second.frameId == frame.id) {
            fault("GetStringUTFChars without ReleaseStringUTFChars");
            std::free(const_cast<char*>(it->first));
            it = state_->strings.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = state_->arrays.begin(); it != state_->arrays.end();) {
        if (it->second.frameId == frame.id) {
            fault("GetByteArrayElements without ReleaseByteArrayElements");
            std::free(it->second.block);
            it = state_->arrays.erase(it);
        } else {
            ++it;
        }
    }
    if (frame.monitorBalance != 0)
        fault("returned with " + std::to_string(frame.monitorBalance) + " monitor entries not exited");
    // Judges the highest number held at any moment, so deleting the references just before
    // returning does not hide an excess.
    if (frame.peakLocals > kLocalCapacity)
        fault("held " + std::to_string(frame.peakLocals) + " local references at once (JNI guarantees " +
              std::to_string(kLocalCapacity) + ")");

    // The returned reference goes to the Java caller; every other local of
    // the frame dies.
    Ref* result = reinterpret_cast<Ref*>(returned);
    if (returned) {
        if (!state_->refSet.count(result) || !result->live) {
            fault("returned a reference that is not live");
            result = nullptr;
        }
    }
    for (Ref* ref : frame.locals) {
        // Frame 0 makes the result outlive the call and exempts it from DeleteLocalRef. A returned
        // argument is not among the locals and stays as it was.
        if (ref == result) ref->frameId = 0;
        else ref->live = false;
    }

    NativeExit exit;
    if (e->pending) {
        exit.pending = Exception{e->pending->name, e->pending->message};
        // With an outer native still running the exception stays pending, so that native sees it
        // when control comes back. At the outermost level it is cleared, and the next native
        // starts without it.
        if (e->frames.empty()) e->pending = nullptr;  // the outermost Java caller catches it
    }
    return exit;
}

std::vector<std::string> Vm::takeFaults() {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Hands over the list and leaves an empty one, so each fault is returned once.
    return std::exchange(state_->faults, {});
}

std::string Vm::callRunningLongerThan(std::uint64_t limitMs) const {
    std::lock_guard<std::mutex> lock(state_->mu);
    const auto now = std::chrono::steady_clock::now();
    std::string longest;
    std::uint64_t longestMs = 0;
    for (const auto& [id, env] : state_->envs) {
        if (env->frames.empty()) continue;
        const Frame& outermost = env->frames.front();
        const auto ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - outermost.entered).count());
        if (ms < limitMs || ms < longestMs) continue;
        longestMs = ms;
        std::ostringstream thread;
        thread << id;
        longest = outermost.native + ", " + std::to_string(ms) + " ms on thread " + thread.str();
    }
    return longest;
}

std::size_t Vm::outstandingBorrows() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Counts the buffers of all threads, including any taken while no native was running, which no
    // leaveNative collects.
    return state_->strings.size() + state_->arrays.size();
}

}  // namespace minijni
