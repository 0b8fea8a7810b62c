# The hardening Debian asks of a program that reads what servers on the network send: bounds-checked
# libc calls, stack canaries, a read-only relocation table bound at start-up, and a position-
# independent executable. Every target gets them, so the tests run the code as the package ships it.

include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong)
# glibc checks only with optimisation on, and warns without it: a Debug build goes without.
add_compile_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>")
add_link_options(LINKER:-z,relro LINKER:-z,now)

# The fortified wrappers call glibc's checking copies of memcpy and friends, which AddressSanitizer
# does not intercept: it would miss the very overflows it is there to find. (CMake drops a repeated
# option, so no other -U_FORTIFY_SOURCE may come before this one.)
list(APPEND MIROBU_SANITIZER_FLAGS -U_FORTIFY_SOURCE)
