/*
 * Runs a fixed frame grid over input that arrives in pieces. push queues samples and runFrames
 * takes each frame that is ready: window, forward transform, scaling, the caller's body and, with
 * synthesis on, the inverse transform, overlapAdd into two rings and emit of the finished quarter.
 * The input queue, the rings and the next frame index carry the state between calls, so pieces
 * must come in order and finish last. The band methods use the same path with a body that only
 * sums power.
 */
#include "nrv_voice/chain/streaming_stft.h"

#include <emmintrin.h>

#include <algorithm>

namespace nrv::voice::clear_chain {

namespace {

// Released input is dropped from the front only in batches this large.
constexpr size_t kInputCompaction = 65536;

// Each term is computed and rounded in 32 bits before it joins the 64-bit sum; widening earlier
// would change the last digits.
double bandPower(std::span<const float> re, std::span<const float> im, BinRange bins) {
  double sum = 0.0;
  for (int k = bins.lower; k < bins.upper; ++k) sum += re[k] * re[k] + im[k] * im[k];
  return sum;
}

}  // namespace

StreamingSTFT::StreamingSTFT(int size, int64_t length, bool synthesize)
    : spectrogram_(size),
      length_(length),
      frames_(spectrogram_.frameCount(length)),
      synthesize_(synthesize),
      out_(static_cast<size_t>(size), 0.0),
      norm_(static_cast<size_t>(size), 0.0),
      segment_(static_cast<size_t>(size), 0.0f),
      re_(static_cast<size_t>(size / 2 + 1), 0.0f),
      im_(static_cast<size_t>(size / 2 + 1), 0.0f),
      frameOut_(static_cast<size_t>(size), 0.0f),
      fft_(size),
      windowSum_(spectrogram_.windowSum),
      window2_(static_cast<size_t>(size)) {
  // The square is taken in 32 bits and then widened, so the divisor carries that rounding.
  for (int k = 0; k < size; ++k) window2_[k] = static_cast<double>(spectrogram_.window[k] * spectrogram_.window[k]);
}

std::vector<float> StreamingSTFT::push(std::span<const float> samples, FrameBody body) {
  // Erasing shifts everything behind the head, so it waits until enough has been released.
  // inputStart_ stays as it is, because the sample at the head is still the same one.
  if (inputHead_ > kInputCompaction) {
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(inputHead_));
    inputHead_ = 0;
  }
  input_.insert(input_.end(), samples.begin(), samples.end());
  std::vector<float> out;
  // The bound counts the samples just queued, so it has to be taken after the insert.
  out.reserve(releasable(false));
  runFrames(false, body, out);
  return out;
}

std::vector<float> StreamingSTFT::finish(FrameBody body) {
  std::vector<float> out;
  out.reserve(releasable(true));
  runFrames(true, body, out);
  if (synthesize_) {
    // After the last frame the rings still hold sums that later frames would have completed; this
    // releases them and clears a full turn.
    emit(next_ * spectrogram_.hop, next_ * spectrogram_.hop + spectrogram_.nfft, out);
    while (emitted_ < length_) {
      out.push_back(0.0f);
      ++emitted_;
    }
  }
  return out;
}

void StreamingSTFT::pushBands(std::span<const float> samples, BinRange a, BinRange b,
                              std::vector<double>& sumsA, std::vector<double>& sumsB) {
  // FrameBody only refers to this lambda, which lives until the call returns. One push may append
  // no values or several, depending on how many frames it completes.
  push(samples, [&](int64_t, std::span<float> re, std::span<float> im) {
    sumsA.push_back(bandPower(re, im, a));
    sumsB.push_back(bandPower(re, im, b));
  });
}

void StreamingSTFT::finishBands(BinRange a, BinRange b, std::vector<double>& sumsA,
                                std::vector<double>& sumsB) {
  finish([&](int64_t, std::span<float> re, std::span<float> im) {
    sumsA.push_back(bandPower(re, im, a));
    sumsB.push_back(bandPower(re, im, b));
  });
}

size_t StreamingSTFT::releasable(bool finishing) const {
  if (!synthesize_) return 0;
  if (finishing) return static_cast<size_t>(length_ - emitted_);
  int64_t arrived = inputStart_ + static_cast<int64_t>(input_.size() - inputHead_);
  return static_cast<size_t>(std::clamp<int64_t>(arrived - emitted_, 0, length_ - emitted_));
}

void StreamingSTFT::runFrames(bool finishing, FrameBody body, std::vector<float>& out) {
  const int nfft = spectrogram_.nfft;
  const int hop = spectrogram_.hop;
  const int half = nfft / 2 + 1;
  const int64_t mask = nfft - 1;  // nfft is a power of two
  const float scale = 1.0f / windowSum_;
  // This equals the number of samples pushed so far. It stays valid through the loop, since
  // inputStart_ rises by as much as the queue shrinks.
  const int64_t available = inputStart_ + static_cast<int64_t>(input_.size() - inputHead_);

  for (int64_t j = next_; j < frames_; ++j) {
    const int64_t start = j * hop - nfft / 2;
    // A frame waits for its last sample or for the end of the signal. With nfft = 16 and hop = 4,
    // frame 0 starts at -8 and needs 8 samples, and frame 1 needs 12, or just 10 if the signal is
    // 10 long.
    if (!finishing && available < std::min(start + nfft, length_)) break;

    // Positions outside the signal or not (yet) pushed read as 0: only
    // k in [lo, hi) reads the input.
    const int64_t lo = std::clamp<int64_t>(std::max<int64_t>(-start, inputStart_ - start), 0, nfft);
    // The lower limit lo keeps the range from turning negative when the frame lies past the last
    // sample.
    const int64_t hi = std::clamp<int64_t>(std::min(length_, available) - start, lo, nfft);
    const float* window = spectrogram_.window.data();
    std::fill(segment_.begin(), segment_.begin() + lo, 0.0f);
    // With an empty range the pointer could fall outside the queue, so it is formed only when
    // there is something to read.
    if (hi > lo) {
      const float* from = input_.data() + inputHead_ + (start + lo - inputStart_);
      for (int64_t k = lo; k < hi; ++k) segment_[k] = from[k - lo] * window[k];
    }
    std::fill(segment_.begin() + hi, segment_.end(), 0.0f);
    fft_.forward(segment_, re_, im_);
    // The body sees the spectrum divided by the window sum; overlapAdd multiplies the sum back in.
    for (int k = 0; k < half; ++k) {
      re_[k] *= scale;
      im_[k] *= scale;
    }

    body(j, re_, im_);

    if (synthesize_) {
      fft_.inverse(re_, im_, frameOut_);
      const int64_t base = j * hop;
      // The frame's nfft ring positions start at base mod nfft and wrap once.
      const int first = static_cast<int>(base & mask);
      // With nfft = 16 and base 20, first is 4: samples 0 to 11 go to slots 4 to 15, and 12 to 15
      // go to slots 0 to 3. When first is 0 the second call has nothing to do.
      overlapAdd(0, nfft - first, first);
      overlapAdd(nfft - first, nfft, first - nfft);
      // The next frame begins one hop later, so no later frame adds to these positions.
      emit(base, base + hop, out);
    }

    next_ = j + 1;
    // Input before the next frame's start is no longer needed. For nfft = 16 that start is
    // negative or zero until frame 2 is done, when it reaches 4 and four samples are let go. The
    // limit to what is queued matters when finishing with samples that never arrived.
    const int64_t nextStart = (j + 1) * hop - nfft / 2;
    if (inputStart_ < nextStart) {
      const int64_t d = std::min(nextStart - inputStart_, static_cast<int64_t>(input_.size() - inputHead_));
      inputHead_ += static_cast<size_t>(d);
      inputStart_ += d;
    }
  }
}

void StreamingSTFT::overlapAdd(int from, int to, int shift) {
  const float* window = spectrogram_.window.data();
  // Four positions at a time with SSE2: the same roundings per position.
  const __m128 sum = _mm_set1_ps(windowSum_);
  int k = from;
  for (; k + 4 <= to; k += 4) {
    // The products are taken in the same order as in the scalar loop below; regrouping them would
    // change the rounding, and results would then depend on which loop handled a position.
    const __m128 term = _mm_mul_ps(_mm_mul_ps(sum, _mm_loadu_ps(&frameOut_[k])), _mm_loadu_ps(window + k));
    double* out = &out_[k + shift];
    double* norm = &norm_[k + shift];
    _mm_storeu_pd(out, _mm_add_pd(_mm_loadu_pd(out), _mm_cvtps_pd(term)));
    // movehl brings the upper two floats down so they can be widened to doubles.
    _mm_storeu_pd(out + 2, _mm_add_pd(_mm_loadu_pd(out + 2), _mm_cvtps_pd(_mm_movehl_ps(term, term))));
    _mm_storeu_pd(norm, _mm_add_pd(_mm_loadu_pd(norm), _mm_loadu_pd(&window2_[k])));
    _mm_storeu_pd(norm + 2, _mm_add_pd(_mm_loadu_pd(norm + 2), _mm_loadu_pd(&window2_[k + 2])));
  }
  for (; k < to; ++k) {
    out_[k + shift] += static_cast<double>(windowSum_ * frameOut_[k] * window[k]);
    norm_[k + shift] += window2_[k];
  }
}

void StreamingSTFT::emit(int64_t from, int64_t to, std::vector<float>& out) {
  const int64_t mask = spectrogram_.nfft - 1;
  const int64_t offset = spectrogram_.nfft / 2;
  // Positions [from, to) are released: those of signal samples [0, length)
  // go out, as many as the length still allows; every one is cleared. The
  // ring positions wrap at most once.
  const int64_t first = std::max(from, offset);
  const int64_t last = std::min({to, offset + length_, first + (length_ - emitted_)});
  if (last > first) {
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(last - first));
    float* released = out.data() + at;
    for (int64_t p = first; p < last;) {
      const int64_t i = p & mask;
      const int64_t n = std::min(last - p, mask + 1 - i);
      const double* sums = &out_[static_cast<size_t>(i)];
      const double* norms = &norm_[static_cast<size_t>(i)];
      for (int64_t k = 0; k < n; ++k) {
        // Dividing by the summed squared window undoes the double windowing. Where that sum is
        // almost zero, the plain sum is used to avoid a division by nearly nothing.
        released[k] = static_cast<float>(norms[k] > 1e-10 ? sums[k] / norms[k] : sums[k]);
      }
      released += n;
      p += n;
    }
    emitted_ += last - first;
  }
  // Positions that produced no output are cleared as well: the last quarter of the next frame
  // lands in these same slots and must start from zero.
  for (int64_t p = from; p < to;) {
    const int64_t i = p & mask;
    const int64_t n = std::min(to - p, mask + 1 - i);
    std::fill_n(out_.begin() + i, n, 0.0);
    std::fill_n(norm_.begin() + i, n, 0.0);
    p += n;
  }
}

}  // namespace nrv::voice::clear_chain
