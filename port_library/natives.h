// The twenty natives of jpos.PortComm.USBWinComm, the library's whole
// boundary. Each converts its Java arguments, runs the port logic and builds
// its result; everything borrowed from Java is given back before it returns.
// A null string or array is answered with the failure result (0, -1 or a
// list of empty strings) and touches no device.
#pragma once

#include <jni.h>

extern "C" {
JNIEXPORT jobjectArray JNICALL Java_jpos_PortComm_USBWinComm_getUSBDevices(JNIEnv* env, jobject, jstring productId);
JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_openUSBDevice(JNIEnv* env, jobject, jstring productId, jstring location);
JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_openCOMDevice(JNIEnv* env, jobject, jstring name);
JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_openLPTDevice(JNIEnv* env, jobject, jstring name);
JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_closeUSBDevice(JNIEnv* env, jobject);
JNIEXPORT void JNICALL Java_jpos_PortComm_USBWinComm_closeCOMDevice(JNIEnv* env, jobject);
JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_closeLPTDevice(JNIEnv* env, jobject);
JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_setBaudRate(JNIEnv* env, jobject, jint rate);
JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_setParity(JNIEnv* env, jobject, jint parity);
JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_setStopBit(JNIEnv* env, jobject, jint stopBits);
JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_setDataBit(JNIEnv* env, jobject, jint dataBits);
JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_setFlowControl(JNIEnv* env, jobject, jstring mode);
JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_writeUSBData(JNIEnv* env, jobject, jbyteArray data);
JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_writeCOMData(JNIEnv* env, jobject, jbyteArray data);
JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_writeLPTData(JNIEnv* env, jobject, jbyteArray data);
JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_readUSBData(JNIEnv* env, jobject self, jbyteArray status, jobject monitor);
JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_readCOMData(JNIEnv* env, jobject self, jbyteArray status, jobject monitor);
JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_readLPTData(JNIEnv* env, jobject self, jbyteArray status, jobject monitor);
JNIEXPORT jstring JNICALL Java_jpos_PortComm_USBWinComm_getSerialNo(JNIEnv* env, jobject);
JNIEXPORT jstring JNICALL Java_jpos_PortComm_USBWinComm_getFirmwareVer(JNIEnv* env, jobject);
}
