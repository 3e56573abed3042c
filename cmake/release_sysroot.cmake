# Builds against the C library of an older system, so that the release binary runs on every glibc
# from 2.31 (Debian 11, Ubuntu 20.04) on. VMR_RELEASE_SYSROOT is a Debian 11 root file system
# (scripts/debian11-root.sh); this machine's compiler uses it as its sysroot:
#
# - the C library's headers, start files and shared objects come from the root, so every C
#   library symbol is bound to a version that glibc 2.31 has;
# - the C++ runtime and libgcc are this compiler's own, linked statically; the few glibc symbols
#   newer than 2.31 they refer to are defined by src/compat/glibc_names.cpp (target
#   vmr_compat_glibc, linked into each executable of such a build);
# - the other libraries (their static archives, and their headers) come from this machine as
#   before: every header entry of this machine that the root lacks is linked into a folder that
#   the compiler searches after the root's own headers.
#
# GCC searches its own library folder (/usr/lib/gcc/...) and the folder beside it
# (/usr/lib/x86_64-linux-gnu of this machine) without the sysroot, so the root's library folders
# are named first with -B (start files) and -L (libraries).
set(sysroot ${VMR_RELEASE_SYSROOT})
if(NOT EXISTS ${sysroot}/usr/lib/x86_64-linux-gnu/libc.so OR NOT EXISTS ${sysroot}/usr/include/stdio.h)
  message(FATAL_ERROR "VMR_RELEASE_SYSROOT=${sysroot} is not a root file system with libc6-dev")
endif()

set(host_headers ${CMAKE_BINARY_DIR}/host-include)
file(REMOVE_RECURSE ${host_headers})
foreach(dir "" /x86_64-linux-gnu)
  set(staged ${host_headers}/top${dir})
  file(MAKE_DIRECTORY ${staged})
  file(GLOB entries RELATIVE /usr/include${dir} /usr/include${dir}/*)
  foreach(entry IN LISTS entries)
    if(NOT EXISTS ${sysroot}/usr/include${dir}/${entry} AND NOT entry STREQUAL "x86_64-linux-gnu")
      file(CREATE_LINK /usr/include${dir}/${entry} ${staged}/${entry} SYMBOLIC)
    endif()
  endforeach()
  add_compile_options("SHELL:-idirafter ${staged}")
endforeach()

# glibc 2.31 keeps the threads functions in libpthread (this machine's glibc has them in libc, so
# Threads::Threads adds nothing at link time here).
add_compile_options(--sysroot=${sysroot})
add_link_options(--sysroot=${sysroot}
  -B${sysroot}/usr/lib/x86_64-linux-gnu -L${sysroot}/usr/lib/x86_64-linux-gnu -L${sysroot}/lib/x86_64-linux-gnu
  -static-libstdc++ -static-libgcc -pthread)

add_library(vmr_compat_glibc OBJECT
  src/compat/glibc_names.cpp src/compat/random_bytes.cpp src/compat/find_object.cpp)
target_include_directories(vmr_compat_glibc PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(vmr_compat_glibc INTERFACE ${CMAKE_DL_LIBS})

# A small program that exercises the replacements where glibc lacks them: release_chroot_test.sh
# runs it inside the Debian 11 root.
add_executable(vmr_compat_check ${CMAKE_SOURCE_DIR}/tests/dist/compat_check.cpp)
target_link_libraries(vmr_compat_check PRIVATE vmr_compat_glibc Threads::Threads)
