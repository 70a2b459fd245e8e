// The app module's exported entry point; the desktop program resolves it after loading the library.
extern "C" __attribute__((visibility("default"))) int tavix_app_abi_version() { return 1; }
