// A module whose GetModule hands out nothing.
extern "C" __attribute__((visibility("default"))) void* GetModule() { return nullptr; }
