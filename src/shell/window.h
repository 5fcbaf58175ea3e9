// The native window shell: a GLFW window with an OpenGL renderer that draws
// the application's frames on demand.
#pragma once

#include "messages/repaint_signal.h"

#include <functional>
#include <optional>
#include <string>

namespace vorlune {

struct VorluneApp;

// The initial inner size in points: the window opens at this size times the
// display's content scale.
struct WindowOptions {
    float width = 800.0f;
    float height = 600.0f;
};

struct CreationContext {
    GuiHandle gui;
};

using AppCreator = VorluneApp (*)(const CreationContext&);

// The display's content scale as the window system reports it. A change
// may arrive in the middle of event handling; it is applied between frames.
class ContentScale {
public:
    void changed(float scale) { pending_ = scale; }
    // Before a frame: rescales fonts and sizes when the scale has changed.
    // True when the renderer must make its font texture again.
    bool apply();

private:
    float pending_ = 0.0f;
};

// Opens the window, creates the application, and runs frames until the
// window is closed. Returns an error description when the shell fails.
std::optional<std::string> run_native(const std::string& app_name, const WindowOptions& options, AppCreator create);

}  // namespace vorlune
