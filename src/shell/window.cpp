#include "shell/window.h"

#include "messages/output.h"
#include "shell/platform.h"
#include "ui/app.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace vorlune {
namespace {

std::string last_glfw_error = "unknown window system error";

void on_glfw_error(int, const char* description) { last_glfw_error = description ? description : "unknown"; }

ContentScale* content_scale = nullptr;

void on_content_scale(GLFWwindow*, float x_scale, float) {
    if (content_scale) content_scale->changed(x_scale);
}

// Frames drawn after each wake-up: Dear ImGui needs a second frame to settle
// hover and click state after input.
constexpr int frames_per_wake = 2;

}  // namespace

bool ContentScale::apply() {
    if (pending_ <= 0.0f || pending_ == ui::scale()) return false;
    ui::set_scale(pending_);
    return true;
}

std::optional<std::string> run_native(const std::string& app_name, const WindowOptions& options, AppCreator create) {
    glfwSetErrorCallback(on_glfw_error);
    if (!glfwInit()) return "cannot initialise the window system: " + last_glfw_error;
    struct Terminate {
        ~Terminate() { glfwTerminate(); }
    } terminate;

    // The size given is in points: GLFW multiplies it by the content scale of
    // the monitor the window opens on (and, on Windows, moves to).
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    GLFWwindow* window =
        glfwCreateWindow(static_cast<int>(std::lround(options.width)), static_cast<int>(std::lround(options.height)),
                         app_name.c_str(), nullptr, nullptr);
    if (!window) return "cannot create the window: " + last_glfw_error;
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    float x_scale = 1.0f, y_scale = 1.0f;
    glfwGetWindowContentScale(window, &x_scale, &y_scale);
    ui::set_scale(x_scale);
    ContentScale scale;
    content_scale = &scale;
    glfwSetWindowContentScaleCallback(window, on_content_scale);
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    if (!ImGui_ImplOpenGL3_Init(nullptr)) {
        content_scale = nullptr;
        ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();
        glfwDestroyWindow(window);
        return "cannot initialise the OpenGL renderer";
    }

    // For the start-up benchmark: the monotonic time of the first buffer swap.
    bool report_first_frame = std::getenv("VORLUNE_REPORT_FIRST_FRAME") != nullptr;

    auto gui = std::make_shared<RepaintSignal>(make_event_loop_waker(window));
    {
        VorluneApp app = create(CreationContext{gui});
        int frames_left = frames_per_wake;
        while (!glfwWindowShouldClose(window)) {
            if (frames_left > 0) {
                glfwPollEvents();
            } else {
                // Sleep until input or a redraw request; while the busy
                // indicator shows or a pull's rate falls, wake in time for it.
                const std::optional<double> bound = app.wait_seconds();
                if (bound)
                    glfwWaitEventsTimeout(*bound);
                else
                    glfwWaitEvents();
                frames_left = bound ? 1 : frames_per_wake;
            }
            if (glfwWindowShouldClose(window)) break;
            if (scale.apply()) {
                ImGui_ImplOpenGL3_DestroyFontsTexture();
                ImGui_ImplOpenGL3_CreateFontsTexture();
            }

            ImGui_ImplOpenGL3_NewFrame();
            ImGui_ImplGlfw_NewFrame();
            ImGui::NewFrame();
            app.update();
            ImGui::Render();
            int width = 0, height = 0;
            glfwGetFramebufferSize(window, &width, &height);
            glViewport(0, 0, width, height);
            // The window's background is the clear colour: with software
            // OpenGL a blended quad over the whole window costs as much again.
            const ImVec4 background = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
            glClearColor(background.x, background.y, background.z, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
            glfwSwapBuffers(window);
            if (report_first_frame) {
                report_first_frame = false;
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                write_stderr_line("first frame " + std::to_string(now.tv_sec * 1000000000LL + now.tv_nsec));
            }
            --frames_left;
        }
        // Termination begins: the forwarder's redraw requests go nowhere now.
        gui->close();
    }

    content_scale = nullptr;
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    return std::nullopt;
}

}  // namespace vorlune
