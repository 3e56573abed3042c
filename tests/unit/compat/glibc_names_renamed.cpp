// The release binary's definitions of glibc symbols, compiled here under other names so that they
// can be called beside the C library's own.
#define VMR_COMPAT_SYMBOL(name) vmr_test_##name
#include "compat/glibc_names.cpp"
