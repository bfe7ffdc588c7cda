# Static build against musl (Debian's musl-tools) on x86-64. musl-gcc is C
# only and Debian has no libstdc++ built for musl, so g++ compiles against
# musl's C headers and the system's libstdc++ headers, and links the static
# libstdc++ and libgcc with musl's libc.a; musl/musl_shim.h and musl_shim.c
# fill the few glibc names in between. Nothing of glibc is linked.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
# C through musl-gcc, the wrapper that points gcc at musl's headers and libraries.
set(CMAKE_C_COMPILER musl-gcc)
set(CMAKE_CXX_COMPILER g++)
set(MELKORA_MUSL_LIB /usr/lib/x86_64-linux-musl)
set(MELKORA_MUSL_INCLUDE /usr/include/x86_64-linux-musl)
set(MELKORA_MUSL_SHIM_DIR ${CMAKE_CURRENT_LIST_DIR}/musl)
execute_process(COMMAND g++ -dumpversion OUTPUT_VARIABLE MELKORA_GCC_MAJOR OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND g++ -print-file-name=include OUTPUT_VARIABLE MELKORA_GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(MELKORA_GCC_LIB ${MELKORA_GCC_INCLUDE} DIRECTORY)
set(MELKORA_CXX_INCLUDE /usr/include/c++/${MELKORA_GCC_MAJOR})
set(MELKORA_CXX_TARGET_INCLUDE /usr/include/x86_64-linux-gnu/c++/${MELKORA_GCC_MAJOR})

# The kernel's headers (linux/, asm/), which musl's folder leaves out, by
# links of their own so that no other glibc header can be found.
set(MELKORA_KERNEL_INCLUDE ${CMAKE_BINARY_DIR}/kernel-include)
file(MAKE_DIRECTORY ${MELKORA_KERNEL_INCLUDE})
foreach(dir linux asm-generic)
  file(REMOVE ${MELKORA_KERNEL_INCLUDE}/${dir})
  file(CREATE_LINK /usr/include/${dir} ${MELKORA_KERNEL_INCLUDE}/${dir} SYMBOLIC)
endforeach()
file(REMOVE ${MELKORA_KERNEL_INCLUDE}/asm)
file(CREATE_LINK /usr/include/x86_64-linux-gnu/asm ${MELKORA_KERNEL_INCLUDE}/asm SYMBOLIC)

set(CMAKE_CXX_FLAGS_INIT "-nostdinc -include ${MELKORA_MUSL_SHIM_DIR}/musl_shim.h -isystem ${MELKORA_CXX_INCLUDE} -isystem ${MELKORA_CXX_TARGET_INCLUDE} -isystem ${MELKORA_CXX_INCLUDE}/backward -isystem ${MELKORA_GCC_INCLUDE} -isystem ${MELKORA_MUSL_INCLUDE} -isystem ${MELKORA_KERNEL_INCLUDE}")
# The shim is compiled once per build folder (and per compiler check).
set(MELKORA_MUSL_SHIM_OBJECT ${CMAKE_BINARY_DIR}/musl_shim.o)
if(NOT EXISTS ${MELKORA_MUSL_SHIM_OBJECT})
  execute_process(COMMAND musl-gcc -O2 -c ${MELKORA_MUSL_SHIM_DIR}/musl_shim.c
                          -o ${MELKORA_MUSL_SHIM_OBJECT} RESULT_VARIABLE shim_result)
  if(NOT shim_result EQUAL 0)
    message(FATAL_ERROR "Cannot compile the musl shim (is musl-tools installed?)")
  endif()
endif()
# musl gives a thread 128 KiB of stack unless the program asks for more
# (-z stack-size): 8 MiB, as glibc gives.
set(CMAKE_CXX_LINK_EXECUTABLE
  "<CMAKE_CXX_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> -static -nostdlib -Wl,-z,stack-size=8388608 ${MELKORA_MUSL_LIB}/crt1.o ${MELKORA_MUSL_LIB}/crti.o ${MELKORA_GCC_LIB}/crtbeginT.o <OBJECTS> -o <TARGET> <LINK_LIBRARIES> ${MELKORA_MUSL_SHIM_OBJECT} -Wl,--start-group ${MELKORA_GCC_LIB}/libstdc++.a ${MELKORA_GCC_LIB}/libgcc.a ${MELKORA_GCC_LIB}/libgcc_eh.a ${MELKORA_MUSL_LIB}/libc.a -Wl,--end-group ${MELKORA_GCC_LIB}/crtend.o ${MELKORA_MUSL_LIB}/crtn.o")
set(CMAKE_FIND_ROOT_PATH ${MELKORA_MUSL_LIB})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
