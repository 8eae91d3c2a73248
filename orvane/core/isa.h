// The namespace that keeps code built for one instruction-set level apart
// from the same code built for another.
//
// The vector kernels are compiled once per level (CMakeLists.txt: portable,
// avx2 with FMA, avx512), the same sources each time, and every function,
// class and inline helper such a compilation defines lives in
//   namespace <room> { inline namespace ORVANE_ISA { ... } }
// so that the linker never merges a level's copy of an inline function with
// another level's (it would keep one, which may need instructions the caller
// was not built for). Code written inside the namespace calls its own level's
// functions by their plain names.
//
//   lvl_portable / lvl_avx2 / lvl_avx512   a kernel source compiled for that
//                                          level (CMake defines ORVANE_LEVEL)
//   lvl_entry                              every other source: there the
//                                          kernels' names are the entry
//                                          points that forward each call to
//                                          the level chosen at run time
//                                          (orvane/core/simd_level.h)
//
// A function declared in such a namespace whose parameters name no type of
// that namespace can therefore serve both sides: the entry point and each
// level's body share one declaration.
#pragma once

#if defined(ORVANE_LEVEL_PORTABLE)
#define ORVANE_ISA lvl_portable
#elif defined(ORVANE_LEVEL_AVX2)
#define ORVANE_ISA lvl_avx2
#elif defined(ORVANE_LEVEL_AVX512)
#define ORVANE_ISA lvl_avx512
#else
#define ORVANE_ISA lvl_entry
#endif
