// Powers of ten in decibel gains, as std::pow(10.0, e) gives them, bit for
// bit, with pow called only where its last bits decide the result.
//
// exp(e ln 10) is within 2^-48 of pow(10, e) for |e| <= 4 (each within an ulp
// of 10^e; rounding e ln 10 adds at most |e ln 10| 2^-52), so when every value
// within 2^-44 of the estimate (or of its product with a sample) rounds to
// one float, that float is what pow gives. Only near a rounding boundary,
// about one value in a million, and for |e| > 4 is pow itself called.
#pragma once

#include <cmath>

namespace nrv::voice::clear_chain {

class PowerOfTen {
 public:
  explicit PowerOfTen(double e)
      : e_(e), estimate_(std::fabs(e) <= 4.0 ? std::exp(e * 2.302585092994046) : std::pow(10.0, e)) {}

  // float(std::pow(10.0, e) * double(x)).
  float scale(float x) {
    float y;
    if (roundsSafely(estimate_ * static_cast<double>(x), y)) return y;
    return static_cast<float>(exact() * static_cast<double>(x));
  }

  // float(std::pow(10.0, e)).
  float rounded() {
    float y;
    if (roundsSafely(estimate_, y)) return y;
    return static_cast<float>(exact());
  }

 private:
  // The float every value within 2^-44 of y rounds to, when there is one;
  // never for a NaN or an infinity.
  static bool roundsSafely(double y, float& out) {
    const double margin = std::fabs(y) * 0x1p-44;
    const float low = static_cast<float>(y - margin), high = static_cast<float>(y + margin);
    if (low != high) return false;
    out = low;
    return true;
  }

  double exact() {
    if (!haveExact_) {
      exact_ = std::pow(10.0, e_);
      haveExact_ = true;
    }
    return exact_;
  }

  double e_;
  double estimate_;
  double exact_ = 0.0;
  bool haveExact_ = false;
};

}  // namespace nrv::voice::clear_chain
