/* Machine-dependent JNI types for the Windows (mingw) build. The JDK on the
   build machine is a Linux one, so its jni_md.h does not describe Windows:
   there `jint` is a 32-bit long and exports are marked dllexport. */
#ifndef TESSVIK_WINDOWS_JNI_MD_H
#define TESSVIK_WINDOWS_JNI_MD_H

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

typedef long jint;
typedef long long jlong;
typedef signed char jbyte;

#endif
