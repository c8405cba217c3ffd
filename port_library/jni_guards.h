// Borrowing from Java for the length of one native call. Each guard gives
// back what it took when it goes out of scope, on every path.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>

namespace tessvik {

// A Java string as a NUL-terminated modified-UTF-8 byte string.
// get() is null when the string was null or could not be read.
class JavaStringChars {
public:
    JavaStringChars(JNIEnv* env, jstring string)
        : env_(env), string_(string), chars_(string ? env->GetStringUTFChars(string, nullptr) : nullptr) {}
    ~JavaStringChars() {
        if (chars_) env_->ReleaseStringUTFChars(string_, chars_);
    }
    JavaStringChars(const JavaStringChars&) = delete;
    JavaStringChars& operator=(const JavaStringChars&) = delete;

    const char* get() const { return chars_; }

private:
    JNIEnv* env_;
    jstring string_;
    const char* chars_;
};

// What giving a byte[]'s elements back does: bytes written into them reach
// the Java array (mode 0), or they are only let go (JNI_ABORT: a job's bytes
// are never changed, and the JVM's copy of a 4 MiB job is not copied back).
enum class GiveBack { Changes, Nothing };

// The elements of a Java byte[], given back as `giveBack` says. data() is
// null when the array was null or could not be reached.
class JavaByteElements {
public:
    JavaByteElements(JNIEnv* env, jbyteArray array, GiveBack giveBack)
        : env_(env),
          array_(array),
          elements_(array ? env->GetByteArrayElements(array, nullptr) : nullptr),
          size_(elements_ ? static_cast<std::size_t>(env->GetArrayLength(array)) : 0),
          mode_(giveBack == GiveBack::Changes ? 0 : JNI_ABORT) {}
    ~JavaByteElements() {
        if (elements_) env_->ReleaseByteArrayElements(array_, elements_, mode_);
    }
    JavaByteElements(const JavaByteElements&) = delete;
    JavaByteElements& operator=(const JavaByteElements&) = delete;

    std::uint8_t* data() const { return reinterpret_cast<std::uint8_t*>(elements_); }
    std::size_t size() const { return size_; }

private:
    JNIEnv* env_;
    jbyteArray array_;
    jbyte* elements_;
    std::size_t size_;
    jint mode_;
};

// A local reference deleted at the end of its scope.
template <typename Ref>
class LocalRef {
public:
    LocalRef(JNIEnv* env, Ref ref) : env_(env), ref_(ref) {}
    ~LocalRef() {
        if (ref_) env_->DeleteLocalRef(ref_);
    }
    LocalRef(const LocalRef&) = delete;
    LocalRef& operator=(const LocalRef&) = delete;

    Ref get() const { return ref_; }

private:
    JNIEnv* env_;
    Ref ref_;
};

}  // namespace tessvik
