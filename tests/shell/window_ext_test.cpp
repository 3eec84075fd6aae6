// Placing the window's own buttons on their layer: the container at the top,
// 18 higher than the close button; the buttons from x = 14 with the spacing
// they had; nothing moves on a repeated call, a resize or a theme change
// beyond what the rule says.
#include <gtest/gtest.h>

#include "shell/window_button_layer.hpp"
#include "window_ext.hpp"

using namespace veltrane::shell;

namespace {

Frame button(WindowButtonLayer& layer, WindowButton kind) { return layer.standard_window_button(kind)->frame(); }

struct Placed {
  Frame container;
  Frame buttons[3];
};

Placed placed(WindowButtonLayer& layer) {
  return {layer.container().frame(),
          {button(layer, WindowButton::close), button(layer, WindowButton::minimise), button(layer, WindowButton::zoom)}};
}

void expect_placed(WindowButtonLayer& layer, double button_height, double spacing) {
  Frame window = layer.window_frame();
  Placed p = placed(layer);
  EXPECT_EQ(p.container.height, button_height + 18.0);
  EXPECT_EQ(p.container.y, window.height - p.container.height) << "the container lies at the top edge";
  EXPECT_EQ(p.container.x, 0);
  EXPECT_EQ(p.container.width, window.width);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p.buttons[i].x, 14.0 + i * spacing) << "button " << i;
}

}  // namespace

TEST(WindowButtons, PlacementRule) {
  struct Case {
    double button_width, button_height, gap;
  } cases[] = {{18, 18, 3}, {22, 20, 2}, {12, 12, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.button_width << "x" << c.button_height << " gap " << c.gap);
    WindowButtonLayer layer({800, 650, c.button_width, c.button_height, c.gap, 40});
    double d = button(layer, WindowButton::minimise).x - button(layer, WindowButton::close).x;
    ASSERT_EQ(d, c.button_width + c.gap);
    Frame close_before = button(layer, WindowButton::close);

    position_traffic_lights(layer);
    expect_placed(layer, c.button_height, d);
    Frame close = button(layer, WindowButton::close);
    EXPECT_EQ(close.width, close_before.width);
    EXPECT_EQ(close.height, close_before.height);
    EXPECT_EQ(close.y, close_before.y) << "only x moves";
    Placed first = placed(layer);

    position_traffic_lights(layer);
    Placed again = placed(layer);
    EXPECT_EQ(again.container, first.container);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(again.buttons[i], first.buttons[i]) << "a repeated call moved button " << i;
  }
}

TEST(WindowButtons, ResizeAndThemeChange) {
  WindowButtonLayer layer({800, 650, 18, 18, 3, 40});
  position_traffic_lights(layer);
  Placed small = placed(layer);

  // The window grows: before the call the container already stays at the top.
  layer.set_window_size(1200, 900);
  EXPECT_EQ(layer.container().frame().y, 900 - small.container.height);
  position_traffic_lights(layer);
  expect_placed(layer, 18, 21);
  for (int i = 0; i < 3; ++i) {
    Frame b = button(layer, static_cast<WindowButton>(i));
    EXPECT_EQ(b, small.buttons[i]) << "a resize moved button " << i << " within its bar";
  }
  layer.set_window_size(1200, 900);
  position_traffic_lights(layer);
  expect_placed(layer, 18, 21);

  // A theme with larger buttons: the container grows with them, the buttons
  // keep x = 14 + i x d with the spacing they had.
  layer.set_button_size(24, 24);
  position_traffic_lights(layer);
  expect_placed(layer, 24, 21);
  position_traffic_lights(layer);
  expect_placed(layer, 24, 21);
}

TEST(WindowButtons, ChangesAreReported) {
  WindowButtonLayer layer({800, 650, 18, 18, 3, 40});
  int changes = 0;
  layer.on_change([&] { ++changes; });
  layer.set_window_size(800, 650);
  layer.set_button_size(18, 18);
  EXPECT_EQ(changes, 0) << "nothing changed";
  position_traffic_lights(layer);
  EXPECT_GT(changes, 0) << "the toolkit is told to move the buttons";
  changes = 0;
  position_traffic_lights(layer);
  EXPECT_EQ(changes, 0) << "placed again where they are: nothing moves";
}
