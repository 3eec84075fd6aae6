/*
 * Computes the frames of a small view tree: window, container, bar and three buttons. Views store
 * their distance from the top edge, and frame and set_frame convert between that and upward y.
 * Sizes that follow a superview are looked up on each call, and a change of stored geometry runs
 * the change callback.
 */
#include "shell/window_button_layer.hpp"

namespace veltrane::shell {

double LayerView::width() const {
  return fill_ == Fill::none || !superview_ ? width_ : superview_->width();
}

double LayerView::height() const {
  return fill_ == Fill::both && superview_ ? superview_->height() : height_;
}

Frame LayerView::frame() const {
  double h = height();
  if (!superview_ || fill_ == Fill::both) return {0, 0, width(), h};
  double x = fill_ == Fill::width ? 0 : x_;
  // With a 36-high superview, top 11 and height 18 give y = 36 - 11 - 18 = 7.
  return {x, superview_->height() - top_ - h, width(), h};
}

void LayerView::set_frame(const Frame& frame) {
  // The window's size comes from set_window_size and the bar's from its container, so neither can
  // be set here.
  if (fill_ == Fill::both || !superview_) return;
  // A view that fills the width takes only its height and vertical place from the frame.
  const double x = fill_ == Fill::none ? frame.x : x_;
  const double width = fill_ == Fill::none ? frame.width : width_;
  const double top = superview_->height() - frame.y - frame.height;
  // Compared as stored, so that a frame placed again moves and redraws nothing.
  if (x == x_ && width == width_ && frame.height == height_ && top == top_) return;
  x_ = x;
  width_ = width;
  height_ = frame.height;
  top_ = top;
  layer_.changed();
}

void LayerView::set_frame_origin(double x, double y) {
  Frame f = frame();
  f.x = x;
  f.y = y;
  set_frame(f);
}

// Views point to sibling members, so the layer must stay where it was built.
WindowButtonLayer::WindowButtonLayer(const WindowButtonStart& start)
    : window_(*this, nullptr, LayerView::Fill::none),
      container_(*this, &window_, LayerView::Fill::width),
      bar_(*this, &container_, LayerView::Fill::both),
      buttons_{LayerView(*this, &bar_, LayerView::Fill::none), LayerView(*this, &bar_, LayerView::Fill::none),
               LayerView(*this, &bar_, LayerView::Fill::none)} {
  window_.width_ = start.window_width;
  window_.height_ = start.window_height;
  container_.height_ = start.button_height + kTitleBarExtraHeight;
  for (int i = 0; i < 3; ++i) {
    auto& b = buttons_[i];
    // Buttons 18 wide with a gap of 3 start at 6, 27 and 48.
    b.x_ = 6.0 + i * (start.button_width + start.gap);
    // A bar of 40 and a height of 18 give 11 above and below.
    b.top_ = (start.bar_height - start.button_height) / 2;
    b.width_ = start.button_width;
    b.height_ = start.button_height;
  }
}

void WindowButtonLayer::set_window_size(double width, double height) {
  if (window_.width_ == width && window_.height_ == height) return;
  window_.width_ = width;
  window_.height_ = height;
  // No view needs an update: tops are kept and widths are looked up.
  changed();
}

void WindowButtonLayer::set_button_size(double width, double height) {
  bool same = true;
  for (auto& b : buttons_) same = same && b.width_ == width && b.height_ == height;
  if (same) return;
  // All three are resized before the single callback, so it sees no mixed sizes.
  for (auto& b : buttons_) {
    b.width_ = width;
    b.height_ = height;
  }
  changed();
}

}  // namespace veltrane::shell
