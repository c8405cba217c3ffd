#include "natives.h"

#include <cstdio>
#include <string>

#include "java_text.h"
#include "jni_guards.h"
#include "port_open_close.h"
#include "print_writing.h"
#include "printer_commands.h"
#include "serial_settings.h"
#include "status_polling.h"
#include "usb_lookup.h"

using namespace tessvik;

namespace {

// Length of the returned array however many printers are found: with three locations, elements 0
// to 2 are set and 3 to 9 stay empty strings.
constexpr jsize kDeviceListSize = 10;

// The two status lines, flushed at once: the JVM buffers its own output apart.
void printStatusLine(const char* line) {
    // fputs adds no newline, so each caller ends its line itself.
    std::fputs(line, stdout);
    std::fflush(stdout);
}

// Calls the receiver's sendArrayResults(byte[]) with the status bytes while
// holding `monitor`. Returns 1 when the method is missing (its lookup error
// stays pending for the caller), else 0; an exception thrown by the callback
// is described and cleared.
int deliverStatus(JNIEnv* env, jobject receiver, jobject monitor, const std::uint8_t* bytes, std::size_t count) {
    // The callback gets a fresh array holding a copy of the bytes. The guard drops the reference
    // on every return; otherwise repeated deliveries would pile up local references until the
    // native call ends.
    LocalRef<jbyteArray> array(env, env->NewByteArray(static_cast<jsize>(count)));
    if (!array.get()) return 0;
    env->SetByteArrayRegion(array.get(), 0, static_cast<jsize>(count), reinterpret_cast<const jbyte*>(bytes));

    LocalRef<jclass> receiverClass(env, env->GetObjectClass(receiver));
    // Looked up on the receiver's runtime class, so an inherited or overriding method is found
    // too. The signature means one byte[] argument and no result.
    const jmethodID method = env->GetMethodID(receiverClass.get(), "sendArrayResults", "([B)V");
    if (!method) {
        printStatusLine("Can't find method sendArrayResults\n");
        return 1;
    }
    // An exception pending from before would make the calls below illegal in JNI, and the check
    // after the callback would mistake it for the callback's own.
    env->ExceptionClear();
    // Blocks while another thread owns the monitor. If it cannot be entered, the callback is
    // skipped.
    if (env->MonitorEnter(monitor) != JNI_OK) return 0;
    env->CallVoidMethod(receiver, method, array.get());
    // MonitorExit may be called with an exception pending, so the monitor is released before the
    // exception is looked at, and a throwing callback cannot leave it locked.
    env->MonitorExit(monitor);
    if (env->ExceptionCheck()) {
        printStatusLine("Error occured Returning status back\n");
        env->ExceptionDescribe();
        env->ExceptionClear();
    }
    return 0;
}

jint readStatus(JNIEnv* env, jobject self, jbyteArray status, jobject monitor, PortKind kind) {
    JavaByteElements elements(env, status, GiveBack::Changes);
    if (!elements.data() || !monitor) return 0;
    return pollStatus(kind, elements.data(), elements.size(), [&](const std::uint8_t* bytes, std::size_t count) {
        return deliverStatus(env, self, monitor, bytes, count);
    });
}

jint writeData(JNIEnv* env, jbyteArray data, int (*write)(const std::uint8_t*, std::size_t)) {
    JavaByteElements elements(env, data, GiveBack::Nothing);
    if (!elements.data()) return -1;
    return write(elements.data(), elements.size());
}

// The converted string is a temporary that lives to the end of the full expression, so c_str()
// stays valid while NewStringUTF copies it.
jstring newJavaString(JNIEnv* env, const std::string& bytes) { return env->NewStringUTF(toModifiedUtf8(bytes).c_str()); }

}  // namespace

extern "C" {

JNIEXPORT jobjectArray JNICALL Java_jpos_PortComm_USBWinComm_getUSBDevices(JNIEnv* env, jobject, jstring productId) {
    JavaStringChars id(env, productId);
    LocalRef<jclass> stringClass(env, env->FindClass("java/lang/String"));
    // FindClass leaves its exception pending, so Java sees that rather than the null.
    if (!stringClass.get()) return nullptr;
    LocalRef<jstring> empty(env, env->NewStringUTF(""));
    // Every element starts as a reference to the same empty string, so no slot is null before the
    // loop fills the first ones.
    const jobjectArray list = env->NewObjectArray(kDeviceListSize, stringClass.get(), empty.get());
    if (!list || !id.get()) return list;

    jsize position = 0;
    for (const std::string& location : listUsbPrinters(id.get())) {
        // Each reference is dropped at the end of its round; the array holds its own reference to
        // the string.
        LocalRef<jstring> text(env, env->NewStringUTF(location.c_str()));
        env->SetObjectArrayElement(list, position++, text.get());
    }
    return list;
}

JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_openUSBDevice(JNIEnv* env, jobject, jstring productId,
                                                                    jstring location) {
    JavaStringChars id(env, productId);
    JavaStringChars place(env, location);
    // A null pointer here also covers a string the VM could not read, not just a null argument.
    if (!id.get() || !place.get()) return 0;
    return findUsbPrinter(id.get(), place.get());
}

JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_openCOMDevice(JNIEnv* env, jobject, jstring name) {
    JavaStringChars chars(env, name);
    // Only null is answered here; an empty name is still passed to openComDevice.
    return chars.get() ? openComDevice(chars.get()) : 0;
}

JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_openLPTDevice(JNIEnv* env, jobject, jstring name) {
    JavaStringChars chars(env, name);
    return chars.get() ? openLptDevice(chars.get()) : 0;
}

JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_closeUSBDevice(JNIEnv*, jobject) { return closeUsbDevice(); }

JNIEXPORT void JNICALL Java_jpos_PortComm_USBWinComm_closeCOMDevice(JNIEnv*, jobject) { closeComDevice(); }

JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_closeLPTDevice(JNIEnv*, jobject) { return closeLptDevice(); }

JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_setBaudRate(JNIEnv*, jobject, jint rate) {
    return setBaudRate(static_cast<int>(rate));
}

JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_setParity(JNIEnv*, jobject, jint parity) {
    return setParity(static_cast<int>(parity));
}

JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_setStopBit(JNIEnv*, jobject, jint stopBits) {
    return setStopBit(static_cast<int>(stopBits));
}

JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_setDataBit(JNIEnv*, jobject, jint dataBits) {
    return setDataBit(static_cast<int>(dataBits));
}

JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_setFlowControl(JNIEnv* env, jobject, jstring mode) {
    JavaStringChars chars(env, mode);
    return chars.get() ? setFlowControl(chars.get()) : 0;
}

JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_writeUSBData(JNIEnv* env, jobject, jbyteArray data) {
    return writeData(env, data, writeUsbData);
}

JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_writeCOMData(JNIEnv* env, jobject, jbyteArray data) {
    return writeData(env, data, writeComData);
}

JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_writeLPTData(JNIEnv* env, jobject, jbyteArray data) {
    return writeData(env, data, writeLptData);
}

JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_readUSBData(JNIEnv* env, jobject self, jbyteArray status,
                                                                  jobject monitor) {
    return readStatus(env, self, status, monitor, PortKind::Usb);
}

JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_readCOMData(JNIEnv* env, jobject self, jbyteArray status,
                                                                  jobject monitor) {
    return readStatus(env, self, status, monitor, PortKind::Com);
}

JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_readLPTData(JNIEnv* env, jobject self, jbyteArray status,
                                                                  jobject monitor) {
    return readStatus(env, self, status, monitor, PortKind::Lpt);
}

JNIEXPORT jstring JNICALL Java_jpos_PortComm_USBWinComm_getSerialNo(JNIEnv* env, jobject) {
    // The result of copyIdentityReplies lasts until the whole expression ends, so its serialReply
    // can be read while the Java string is being built.
    return newJavaString(env, replyBytes(copyIdentityReplies().serialReply));
}

JNIEXPORT jstring JNICALL Java_jpos_PortComm_USBWinComm_getFirmwareVer(JNIEnv* env, jobject) {
    return newJavaString(env, replyBytes(copyIdentityReplies().firmwareReply));
}

}  // extern "C"
