/*
 * Natives of tessvik.bench.BenchNative: the floor the port library is
 * measured against, and the process counters of the resource run.
 *
 * The floor is the shortest sequence of system calls that does what a
 * library call must do on the same pty (or a TCP connection to a printer of
 * the same kind on 127.0.0.1): the same bytes, the same mandated
 * waits, nothing else (no lock, no slot, no timeouts bookkeeping, no
 * callback). It is called from Java through JNI like the library, so the
 * transition into native code and the copy of the data out of the Java array
 * are on both sides of the comparison.
 *
 * Counters: open file descriptors (/proc/self/fd), bytes of the C heap in
 * use (mallinfo2: every arena plus mmapped blocks) and the JVM's JNI
 * references (JVMTI FollowReferences, roots only: JNI globals and JNI
 * locals, per thread).
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <jni.h>
#include <jvmti.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/sockios.h>
#include <termios.h>
#include <time.h>
#include <strings.h>
#include <unistd.h>

static const unsigned char kStatusQuery[12] = {0x10, 0x04, 0x01, 0x10, 0x04, 0x02,
                                               0x10, 0x04, 0x03, 0x10, 0x04, 0x04};

static void sleepMs(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

static int writeFully(int fd, const unsigned char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        done += (size_t)n;
    }
    return 1;
}

/* Up to `capacity` bytes, giving up `timeoutMs` after the last byte (or the
 * start): the 4-byte status answer is normally all there after the 50 ms wait,
 * and then this is one poll and one read. */
static size_t readUpTo(int fd, unsigned char* buffer, size_t capacity, int timeoutMs) {
    size_t got = 0;
    while (got < capacity) {
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ssize_t n = read(fd, buffer + got, capacity - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    return got;
}

/* The status exchange that precedes every write: request, 50 ms, answer. */
static int statusExchange(int fd, unsigned char* reply, size_t* got) {
    if (!writeFully(fd, kStatusQuery, sizeof kStatusQuery)) return 0;
    sleepMs(50);
    *got = readUpTo(fd, reply, 4, 50);
    return 1;
}

/* The bytes of a Java array in native memory: one copy, as any caller needs. */
typedef struct {
    unsigned char small[4096];
    unsigned char* bytes;
    size_t size;
} Copied;

static int copyIn(JNIEnv* env, jbyteArray array, Copied* c) {
    c->size = (size_t)(*env)->GetArrayLength(env, array);
    c->bytes = c->size <= sizeof c->small ? c->small : malloc(c->size);
    if (!c->bytes) return 0;
    (*env)->GetByteArrayRegion(env, array, 0, (jsize)c->size, (jbyte*)c->bytes);
    return 1;
}

static void copyDone(Copied* c) {
    if (c->bytes != c->small) free(c->bytes);
}

JNIEXPORT jint JNICALL Java_tessvik_bench_BenchNative_openFloor(JNIEnv* env, jclass cls, jstring path) {
    (void)cls;
    const char* name = (*env)->GetStringUTFChars(env, path, NULL);
    if (!name) return -1;
    int fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    (*env)->ReleaseStringUTFChars(env, path, name);
    return fd;
}

/* A blocking TCP connection to 127.0.0.1:port with TCP_NODELAY, as the
 * library's; the descriptor, or -1. */
JNIEXPORT jint JNICALL Java_tessvik_bench_BenchNative_connectFloor(JNIEnv* env, jclass cls, jint port) {
    (void)env;
    (void)cls;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons((uint16_t)port);
    int on = 1;
    if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

JNIEXPORT void JNICALL Java_tessvik_bench_BenchNative_closeFloor(JNIEnv* env, jclass cls, jint fd) {
    (void)env;
    (void)cls;
    if (fd >= 0) close(fd);
}

/* What writeCOMData must do on a working port: status request, 50 ms, read
 * the answer, write the data. 1 or -1 like the library. */
JNIEXPORT jint JNICALL Java_tessvik_bench_BenchNative_floorWrite(JNIEnv* env, jclass cls, jint fd, jbyteArray data) {
    (void)cls;
    Copied c;
    if (!copyIn(env, data, &c)) return -1;
    unsigned char reply[4];
    size_t got = 0;
    int ok = statusExchange(fd, reply, &got) && writeFully(fd, c.bytes, c.size);
    copyDone(&c);
    return ok ? 1 : -1;
}

/* The confirmation the library waits for, done the same way: a status request
 * right after the job, then its four answers. A status answer is one byte of
 * shape 0xx1xx10; answers come in the order of the requests, so the first
 * `earlier` answer-shaped bytes belong to requests sent before the job. A byte
 * is an answer to this request only if the printer has acknowledged the
 * request (SIOCOUTQ == 0, looked at right after the read that brought it):
 * an answer cannot come before its request arrived. Bytes of another shape
 * (automatic status) are passed over. A close or a reset before the fourth
 * answer is a failure, and so is no answer within kConfirmMs. */
static long long nowMs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

enum { kConfirmMs = 10000 };

static int isStatusAnswer(unsigned char b) { return (b & 0x93) == 0x12; }

static int confirmDelivery(int fd, size_t earlier) {
    if (!writeFully(fd, kStatusQuery, sizeof kStatusQuery)) return 0;
    const long long deadline = nowMs() + kConfirmMs;
    size_t answered = 0;
    unsigned char buffer[64];
    while (answered < 4) {
        long long left = deadline - nowMs();
        if (left <= 0) return 0;
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, (int)left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return 0;
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return 0; /* closed or reset before the answers */
        int queued = 0;
        if (ioctl(fd, SIOCOUTQ, &queued) != 0) return 0;
        for (ssize_t i = 0; i < n && answered < 4; ++i) {
            if (!isStatusAnswer(buffer[i])) continue;
            if (earlier > 0) --earlier;
            else if (queued == 0) ++answered;
        }
    }
    return 1;
}

/* floorWrite, then the same confirmation: what writeCOMData must do now on a
 * connection. */
JNIEXPORT jint JNICALL Java_tessvik_bench_BenchNative_floorDeliveredWrite(JNIEnv* env, jclass cls, jint fd,
                                                                          jbyteArray data) {
    (void)cls;
    Copied c;
    if (!copyIn(env, data, &c)) return -1;
    unsigned char reply[4];
    size_t got = 0;
    int ok = statusExchange(fd, reply, &got) && writeFully(fd, c.bytes, c.size);
    size_t earlier = 0; /* answers to the request before the job still to come */
    for (size_t i = 0; i < got; ++i) earlier += isStatusAnswer(reply[i]);
    earlier = 4 - earlier;
    ok = ok && confirmDelivery(fd, earlier);
    copyDone(&c);
    return ok ? 1 : -1;
}

/* A plain write of the job followed by the same confirmation. */
JNIEXPORT jint JNICALL Java_tessvik_bench_BenchNative_plainDeliveredWrite(JNIEnv* env, jclass cls, jint fd,
                                                                          jbyteArray data) {
    (void)cls;
    Copied c;
    if (!copyIn(env, data, &c)) return -1;
    int ok = writeFully(fd, c.bytes, c.size) && confirmDelivery(fd, 0);
    copyDone(&c);
    return ok ? 1 : -1;
}

/* The data alone, no status exchange: a plain write of the job. */
JNIEXPORT jint JNICALL Java_tessvik_bench_BenchNative_plainWrite(JNIEnv* env, jclass cls, jint fd, jbyteArray data) {
    (void)cls;
    Copied c;
    if (!copyIn(env, data, &c)) return -1;
    int ok = writeFully(fd, c.bytes, c.size);
    copyDone(&c);
    return ok ? 1 : -1;
}

/* What readCOMData must do: 200 ms, discard input, status request, 50 ms,
 * read up to 4 bytes into `status`. Returns the count read (no callback). */
JNIEXPORT jint JNICALL Java_tessvik_bench_BenchNative_floorPoll(JNIEnv* env, jclass cls, jint fd, jbyteArray status) {
    (void)cls;
    sleepMs(200);
    if (tcflush(fd, TCIFLUSH) != 0) {
        /* a connection: read what has arrived and drop it */
        unsigned char scratch[512];
        while (recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
        }
    }
    unsigned char reply[4];
    size_t got = 0;
    if (!statusExchange(fd, reply, &got)) return -1;
    jsize length = (*env)->GetArrayLength(env, status);
    if ((jsize)got > length) got = (size_t)length;
    (*env)->SetByteArrayRegion(env, status, 0, (jsize)got, (const jbyte*)reply);
    return (jint)got;
}

/* Open file descriptors of the process (the directory's own fd included, a
 * constant). */
JNIEXPORT jint JNICALL Java_tessvik_bench_BenchNative_fdCount(JNIEnv* env, jclass cls) {
    (void)env;
    (void)cls;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    int n = 0;
    struct dirent* e;
    while ((e = readdir(d)) != NULL)
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

/* C heap bytes in use: allocated chunks in every arena plus mmapped blocks. */
JNIEXPORT jlong JNICALL Java_tessvik_bench_BenchNative_heapInUse(JNIEnv* env, jclass cls) {
    (void)env;
    (void)cls;
    struct mallinfo2 m = mallinfo2();
    return (jlong)(m.uordblks + m.hblkhd);
}

/* Returns freed memory at the top of the arenas to the system, so that
 * heapInUse is read with the same fragmentation each time. */
JNIEXPORT void JNICALL Java_tessvik_bench_BenchNative_trimHeap(JNIEnv* env, jclass cls) {
    (void)env;
    (void)cls;
    malloc_trim(0);
}

/* ---- JNI references through JVMTI ---- */

static jvmtiEnv* jvmti;
static int jvmtiState; /* 0 not tried, 1 ready, -1 unavailable */

typedef struct {
    jlong globals;
    jlong localsAll;
    jlong localsThread;
    jlong threadId;
} RefCounts;

static jint JNICALL countRoot(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo* info, jlong classTag,
                              jlong referrerClassTag, jlong size, jlong* tag, jlong* referrerTag, jint length,
                              void* userData) {
    (void)classTag;
    (void)referrerClassTag;
    (void)size;
    (void)tag;
    (void)referrerTag;
    (void)length;
    RefCounts* counts = (RefCounts*)userData;
    if (kind == JVMTI_HEAP_REFERENCE_JNI_GLOBAL) {
        counts->globals++;
    } else if (kind == JVMTI_HEAP_REFERENCE_JNI_LOCAL) {
        counts->localsAll++;
        if (info && info->jni_local.thread_id == counts->threadId) counts->localsThread++;
    }
    return 0; /* roots only: follow nothing */
}

static int ensureJvmti(JNIEnv* env) {
    if (jvmtiState != 0) return jvmtiState == 1;
    jvmtiState = -1;
    JavaVM* vm = NULL;
    if ((*env)->GetJavaVM(env, &vm) != JNI_OK) return 0;
    if ((*vm)->GetEnv(vm, (void**)&jvmti, JVMTI_VERSION_1_2) != JNI_OK) return 0;
    jvmtiCapabilities caps;
    memset(&caps, 0, sizeof caps);
    caps.can_tag_objects = 1;
    if ((*jvmti)->AddCapabilities(jvmti, &caps) != JVMTI_ERROR_NONE) return 0;
    jvmtiState = 1;
    return 1;
}

/* {JNI global refs in the JVM, JNI local refs of all threads, JNI local refs
 * of the thread with Java id `threadId`}, or null without JVMTI. The locals
 * include those of every native frame live on the thread: called from inside
 * a status callback, they are the library's own plus this call's. */
JNIEXPORT jlongArray JNICALL Java_tessvik_bench_BenchNative_jniRefs(JNIEnv* env, jclass cls, jlong threadId) {
    (void)cls;
    if (!ensureJvmti(env)) return NULL;
    RefCounts counts = {0, 0, 0, threadId};
    jvmtiHeapCallbacks callbacks;
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.heap_reference_callback = countRoot;
    if ((*jvmti)->FollowReferences(jvmti, 0, NULL, NULL, &callbacks, &counts) != JVMTI_ERROR_NONE) return NULL;
    jlongArray result = (*env)->NewLongArray(env, 3);
    if (!result) return NULL;
    jlong values[3] = {counts.globals, counts.localsAll, counts.localsThread};
    (*env)->SetLongArrayRegion(env, result, 0, 3, values);
    return result;
}

/*
 * The floor of getUSBDevices on Linux: the same libudev enumeration done
 * directly, once: every usbmisc node whose USB interface is bound to usblp
 * and whose device has this vendor and product, opened and closed again.
 * Returns how many opened. One libudev context for the process, as the
 * library keeps one.
 */
#include <libudev.h>

JNIEXPORT jint JNICALL Java_tessvik_bench_BenchNative_usbFloor(JNIEnv* env, jclass cls, jstring vendor,
                                                               jstring product) {
    (void)cls;
    static struct udev* udev;
    if (!udev && !(udev = udev_new())) return -1;
    const char* v = (*env)->GetStringUTFChars(env, vendor, NULL);
    const char* p = (*env)->GetStringUTFChars(env, product, NULL);
    int opened = 0;
    struct udev_enumerate* e = udev_enumerate_new(udev);
    udev_enumerate_add_match_subsystem(e, "usbmisc");
    udev_enumerate_scan_devices(e);
    struct udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
        struct udev_device* misc = udev_device_new_from_syspath(udev, udev_list_entry_get_name(entry));
        if (!misc) continue;
        struct udev_device* interface = udev_device_get_parent_with_subsystem_devtype(misc, "usb", "usb_interface");
        struct udev_device* device = udev_device_get_parent_with_subsystem_devtype(misc, "usb", "usb_device");
        const char* driver = interface ? udev_device_get_driver(interface) : NULL;
        const char* dv = device ? udev_device_get_sysattr_value(device, "idVendor") : NULL;
        const char* dp = device ? udev_device_get_sysattr_value(device, "idProduct") : NULL;
        const char* node = udev_device_get_devnode(misc);
        if (node && driver && !strcmp(driver, "usblp") && dv && dp && !strcasecmp(dv, v) && !strcasecmp(dp, p)) {
            int fd = open(node, O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (fd >= 0) {
                close(fd);
                opened++;
            }
        }
        udev_device_unref(misc);
    }
    udev_enumerate_unref(e);
    (*env)->ReleaseStringUTFChars(env, vendor, v);
    (*env)->ReleaseStringUTFChars(env, product, p);
    return opened;
}
