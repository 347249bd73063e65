#include "nrv_voice/restore/restorer.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "nrv_voice/events.h"
#include "nrv_voice/voice_error.h"

namespace nrv::voice {
namespace {

constexpr int64_t kHop = ModelSTFT::kHop;

static_assert(std::endian::native == std::endian::little, "the state's tail is stored as the memory holds it");

bool allFinite(const std::vector<float>& values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

}  // namespace

Restorer::Restorer(PieceNetwork& model, const ModelSTFT& stft, PieceScheme scheme, BandMode bandMode)
    : model_(model), stft_(stft), scheme_(std::move(scheme)), bandOnce_(bandMode == BandMode::once) {}

std::optional<std::vector<float>> Restorer::nextChunk(const TakeSource& take, const Mask& gate, const Mask& skips,
                                                      std::optional<int64_t> end) {
  const int64_t limit = end ? *end : take.available();
  if (written_ >= limit) return std::nullopt;
  const SpanPlan::Plan plan = SpanPlan::planSpans(gate, end, skips);
  const std::vector<Span>& spans = plan.spans;
  // Silence outside the spans is settled up to the take's end, or while the
  // take grows up to the plan's horizon.
  const int64_t settled = end ? *end : std::min(take.available(), plan.horizon);
  auto silenceTo = [this](int64_t target) -> std::optional<std::vector<float>> {
    if (written_ >= target) return std::nullopt;
    return silenceUpTo(target);
  };

  if (bandOnce_ && !band_) {
    // Pauses cut out of the spans still count as speech for the band.
    const bool skipping = std::find(skips.begin(), skips.end(), true) != skips.end();
    const std::optional<int64_t> band =
        measureBand(take, skipping ? SpanPlan::planSpans(gate, end, {}).spans : spans, end.has_value());
    if (!band) return silenceTo(spans.empty() ? settled : spans.front().start);
    band_ = band;
    diagnostic("voice band: " + std::to_string(*band) + " bins");
  }

  if (spanStart_) {
    if (!nextPiece_) return std::nullopt;
    const auto running = std::find_if(spans.begin(), spans.end(), [&](const Span& s) {
      return s.start <= *spanStart_ && (!s.end || *spanStart_ < *s.end);
    });
    const bool untouched = written_ == *spanStart_ && tailSum_.empty();
    if (running == spans.end() && !untouched) {
      // While the take grows the plan may lack the span for a while (after a
      // resume the gate is rebuilt from the take's start); only a complete
      // take's plan is final.
      if (!end) return std::nullopt;
      throw VoiceError::planChanged();
    }
    if (running != spans.end() && (!running->end || written_ < *running->end)) {
      return piece(take, *running, limit, end.has_value());
    }
    // Nothing of the span is left to restore: it has left the plan before
    // its first piece (a pause still being found moved its start), or it now
    // ends where the output already is.
    spanStart_.reset();
    nextPiece_.reset();
    tailSum_.clear();
    tailWeight_.clear();
  }

  const auto open = std::find_if(spans.begin(), spans.end(),
                                 [&](const Span& s) { return !s.end || written_ < *s.end; });
  if (open == spans.end()) return silenceTo(settled);
  if (open->start > written_) return silenceUpTo(open->start);
  spanStart_ = written_;
  nextPiece_ = scheme_.asCore() ? 0 : written_;
  return piece(take, *open, limit, end.has_value());
}

std::vector<float> Restorer::silenceUpTo(int64_t target) {
  // A long stretch without speech comes out in several chunks, so a silent
  // hour never needs its whole length in memory at once.
  target = std::min(target, written_ + kSilenceChunkSamples);
  std::vector<float> zeros(static_cast<size_t>(target - written_), 0.0f);
  skippedSeconds_ += static_cast<double>(zeros.size()) / kSampleRate;
  lastPieceSeconds_ = 0;
  written_ = target;
  return zeros;
}

std::optional<int64_t> Restorer::measureBand(const TakeSource& take, const std::vector<Span>& spans,
                                             bool final) const {
  std::vector<float> speech;
  for (const Span& span : spans) {
    const int64_t room = kBandSamples - static_cast<int64_t>(speech.size());
    if (room <= 0) break;
    const int64_t stop = std::min(take.available(), span.end ? *span.end : span.minEnd);
    const int64_t count = std::min(room, stop - span.start);
    if (count <= 0) continue;
    const std::vector<float> part = take.read(span.start, count);
    speech.insert(speech.end(), part.begin(), part.end());
  }
  const int64_t collected = static_cast<int64_t>(speech.size());
  if (collected == 0 || (collected < kBandSamples && !final)) return std::nullopt;
  const int64_t length = collected < ModelSTFT::kFrame ? ModelSTFT::kFrame : collected / kHop * kHop;
  speech.resize(static_cast<size_t>(length), 0.0f);
  return model_.estimateBand(stft_.forward(speech));
}

std::optional<Restorer::Halves> Restorer::runPiece(PieceNetwork& network, bool rerun,
                                                   const compute::Array& spectrogram, int64_t f0, int64_t f1) {
  const bool known = bandOnce_ && band_;
  Halves halves;
  {
    const compute::Array y = network.forward(spectrogram, known ? *band_ : 0, !known);
    const compute::Array z = compute::slice(compute::take(y, 0, 0), 1, f0, f1);
    const auto [first, second] = stft_.inverse(z);
    compute::eval(first, second);
    halves.first = compute::toFloats(first);
    halves.second = compute::toFloats(second);
  }
  if (spoil && spoil(pieces_, rerun)) {
    halves.first[halves.first.size() / 2] = std::numeric_limits<float>::quiet_NaN();
  }
  compute::clearCache();
  if (!allFinite(halves.first) || !allFinite(halves.second)) return std::nullopt;
  return halves;
}

Restorer::Halves Restorer::runWithRerun(const compute::Array& spectrogram, int64_t f0, int64_t f1) {
  std::optional<Halves> r = runPiece(model_, false, spectrogram, f0, f1);
  if (r) return *std::move(r);
  diagnostic("a voice piece was not finite in float16; running it again in float32");
  if (fallback) {
    if (const std::shared_ptr<PieceNetwork> network = fallback()) r = runPiece(*network, true, spectrogram, f0, f1);
  }
  if (!r) throw VoiceError::notFinite();
  return *std::move(r);
}

std::vector<float> Restorer::restorePiece(const std::vector<float>& x) {
  const int64_t n = static_cast<int64_t>(x.size());
  const int64_t q = (n + 2 * kHop) / kHop;
  // A hop of zeros ahead, so the first sample sits in two frames, and zeros
  // behind up to whole hops; x always fits between them.
  std::vector<float> p(static_cast<size_t>(q * kHop + 2 * kHop), 0.0f);
  std::copy(x.begin(), x.end(), p.begin() + kHop);
  const Halves r = runWithRerun(stft_.forward(p), 0, q + 1);
  std::vector<float> out(p.size(), 0.0f);
  for (int64_t i = 0; i <= q; ++i) {
    for (int64_t j = 0; j < kHop; ++j) {
      out[static_cast<size_t>(kHop * i + j)] += r.first[static_cast<size_t>(kHop * i + j)];
      out[static_cast<size_t>(kHop * i + kHop + j)] += r.second[static_cast<size_t>(kHop * i + j)];
    }
  }
  return std::vector<float>(out.begin() + kHop, out.begin() + kHop + n);
}

void Restorer::countPiece(double seconds) {
  pieces_ += 1;
  busySeconds_ += seconds;
  lastPieceSeconds_ = seconds;
}

RestoreState Restorer::snapshot() const {
  RestoreState state;
  state.version = 4;
  state.scheme = scheme_.text();
  state.written = written_;
  state.band = band_;
  state.spanStart = spanStart_;
  state.nextPiece = nextPiece_;
  for (const std::vector<float>* values : {&tailSum_, &tailWeight_}) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(values->data());
    state.tail.insert(state.tail.end(), bytes, bytes + values->size() * sizeof(float));
  }
  return state;
}

bool Restorer::resume(const RestoreState& state) {
  if (state.version != 4 || state.scheme != scheme_.text()) return false;
  // A state file is outside input: positions that no run can reach would
  // make the next chunk's sizes negative or absurd.
  const auto negative = [](const std::optional<int64_t>& v) { return v && *v < 0; };
  if (state.written < 0 || negative(state.band) || negative(state.spanStart) || negative(state.nextPiece)) {
    return false;
  }
  if (state.spanStart && *state.spanStart > state.written) return false;
  // A running span's next piece is where `written` stands: the take sample
  // itself under the crossfade scheme; under the core scheme span frame 0
  // before the first piece, else the frame whose first half is still to be
  // emitted. Anything else would cut pieces at positions outside the span.
  if (state.spanStart) {
    if (!state.nextPiece) return false;
    const int64_t next = *state.nextPiece, done = state.written - *state.spanStart;
    const bool aligned = scheme_.asCore() ? (next == 0 ? done == 0 : done % kHop == 0 && done / kHop == next - 1)
                                          : next == state.written;
    if (!aligned) return false;
  }

  std::vector<float> tail(state.tail.size() / sizeof(float));
  if (!tail.empty()) std::memcpy(tail.data(), state.tail.data(), tail.size() * sizeof(float));
  std::vector<float> sums, weights;
  if (const PieceScheme::Crossfade* scheme = scheme_.asCrossfade()) {
    const size_t half = tail.size() / 2;
    if (tail.size() % 2 != 0 || static_cast<int64_t>(half) > scheme->overlap) return false;
    sums.assign(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(half));
    weights.assign(tail.begin() + static_cast<std::ptrdiff_t>(half), tail.end());
  } else {
    if (tail.size() != 0 && tail.size() != static_cast<size_t>(kHop)) return false;
    sums = std::move(tail);
  }
  written_ = state.written;
  band_ = state.band;
  spanStart_ = state.spanStart;
  nextPiece_ = state.nextPiece;
  tailSum_ = std::move(sums);
  tailWeight_ = std::move(weights);
  return true;
}

}  // namespace nrv::voice
