// The arm64 interpreter for running the suite under emulation on an x86_64 Debian machine: Debian's
// `python3.14:arm64` cannot be installed beside the host's `python3.14`, but `libpython3.14:arm64`
// can, and this is all the `python3.14` program itself is. Cross-built by `./dev installed --arch
// arm64` against that library and run through qemu-aarch64.
#include <Python.h>

int main(int argc, char **argv) { return Py_BytesMain(argc, argv); }
