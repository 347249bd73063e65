// The spectrogram's frame grid run over a signal that arrives in pieces of
// any size, with its total length known in advance. After each piece every
// frame whose samples have all arrived is analysed and handed to a per-frame
// body that may read its spectrum (analysis) or change it (processing); with
// resynthesis on, the output samples that no later frame can change any more
// are returned. Window, hop, frame layout and normalisation are those of
// Spectrogram::apply, so a body applying the same gains gives the same samples
// as the whole-array form, bit for bit, whatever the piece sizes.
//
// Output sample t belongs to signal position t (no delay); over all calls the
// output is exactly `length` samples. Samples pushed beyond `length` read as 0
// and are never emitted. Positions are released between hop + nfft/2 + 1 and
// nfft samples after they arrive. No allocation per frame.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "nrv_voice/chain/spectrogram.h"
#include "nrv_voice/dsp/real_fft.h"

namespace nrv::voice::clear_chain {

// A non-owning reference to a per-frame body, called with the frame index
// and the frame's normalised spectrum (bins 0 ... nfft/2), which it may change
// in place. Never allocates; the referenced callable must outlive the call it
// is passed to.
class FrameBody {
 public:
  template <typename F>
    requires(!std::same_as<std::remove_cvref_t<F>, FrameBody>)
  FrameBody(F&& body)  // NOLINT: converts from any callable, like a function reference
      : object_(const_cast<void*>(static_cast<const void*>(&body))),
        call_(&invoke<std::remove_reference_t<F>>) {}

  void operator()(int64_t frame, std::span<float> re, std::span<float> im) const {
    call_(object_, frame, re, im);
  }

 private:
  template <typename F>
  static void invoke(void* object, int64_t frame, std::span<float> re, std::span<float> im) {
    (*static_cast<F*>(object))(frame, re, im);
  }

  void* object_;
  void (*call_)(void*, int64_t, std::span<float>, std::span<float>);
};

class StreamingSTFT {
 public:
  StreamingSTFT(int size, int64_t length, bool synthesize);

  // Appends the samples and processes every complete frame; returns the
  // output released by this call (always empty without resynthesis).
  std::vector<float> push(std::span<const float> samples, FrameBody body);
  // Processes every remaining frame (samples never pushed read as 0) and
  // returns the last output samples. The object is spent afterwards.
  std::vector<float> finish(FrameBody body);

  // The band-energy analyser: for every completed frame, the summed power over
  // bins `a` is appended to sumsA and over bins `b` to sumsB (32-bit terms,
  // 64-bit sums in increasing bin order). After finishBands each list holds
  // one value per frame.
  void pushBands(std::span<const float> samples, BinRange a, BinRange b, std::vector<double>& sumsA,
                 std::vector<double>& sumsB);
  void finishBands(BinRange a, BinRange b, std::vector<double>& sumsA, std::vector<double>& sumsB);

  const Spectrogram& spectrogram() const { return spectrogram_; }
  int64_t frames() const { return frames_; }

 private:
  void runFrames(bool finishing, FrameBody body, std::vector<float>& out);
  // Adds frameOut_[from ..< to] into the rings at index k + shift.
  void overlapAdd(int from, int to, int shift);
  void emit(int64_t from, int64_t to, std::vector<float>& out);
  // An upper bound of what the next call can release, so its result is
  // allocated once.
  size_t releasable(bool finishing) const;

  Spectrogram spectrogram_;
  const int64_t length_;
  const int64_t frames_;
  const bool synthesize_;
  std::vector<float> input_;  // pushed samples not yet released
  size_t inputHead_ = 0;      // released samples at the front of input_
  int64_t inputStart_ = 0;    // signal position of input_[inputHead_]
  int64_t next_ = 0;          // next frame to process
  // Overlap-add rings indexed by accumulator position mod nfft (accumulator
  // position = signal position + nfft/2).
  std::vector<double> out_;
  std::vector<double> norm_;
  int64_t emitted_ = 0;
  std::vector<float> segment_;
  std::vector<float> re_;
  std::vector<float> im_;
  std::vector<float> frameOut_;
  RealFFT fft_;
  const float windowSum_;
  std::vector<double> window2_;
};

}  // namespace nrv::voice::clear_chain
