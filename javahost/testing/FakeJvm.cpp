// A virtual machine library whose creation fails after it may have started threads of its own, as a real
// one can: the host must keep it mapped from the moment it asked for a machine.
#include <jni.h>

extern "C" __attribute__((visibility("default"))) jint JNI_CreateJavaVM(JavaVM**, void**, void*) { return JNI_ERR; }
