// Residue_Key_Set: the set of residue keys a reading pass has seen, each key
// a 64-bit integer. Used by the Quendle run's reading passes to let the first
// CA record of a residue key win wherever the key comes back.
#ifndef QUENDLE_RESIDUE_KEY_SET_H
#define QUENDLE_RESIDUE_KEY_SET_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quendle {

// Set of residue keys seen in one pass. Files almost always number their
// residues upwards, and then each key, read as a big-endian integer, is
// greater than every key before it (blanks sort before digits, digits before
// letters, so "   9" < "  10" < "9999" < "A000" and "  52 " < "  52A"). Such
// keys need no look-up: they are new. They are kept as ascending runs of
// equally spaced keys (a run of residues 1 ... 9 is one start, one step and a
// count), which takes a tenth of the memory of the keys themselves; any other
// key is looked up in those runs by binary search and in a hash table that
// holds the keys that came out of order.
class Residue_Key_Set {
public:
  // True when the key was not there before (and now is).
  bool insert(std::uint64_t key) {
    // Every key in the table is below the last key of the runs, so a key
    // above it is new everywhere.
    if (runs_.empty() || key > last_) {
      if (!runs_.empty() && (runs_.back().count == 1 || key - last_ == runs_.back().step)) {
        Run& run = runs_.back();
        if (run.count == 1) run.step = key - last_;
        run.count++;
      } else {
        runs_.push_back(Run{key, 0, 1});
      }
      last_ = key;
      return true;
    }
    if (In_Runs(key)) return false;
    return out_of_order_.insert(key);
  }

  void clear() { *this = Residue_Key_Set(); }

private:
  // start, start + step, ... start + (count - 1) * step; step is 0 while
  // count is 1.
  struct Run {
    std::uint64_t start;
    std::uint64_t step;
    std::uint64_t count;
  };

  bool In_Runs(std::uint64_t key) const {
    // The last run starting at or below the key.
    auto after = std::upper_bound(runs_.begin(), runs_.end(), key,
                                  [](std::uint64_t k, const Run& run) { return k < run.start; });
    if (after == runs_.begin()) return false;
    const Run& run = *(after - 1);
    const std::uint64_t offset = key - run.start;
    if (offset == 0) return true;
    return run.step != 0 && offset % run.step == 0 && offset / run.step < run.count;
  }

  // Open addressing on 48-bit keys: a value with high bits set marks an
  // empty slot.
  class Hash_Set {
  public:
    bool insert(std::uint64_t key) {
      if (slots_.empty()) {
        slots_.assign(64, kEmpty);
        mask_ = 63;
      }
      std::size_t i = Slot_Of(key);
      while (slots_[i] != kEmpty) {
        if (slots_[i] == key) return false;
        i = (i + 1) & mask_;
      }
      slots_[i] = key;
      if (++size_ * 2 > slots_.size()) Grow();
      return true;
    }

  private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

    std::size_t Slot_Of(std::uint64_t key) const {
      return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & mask_;
    }

    void Grow() {
      std::vector<std::uint64_t> old(slots_.size() * 2, kEmpty);
      old.swap(slots_);
      mask_ = slots_.size() - 1;
      for (std::uint64_t key : old) {
        if (key == kEmpty) continue;
        std::size_t i = Slot_Of(key);
        while (slots_[i] != kEmpty) i = (i + 1) & mask_;
        slots_[i] = key;
      }
    }

    std::vector<std::uint64_t> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
  };

  std::vector<Run> runs_;
  std::uint64_t last_ = 0;  // the greatest key of the runs
  Hash_Set out_of_order_;
};

}  // namespace quendle

#endif
