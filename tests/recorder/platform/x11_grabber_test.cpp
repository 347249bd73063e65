// The grabber's pool of shared-memory segments on a private X server: a
// picture handed on keeps its pixels while anyone holds it, its segment is
// used again only once given back, and a full pool sends the caller to the
// plain grab.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "recorder/platform/sample.h"
#include "recorder/platform/x11/x11_connection.h"
#include "recorder/platform/x11/x11_grabber.h"
#include "tests/recorder/support/test_servers.h"

namespace nrv::recorder {
namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;

class X11GrabberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (server_.display().empty()) GTEST_SKIP() << "no X server";
    x_ = x11::Connection::open(server_.display());
    ASSERT_TRUE(x_);
  }

  // The whole screen in one colour, done when this returns.
  void paint(uint32_t colour) {
    xcb_connection_t* c = x_->get();
    xcb_change_window_attributes(c, x_->root(), XCB_CW_BACK_PIXEL, &colour);
    xcb_clear_area(c, 0, x_->root(), 0, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }

  std::shared_ptr<const uint8_t> grabShared(x11::Grabber& grabber) {
    return grabber.grabShared(x_->root(), 0, 0, kWidth, kHeight);
  }

  // The colour of every pixel of a picture, or 1 when they differ (the
  // fourth byte carries nothing and is left out).
  static uint32_t colourOf(const uint8_t* pixels) {
    uint32_t first = 0;
    std::memcpy(&first, pixels, 4);
    first &= 0xFFFFFF;
    for (int i = 1; i < kWidth * kHeight; ++i) {
      uint32_t pixel = 0;
      std::memcpy(&pixel, pixels + 4 * i, 4);
      if ((pixel & 0xFFFFFF) != first) return 1;
    }
    return first;
  }

  test::XServer server_{kWidth, kHeight};
  std::unique_ptr<x11::Connection> x_;
};

TEST_F(X11GrabberTest, AHeldPictureKeepsItsSegment) {
  x11::Grabber grabber(x_->get());
  paint(0x102030);
  std::shared_ptr<const uint8_t> first = grabShared(grabber);
  ASSERT_TRUE(first) << "the private server shares no memory";
  EXPECT_EQ(colourOf(first.get()), 0x102030u);

  // The writer still holds the first picture: the next grab goes elsewhere
  // and leaves it as it was.
  paint(0x405060);
  std::shared_ptr<const uint8_t> second = grabShared(grabber);
  ASSERT_TRUE(second);
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(colourOf(second.get()), 0x405060u);
  EXPECT_EQ(colourOf(first.get()), 0x102030u);

  // Given back (the last holder, a picture sharing it, is gone), the first
  // segment takes the next grab.
  auto picture = PixelBuffer::sharing(kWidth, kHeight, PixelBuffer::kBGRX, kWidth * 4, std::move(first));
  const uint8_t* firstAddress = picture->data();
  EXPECT_EQ(colourOf(picture->data()), 0x102030u);
  picture.reset();
  paint(0x708090);
  std::shared_ptr<const uint8_t> third = grabShared(grabber);
  ASSERT_TRUE(third);
  EXPECT_EQ(third.get(), firstAddress);
  EXPECT_EQ(colourOf(third.get()), 0x708090u);
  EXPECT_EQ(colourOf(second.get()), 0x405060u);
  EXPECT_EQ(grabber.sharedSegments(), 2u);
}

TEST_F(X11GrabberTest, AFullPoolSendsThePictureToThePlainGrab) {
  x11::Grabber grabber(x_->get());
  paint(0x00FF00);
  std::vector<std::shared_ptr<const uint8_t>> held;
  for (size_t i = 0; i < x11::Grabber::kSharedSegments; ++i) {
    held.push_back(grabShared(grabber));
    ASSERT_TRUE(held.back()) << i;
  }
  EXPECT_FALSE(grabShared(grabber));
  const uint8_t* plain = grabber.grab(x_->root(), 0, 0, kWidth, kHeight);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(colourOf(plain), 0x00FF00u);
  held.pop_back();
  EXPECT_TRUE(grabShared(grabber));
  EXPECT_EQ(grabber.sharedSegments(), x11::Grabber::kSharedSegments);
}

TEST_F(X11GrabberTest, AHeldPictureOutlivesTheGrabber) {
  std::shared_ptr<const uint8_t> kept;
  {
    x11::Grabber grabber(x_->get());
    paint(0xABCDEF);
    kept = grabShared(grabber);
    ASSERT_TRUE(kept);
  }
  paint(0x000000);
  EXPECT_EQ(colourOf(kept.get()), 0xABCDEFu);
}

TEST_F(X11GrabberTest, ARefusedGrabGivesNothing) {
  x11::Grabber grabber(x_->get());
  // A part outside the screen.
  EXPECT_FALSE(grabber.grabShared(x_->root(), kWidth, 0, kWidth, kHeight));
  EXPECT_TRUE(x_->healthy());
}

}  // namespace
}  // namespace nrv::recorder
