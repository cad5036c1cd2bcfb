// Exact-size buffers between two guard zones, for catching writes past the
// end (or before the start) of a caller's buffer. The guards hold a fixed byte
// pattern that is checked explicitly; under AddressSanitizer they are also
// poisoned, so a stray write faults at the instruction that makes it.
#ifndef QUENDLE_FUZZ_GUARDED_BUFFER_H
#define QUENDLE_FUZZ_GUARDED_BUFFER_H

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define QUENDLE_GUARD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUENDLE_GUARD_ASAN 1
#endif
#endif

#ifdef QUENDLE_GUARD_ASAN
#include <sanitizer/asan_interface.h>
#define QUENDLE_GUARD_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define QUENDLE_GUARD_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define QUENDLE_GUARD_POISON(p, n) ((void)(p), (void)(n))
#define QUENDLE_GUARD_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

template <class T>
class Guarded_Array {
public:
  // n elements, each a copy of `fill`.
  Guarded_Array(std::size_t n, const T& fill) : n_(n), bytes_(n * sizeof(T)) {
    storage_ = static_cast<unsigned char*>(std::malloc(2 * kGuard + bytes_));
    if (!storage_) throw std::bad_alloc();
    std::memset(storage_, kPattern, kGuard);
    std::memset(storage_ + kGuard + bytes_, kPattern, kGuard);
    for (std::size_t i = 0; i < n_; i++) new (data() + i) T(fill);
    Poison();
  }
  ~Guarded_Array() {
    QUENDLE_GUARD_UNPOISON(storage_, 2 * kGuard + bytes_);
    for (std::size_t i = 0; i < n_; i++) data()[i].~T();
    std::free(storage_);
  }
  Guarded_Array(const Guarded_Array&) = delete;
  Guarded_Array& operator=(const Guarded_Array&) = delete;

  T* data() { return reinterpret_cast<T*>(storage_ + kGuard); }
  const T* data() const { return reinterpret_cast<const T*>(storage_ + kGuard); }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  std::size_t size() const { return n_; }

  // True while no byte of either guard zone has changed.
  bool Intact() {
    QUENDLE_GUARD_UNPOISON(storage_, kGuard);
    QUENDLE_GUARD_UNPOISON(storage_ + kGuard + bytes_, kGuard);
    bool ok = true;
    for (std::size_t i = 0; i < kGuard; i++) {
      if (storage_[i] != kPattern || storage_[kGuard + bytes_ + i] != kPattern) ok = false;
    }
    Poison();
    return ok;
  }

private:
  // A multiple of 16 keeps the elements as aligned as malloc's block.
  static const std::size_t kGuard = 64;
  static const unsigned char kPattern = 0xCD;

  void Poison() {
    QUENDLE_GUARD_POISON(storage_, kGuard);
    QUENDLE_GUARD_POISON(storage_ + kGuard + bytes_, kGuard);
  }

  std::size_t n_;
  std::size_t bytes_;
  unsigned char* storage_ = nullptr;
};

// n rows of `width` doubles in one block, each row followed by a guard gap,
// for the row-pointer outputs: a write past one row is caught even though the
// next row lies beyond it.
class Guarded_Rows {
public:
  Guarded_Rows(std::size_t n, std::size_t width, double fill)
      : n_(n), width_(width), block_(n * (width + kGap) + kGap, fill), pointers_(n, nullptr) {
    for (std::size_t i = 0; i < block_.size(); i++) block_[i] = Is_Gap(i) ? kGapValue : fill;
    for (std::size_t r = 0; r < n_; r++) pointers_[r] = Row(r);
    Poison(true);
  }
  ~Guarded_Rows() { Poison(false); }
  Guarded_Rows(const Guarded_Rows&) = delete;
  Guarded_Rows& operator=(const Guarded_Rows&) = delete;

  double** data() { return pointers_.data(); }
  double* operator[](std::size_t r) { return Row(r); }

  bool Intact() {
    Poison(false);
    bool ok = block_.Intact() && pointers_.Intact();
    const double gap_value = kGapValue;
    for (std::size_t i = 0; i < block_.size(); i++) {
      if (Is_Gap(i) && std::memcmp(&block_[i], &gap_value, sizeof(double)) != 0) ok = false;
    }
    for (std::size_t r = 0; r < n_; r++) {
      if (pointers_[r] != Row(r)) ok = false;
    }
    Poison(true);
    return ok;
  }

private:
  static const std::size_t kGap = 4;
  static constexpr double kGapValue = -123456.75;

  // Rows start after a leading gap: [gap][row 0][gap][row 1]...[gap].
  double* Row(std::size_t r) { return block_.data() + kGap + r * (width_ + kGap); }
  bool Is_Gap(std::size_t i) const { return i % (width_ + kGap) < kGap; }

  void Poison(bool on) {
    for (std::size_t r = 0; r <= n_; r++) {
      double* gap = block_.data() + r * (width_ + kGap);
      if (on) {
        QUENDLE_GUARD_POISON(gap, kGap * sizeof(double));
      } else {
        QUENDLE_GUARD_UNPOISON(gap, kGap * sizeof(double));
      }
    }
  }

  std::size_t n_;
  std::size_t width_;
  Guarded_Array<double> block_;
  Guarded_Array<double*> pointers_;
};

#endif
