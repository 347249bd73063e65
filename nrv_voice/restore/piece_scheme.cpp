// The piece scheme's text, and the two ways the restorer cuts a running span
// into network pieces.
#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "nrv_voice/restore/restorer.h"

namespace nrv::voice {
namespace {

constexpr int64_t kHop = ModelSTFT::kHop;
// An open span's pieces keep 0.5 s away from its provisional end, which may
// still move.
constexpr int64_t kOpenMargin = 24000;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

PieceScheme PieceScheme::core(int64_t frames, int64_t context) {
  if (frames < 1 || context < 0) throw std::invalid_argument("core pieces need a frame and no negative context");
  return PieceScheme(Core{frames, context});
}

PieceScheme PieceScheme::crossfade(int64_t samples, int64_t overlap) {
  if (overlap < 2 || samples <= overlap) {
    throw std::invalid_argument("cross-faded pieces need an overlap of 2 or more, shorter than a piece");
  }
  return PieceScheme(Crossfade{samples, overlap});
}

std::string PieceScheme::text() const {
  if (const Core* c = asCore()) return "core-" + std::to_string(c->frames) + "-" + std::to_string(c->context);
  const Crossfade& x = *asCrossfade();
  return "crossfade-" + std::to_string(x.samples) + "-" + std::to_string(x.overlap);
}

std::optional<std::vector<float>> Restorer::piece(const TakeSource& take, const Span& span, int64_t limit,
                                                  bool final) {
  return scheme_.asCore() ? corePiece(take, span, limit, final) : crossfadePiece(take, span, limit, final);
}

// Span frame j is the STFT frame whose window covers samples
// c + 960 (j - 1) ..< c + 960 (j + 1), c the span's start; `nextPiece_` is a
// span frame. A piece computes frames nextPiece ..< o and shows the network
// frames f0 ..< t around them. Consecutive pieces meet inside the overlap-add:
// the tail is the second half of frame o - 1, still missing the first half of
// frame o.
std::optional<std::vector<float>> Restorer::corePiece(const TakeSource& take, const Span& span, int64_t limit,
                                                      bool final) {
  const PieceScheme::Core& scheme = *scheme_.asCore();
  const int64_t c = *spanStart_;
  const int64_t next = *nextPiece_;
  int64_t o = next + scheme.frames;
  int64_t t = o + scheme.context;
  bool last = false;
  int64_t a = 0;  // a closed span ends here
  int64_t u = 0;  // nothing from here on enters the network
  if (!span.end) {
    u = c + kHop * t;
    if (u > span.minEnd - kOpenMargin || take.available() < u) return std::nullopt;
  } else {
    a = std::min(limit, *span.end);
    const int64_t frames = (a - c + kHop) / kHop;
    last = frames < o;
    o = std::min(o, frames + 1);
    t = std::min(t, frames + 1);
    u = std::min(a, c + kHop * t);
    if (!final && take.available() < u) return std::nullopt;
  }

  const auto started = std::chrono::steady_clock::now();
  const int64_t f0 = std::max<int64_t>(0, next - scheme.context);
  const int64_t from = c + kHop * f0 - kHop;
  std::vector<float> window = take.read(from, kHop * (t - f0 + 1));
  // Nothing before the span's start or after its end reaches the network.
  for (int64_t i = 0; i < static_cast<int64_t>(window.size()); ++i) {
    if (from + i < c || from + i >= u) window[static_cast<size_t>(i)] = 0.0f;
  }
  const Halves r = runWithRerun(stft_.forward(window), next - f0, o - f0);
  countPiece(secondsSince(started));

  // B[0] is take sample c + 960 (next - 1).
  const int64_t n = o - next;
  std::vector<float> b(static_cast<size_t>(kHop * (n + 1)), 0.0f);
  std::copy(tailSum_.begin(), tailSum_.end(), b.begin());
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < kHop; ++j) {
      b[static_cast<size_t>(kHop * i + j)] += r.first[static_cast<size_t>(kHop * i + j)];
      b[static_cast<size_t>(kHop * i + kHop + j)] += r.second[static_cast<size_t>(kHop * i + j)];
    }
  }
  // The first piece drops the half frame before the span's start; the last
  // ends exactly at the span's end.
  const int64_t b0 = next == 0 ? kHop : 0;
  int64_t b1 = last ? kHop * (n + 1) : kHop * n;
  if (span.end) b1 = std::min(b1, a - c + kHop - kHop * next);
  std::vector<float> emitted(b.begin() + b0, b.begin() + b1);

  if (last) {
    tailSum_.clear();
    spanStart_.reset();
    nextPiece_.reset();
  } else {
    tailSum_.assign(b.begin() + kHop * n, b.end());
    nextPiece_ = o;
  }
  written_ += static_cast<int64_t>(emitted.size());
  return emitted;
}

// Pieces of P samples, each restored on its own, overlapping by V samples and
// cross-faded linearly there; the fade-out waits in the tail (sums and
// weights) for the next piece's fade-in. `nextPiece_` is a take sample.
std::optional<std::vector<float>> Restorer::crossfadePiece(const TakeSource& take, const Span& span,
                                                           int64_t limit, bool final) {
  const PieceScheme::Crossfade& scheme = *scheme_.asCrossfade();
  const int64_t v = scheme.overlap;
  const int64_t next = *nextPiece_;
  const int64_t e = next + scheme.samples;
  int64_t m = e;
  bool more = true;
  if (!span.end) {
    if (e >= span.minEnd - kOpenMargin || take.available() < e) return std::nullopt;
  } else {
    const int64_t a = std::min(limit, *span.end);
    m = std::min(a, e);
    more = e < a;
    if (!final && take.available() < m) return std::nullopt;
  }

  const auto started = std::chrono::steady_clock::now();
  const std::vector<float> y = restorePiece(take.read(next, m - next));
  countPiece(secondsSince(started));

  const int64_t length = m - next;
  const bool fadeIn = *spanStart_ < next;
  std::vector<float> s(static_cast<size_t>(length));
  std::vector<float> w(static_cast<size_t>(length));
  const float ramp = static_cast<float>(v - 1);
  for (int64_t i = 0; i < length; ++i) {
    float weight = fadeIn && i < v ? static_cast<float>(i) / ramp : 1.0f;
    if (more && i >= length - v) weight = std::min(weight, 1.0f - static_cast<float>(i - (length - v)) / ramp);
    w[static_cast<size_t>(i)] = weight;
    s[static_cast<size_t>(i)] = weight * y[static_cast<size_t>(i)];
  }
  const size_t carried = std::min(tailSum_.size(), static_cast<size_t>(length));
  for (size_t i = 0; i < carried; ++i) {
    s[i] += tailSum_[i];
    w[i] += tailWeight_[i];
  }
  const int64_t k = more ? length - v : length;
  std::vector<float> out(static_cast<size_t>(k));
  for (size_t i = 0; i < out.size(); ++i) out[i] = s[i] / std::max(w[i], 1e-6f);

  if (more) {
    tailSum_.assign(s.end() - v, s.end());
    tailWeight_.assign(w.end() - v, w.end());
    nextPiece_ = e - v;
  } else {
    tailSum_.clear();
    tailWeight_.clear();
    spanStart_.reset();
    nextPiece_.reset();
  }
  written_ += k;
  return out;
}

}  // namespace nrv::voice
