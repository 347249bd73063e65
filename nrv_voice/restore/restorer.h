// The restorer: turns a take, which may still be growing, into the restored
// take, strictly in order, in chunks the caller appends to the restored file.
//
// Outside the speech spans of the span plan it emits silence without reading
// the take or running the network; inside a span it runs the network piece by
// piece under its piece scheme, carrying the overlap between pieces as a
// tail. With BandMode::once it measures the voice band once, from the first
// 8 s of speech, and hands it to every piece (nothing of speech is emitted
// before the band is known). A piece whose output is not finite is run again with the
// float32 network from `fallback`. Everything the next chunk depends on is in
// `snapshot()`, so a restore resumed from it continues with the same band,
// piece boundaries and carried overlap as an uninterrupted run.
//
// Used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "nrv_voice/audio/take.h"
#include "nrv_voice/compute/array.h"
#include "nrv_voice/dsp/speech_gate.h"
#include "nrv_voice/restore/model_stft.h"
#include "nrv_voice/restore/piece_scheme.h"
#include "nrv_voice/restore/restore_state.h"
#include "nrv_voice/restore/span_plan.h"

namespace nrv::voice {

// What the restorer asks of a restoration network. The tool's network is
// `TFRestormer`, behind `TFRestormerNetwork`; tests may stand in their own.
class PieceNetwork {
 public:
  virtual ~PieceNetwork() = default;
  // The restored spectrum [1, 961, T, 2] of a model-STFT spectrum
  // [1, 961, T, 2]. With `estimate` the band is measured from the spectrum
  // and `band` is ignored.
  virtual compute::Array forward(const compute::Array& spectrum, int64_t band, bool estimate) = 0;
  // The voice band of a spectrum, in bins.
  virtual int64_t estimateBand(const compute::Array& spectrum) = 0;
};

// Whether the voice band is measured once, from the first 8 s of speech, and
// handed to every piece, or measured by every piece from its own spectrum.
enum class BandMode { once, perPiece };

class Restorer {
 public:
  // Samples the band is measured from, at most: 8 s.
  static constexpr int64_t kBandSamples = 384000;
  // Longest silence chunk: 100 s.
  static constexpr int64_t kSilenceChunkSamples = 4800000;

  // `model` and `stft` must outlive the restorer.
  Restorer(PieceNetwork& model, const ModelSTFT& stft, PieceScheme scheme, BandMode bandMode);

  // The next chunk of restored samples, starting at `written()` and advancing
  // it by its length; none when nothing can be produced now (more input is
  // needed, or the take is done). Never an empty chunk.
  //   gate:  the speech gate, one flag per frame of 480 samples;
  //   skips: the pause mask per frame, possibly empty;
  //   end:   the final take length once the take is complete, none while it
  //          may still grow.
  // Throws VoiceError "not-finite" when a piece is not finite and no finite
  // float32 rerun is possible (nothing changes then), and "failed" when the
  // running span has left the plan of a complete take.
  std::optional<std::vector<float>> nextChunk(const TakeSource& take, const Mask& gate, const Mask& skips,
                                              std::optional<int64_t> end);

  // Version 4, the scheme's text, the position and the tail (tail sums, then
  // tail weights, as float32 little-endian bytes).
  RestoreState snapshot() const;
  // Takes over a snapshot when it fits this restorer (version, scheme text,
  // tail size, positions that are not negative, a running span that does not
  // start past `written` and whose next piece is where `written` stands);
  // otherwise returns false and changes nothing.
  // The counters are not part of the state.
  bool resume(const RestoreState& state);

  // Supplies the float32 network for the rerun of a piece that was not
  // finite; unset or returning null: no rerun.
  std::function<std::shared_ptr<PieceNetwork>()> fallback;
  // Test hook, asked after every network run with (pieces(), rerun); true
  // poisons that run's output.
  std::function<bool(int64_t pieces, bool rerun)> spoil;

  const PieceScheme& scheme() const { return scheme_; }
  bool bandOnce() const { return bandOnce_; }
  int64_t written() const { return written_; }
  std::optional<int64_t> band() const { return band_; }
  std::optional<int64_t> spanStart() const { return spanStart_; }
  std::optional<int64_t> nextPiece() const { return nextPiece_; }
  const std::vector<float>& tailSum() const { return tailSum_; }
  const std::vector<float>& tailWeight() const { return tailWeight_; }

  // Counters since this restorer was made: network pieces (a rerun does not
  // count again), seconds emitted as silence, wall-clock seconds spent in
  // pieces, and those of the last chunk (0 after a silence chunk).
  int64_t pieces() const { return pieces_; }
  double skippedSeconds() const { return skippedSeconds_; }
  double busySeconds() const { return busySeconds_; }
  double lastPieceSeconds() const { return lastPieceSeconds_; }

 private:
  using Span = SpanPlan::Span;
  struct Halves {
    std::vector<float> first, second;  // frame-major, 960 values a frame
  };

  std::vector<float> silenceUpTo(int64_t target);
  std::optional<int64_t> measureBand(const TakeSource& take, const std::vector<Span>& spans, bool final) const;
  // The network on spectrogram [1, 961, T, 2], synthesised for frames f0 ..< f1;
  // none when the output is not finite.
  std::optional<Halves> runPiece(PieceNetwork& network, bool rerun, const compute::Array& spectrogram,
                                 int64_t f0, int64_t f1);
  // runPiece with the model, then once more in float32 when that was not
  // finite; throws "not-finite" when neither run gives a finite piece.
  Halves runWithRerun(const compute::Array& spectrogram, int64_t f0, int64_t f1);
  // One whole stretch through the network, aligned with `x`.
  std::vector<float> restorePiece(const std::vector<float>& x);
  void countPiece(double seconds);

  // The scheme's next piece of the running span; none: wait.
  std::optional<std::vector<float>> corePiece(const TakeSource& take, const Span& span, int64_t limit, bool final);
  std::optional<std::vector<float>> crossfadePiece(const TakeSource& take, const Span& span, int64_t limit,
                                                   bool final);
  std::optional<std::vector<float>> piece(const TakeSource& take, const Span& span, int64_t limit, bool final);

  PieceNetwork& model_;
  const ModelSTFT& stft_;
  PieceScheme scheme_;
  bool bandOnce_;

  int64_t written_ = 0;
  std::optional<int64_t> band_;
  std::optional<int64_t> spanStart_;
  std::optional<int64_t> nextPiece_;
  std::vector<float> tailSum_;
  std::vector<float> tailWeight_;

  int64_t pieces_ = 0;
  double skippedSeconds_ = 0;
  double busySeconds_ = 0;
  double lastPieceSeconds_ = 0;
};

}  // namespace nrv::voice
