// The views the window's own buttons live in, as frames: the window's content
// area, the title-bar container at its top, the buttons' view filling that
// container, and the three buttons (close, minimise, zoom). It holds geometry
// only and knows no toolkit: the GTK side (window_buttons.cpp) measures the
// buttons, reports the window's size and draws what the frames say.
//
// Frames follow the placement code's convention: origin and size in the
// superview's coordinates, y growing upwards from the superview's bottom
// edge. A view keeps its distance from its superview's top edge when the
// superview's height changes, so a title bar stays at the top of a window
// that grows. The container spans the window's width and follows it.
// Single-threaded (the GTK thread in the app).
#pragma once

#include <array>
#include <functional>

namespace veltrane::shell {

struct Frame {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Frame&) const = default;
};

// How much higher than the buttons their title-bar container is.
inline constexpr double kTitleBarExtraHeight = 18.0;

enum class WindowButton { close = 0, minimise = 1, zoom = 2 };

class WindowButtonLayer;

class LayerView {
 public:
  Frame frame() const;
  void set_frame(const Frame& frame);
  void set_frame_origin(double x, double y);
  // Null for the window's content area.
  LayerView* superview() const { return superview_; }

  // Distance of the top edge from the superview's top edge (toolkit
  // coordinates, y growing downwards).
  double top() const { return top_; }
  double x() const { return x_; }
  double width() const;
  double height() const;

 private:
  friend class WindowButtonLayer;
  enum class Fill { none, width, both };
  LayerView(WindowButtonLayer& layer, LayerView* superview, Fill fill) : layer_(layer), superview_(superview), fill_(fill) {}

  WindowButtonLayer& layer_;
  LayerView* superview_;
  Fill fill_;
  double x_ = 0, top_ = 0, width_ = 0, height_ = 0;
};

// Where the buttons start: `gap` apart from x = 6, centred on a bar of
// `bar_height` at the window's top (the page's own title bar), in a
// container as high as the buttons and 18 more.
struct WindowButtonStart {
  double window_width = 0, window_height = 0;
  double button_width = 0, button_height = 0;
  double gap = 0;
  double bar_height = 0;
};

class WindowButtonLayer {
 public:
  explicit WindowButtonLayer(const WindowButtonStart& start);
  WindowButtonLayer(const WindowButtonLayer&) = delete;
  WindowButtonLayer& operator=(const WindowButtonLayer&) = delete;

  // The window's content area, with the origin at its bottom-left corner.
  Frame window_frame() const { return window_.frame(); }
  LayerView* standard_window_button(WindowButton kind) { return &buttons_[static_cast<int>(kind)]; }
  const LayerView& container() const { return container_; }

  // From the toolkit: the window's new content size, the buttons' measured
  // size (a theme change). Neither moves a button.
  void set_window_size(double width, double height);
  void set_button_size(double width, double height);

  // Called after every change of a frame.
  void on_change(std::function<void()> changed) { changed_ = std::move(changed); }

 private:
  friend class LayerView;
  void changed() {
    if (changed_) changed_();
  }

  LayerView window_;
  LayerView container_;
  LayerView bar_;
  std::array<LayerView, 3> buttons_;
  std::function<void()> changed_;
};

}  // namespace veltrane::shell
