#include "window_ext.hpp"

#include "shell/window_button_layer.hpp"
#include "shell/window_buttons.hpp"

namespace veltrane::shell {
namespace {
constexpr double kFirstButtonX = 14.0;
}  // namespace

void position_traffic_lights(WindowButtonLayer& layer) {
  LayerView* close = layer.standard_window_button(WindowButton::close);
  LayerView* minimise = layer.standard_window_button(WindowButton::minimise);
  LayerView* zoom = layer.standard_window_button(WindowButton::zoom);
  LayerView* container = close->superview()->superview();

  double h = close->frame().height + kTitleBarExtraHeight;
  Frame bar = container->frame();
  bar.height = h;
  bar.y = layer.window_frame().height - h;
  container->set_frame(bar);

  // Measured after the container is placed and before any button moves.
  double d = minimise->frame().x - close->frame().x;
  LayerView* buttons[] = {close, minimise, zoom};
  for (int i = 0; i < 3; ++i) buttons[i]->set_frame_origin(kFirstButtonX + i * d, buttons[i]->frame().y);
}

void WindowExt::position_traffic_lights() const {
  if (WindowButtons* buttons = WindowButtons::of(window_)) buttons->position();
}

}  // namespace veltrane::shell
