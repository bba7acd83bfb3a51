// A fixed log-linear histogram of microsecond values: exact below 256 us, then 128
// buckets per power of two (under 0.8 % error). Recording is an index computation and
// one increment; nothing is allocated after construction.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

namespace zlmpplay {

class Histogram {
 public:
  static constexpr int kLinear = 256;
  static constexpr int kSubBits = 7;  // 128 sub-buckets per octave
  static constexpr int kSub = 1 << kSubBits;
  static constexpr int kOctaves = 40;  // up to 2^47 us, far beyond any run
  static constexpr int kBuckets = kLinear + kOctaves * kSub;

  Histogram() : counts_(kBuckets, 0) {}

  void Record(int64_t v) {
    if (v < 0) {
      ++negative_;
      v = 0;
    }
    auto u = static_cast<uint64_t>(v);
    ++counts_[Index(u)];
    ++count_;
    sum_ += u;
    max_ = std::max(max_, u);
    min_ = std::min(min_, u);
  }

  void Merge(const Histogram& o) {
    if (o.count_ == 0) return;
    for (int i = 0; i < kBuckets; ++i) counts_[i] += o.counts_[i];
    count_ += o.count_;
    sum_ += o.sum_;
    negative_ += o.negative_;
    max_ = std::max(max_, o.max_);
    min_ = std::min(min_, o.min_);
  }

  void Reset() {
    if (count_ == 0) return;
    std::fill(counts_.begin(), counts_.end(), 0);
    count_ = sum_ = max_ = negative_ = 0;
    min_ = UINT64_MAX;
  }

  // The value below which a fraction q of the recorded values lie (the bucket's upper
  // edge, capped by the maximum seen); 0 when empty.
  uint64_t Quantile(double q) const {
    if (count_ == 0) return 0;
    auto rank = static_cast<uint64_t>(q * static_cast<double>(count_));
    if (rank >= count_) rank = count_ - 1;
    uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      if (seen > rank) return std::min(UpperEdge(i), max_);
    }
    return max_;
  }

  uint64_t Count() const { return count_; }
  uint64_t Max() const { return max_; }
  uint64_t Min() const { return count_ ? min_ : 0; }
  uint64_t Negative() const { return negative_; }
  double Mean() const { return count_ ? static_cast<double>(sum_) / static_cast<double>(count_) : 0.0; }

 private:
  static int Index(uint64_t v) {
    if (v < kLinear) return static_cast<int>(v);
    int msb = 63 - std::countl_zero(v);  // >= 8
    int octave = msb - 8;
    if (octave >= kOctaves) return kBuckets - 1;
    int sub = static_cast<int>((v >> (msb - kSubBits)) & (kSub - 1));
    return kLinear + octave * kSub + sub;
  }
  static uint64_t UpperEdge(int i) {
    if (i < kLinear) return static_cast<uint64_t>(i);
    int octave = (i - kLinear) / kSub;
    int sub = (i - kLinear) % kSub;
    int msb = octave + 8;
    uint64_t base = uint64_t{1} << msb;
    uint64_t step = uint64_t{1} << (msb - kSubBits);
    return base + static_cast<uint64_t>(sub + 1) * step - 1;
  }

  std::vector<uint32_t> counts_;
  uint64_t count_ = 0;
  uint64_t sum_ = 0;
  uint64_t max_ = 0;
  uint64_t min_ = UINT64_MAX;
  uint64_t negative_ = 0;
};

}  // namespace zlmpplay
