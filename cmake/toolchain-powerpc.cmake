# Big-endian 32-bit PowerPC Linux, built with Debian's cross compiler. This
# stands in for the Mac OS X PowerPC deliverable: same byte order, same FPU
# (with its fused multiply-add, which -ffp-contract=off keeps out).
# Tests run under qemu-ppc in user mode.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

set(CMAKE_C_COMPILER powerpc-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER powerpc-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/powerpc-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# An absolute path: the end-to-end tests start the program through it with execv.
set(CMAKE_CROSSCOMPILING_EMULATOR "/usr/bin/qemu-ppc;-L;/usr/powerpc-linux-gnu")
