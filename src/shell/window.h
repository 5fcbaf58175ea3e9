// The native window shell: a GLFW window with an OpenGL renderer that draws
// the application's frames on demand.
#pragma once

#include "shell/gui_handle.h"

#include <functional>
#include <optional>
#include <string>

namespace vorlune {

struct VorluneApp;

struct WindowOptions {
    float width = 800.0f;
    float height = 600.0f;
};

struct CreationContext {
    GuiHandle gui;
};

using AppCreator = VorluneApp (*)(const CreationContext&);

// Opens the window, creates the application, and runs frames until the
// window is closed. Returns an error description when the shell fails.
std::optional<std::string> run_native(const std::string& app_name, const WindowOptions& options,
                                      AppCreator create);

}  // namespace vorlune
