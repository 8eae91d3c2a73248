// An allocator for the tree learner's large per-row arrays (the row-major
// codes) that asks Linux for transparent huge pages. A histogram pass over a deep leaf's rows reads one scattered row
// after another; with 4 KiB pages nearly every row of a table beyond a few MiB
// also misses the TLB (a page walk, dearer still under a hypervisor). 2 MiB
// pages cover such a table with a few entries (bench/tree_learner_bench.cc,
// BM_GrowTree). Elsewhere, or for small arrays, it is the plain allocator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace orvane {

template <class T>
struct HugePageAllocator {
  using value_type = T;

  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) {}

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (!Huge(bytes)) return static_cast<T*>(::operator new(bytes));
    // Rounded up to whole pages; the last page's tail is never touched.
    void* p = std::aligned_alloc(kPage, (bytes + kPage - 1) / kPage * kPage);
    if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Advice only: without huge pages (a kernel set to "never", no free
    // pages) the array gets ordinary ones.
    madvise(p, (bytes + kPage - 1) / kPage * kPage, MADV_HUGEPAGE);
#endif
    return static_cast<T*>(p);
  }

  void deallocate(T* p, size_t n) {
    if (Huge(n * sizeof(T))) {
      std::free(p);
    } else {
      ::operator delete(p);
    }
  }

  template <class U>
  bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }

 private:
  static constexpr size_t kPage = size_t{2} << 20;
  // Arrays of at least two pages: below that the rounding costs more than
  // the few TLB entries it saves.
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  static bool Huge(size_t bytes) { return bytes >= 2 * kPage; }
#else
  static bool Huge(size_t) { return false; }
#endif
};

// Sizes v to n copies of value in memory advised for huge pages before its
// first touch (Linux; elsewhere a plain assign): for per-row arrays of a
// fixed vector type that the histogram passes read at scattered rows.
template <class T>
void AssignInHugePages(std::vector<T>& v, size_t n, const T& value) {
  v.clear();
  v.reserve(n);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kPage = uintptr_t{2} << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(v.data()) + kPage - 1) / kPage * kPage;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(v.data() + v.capacity())) / kPage * kPage;
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
  v.assign(n, value);
}

}  // namespace orvane
