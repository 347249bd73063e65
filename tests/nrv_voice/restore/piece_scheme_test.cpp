/*
 * Checks the two ways of cutting a take into pieces, by core and by cross-fade: the text that
 * names a scheme, equality, and the numbers that are refused.
 */
#include "nrv_voice/restore/piece_scheme.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace nrv::voice {
namespace {

TEST(PieceScheme, Texts) {
  EXPECT_EQ(PieceScheme::core(175, 12).text(), "core-175-12");
  EXPECT_EQ(PieceScheme::core(1, 0).text(), "core-1-0");
  EXPECT_EQ(PieceScheme::crossfade(192000, 24000).text(), "crossfade-192000-24000");
}

TEST(PieceScheme, EqualByCaseAndNumbers) {
  EXPECT_EQ(PieceScheme::core(175, 12), PieceScheme::core(175, 12));
  EXPECT_NE(PieceScheme::core(175, 12), PieceScheme::core(175, 11));
  // The numbers are equal, so only the kind of scheme can tell these two apart.
  EXPECT_NE(PieceScheme::core(175, 12), PieceScheme::crossfade(175, 12));
  ASSERT_TRUE(PieceScheme::crossfade(192000, 24000).asCrossfade());
  EXPECT_EQ(PieceScheme::crossfade(192000, 24000).asCrossfade()->overlap, 24000);
  EXPECT_FALSE(PieceScheme::core(175, 12).asCrossfade());
}

// Numbers with which a span would never advance or a fade divide by zero.
TEST(PieceScheme, RefusesPiecesThatCannotAdvance) {
  EXPECT_THROW(PieceScheme::core(0, 12), std::invalid_argument);
  EXPECT_THROW(PieceScheme::core(175, -1), std::invalid_argument);
  // An overlap as long as the piece leaves an advance of 24000 - 24000 = 0.
  EXPECT_THROW(PieceScheme::crossfade(24000, 24000), std::invalid_argument);
  // This piece would advance by 99; it is the overlap of 1 that is refused.
  EXPECT_THROW(PieceScheme::crossfade(100, 1), std::invalid_argument);
}

}  // namespace
}  // namespace nrv::voice
