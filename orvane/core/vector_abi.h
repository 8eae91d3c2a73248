// Included by every header that passes GCC/Clang vector types by value.
// The vectors never cross an interface compiled for another instruction set
// (each lives inside functions built with one set of flags), so GCC's note
// about the ABI of 256- and 512-bit arguments without AVX does not apply.
// The pragmas hold to the end of the translation unit, like the types'
// uses.
#pragma once

#if defined(__clang__)
#pragma clang diagnostic ignored "-Wunknown-warning-option"
#endif
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
