// The second reference window: GLFW + OpenGL + Dear ImGui with its default
// font, one window with a line of text, as imgui's example_glfw_opengl3 sets
// it up, drawn on the first frame. Reports the monotonic time of its first
// buffer swap on standard error; with --stay it then redraws on events until
// killed.
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <cstdio>
#include <cstring>
#include <ctime>

int main(int argc, char** argv) {
    if (!glfwInit()) return 1;
    GLFWwindow* window = glfwCreateWindow(640, 480, "Bare ImGui", nullptr, nullptr);
    if (!window) return 1;
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::StyleColorsDark();
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init(nullptr);
    const bool stay = argc > 1 && std::strcmp(argv[1], "--stay") == 0;
    bool first = true;
    while (!glfwWindowShouldClose(window)) {
        if (!first) glfwWaitEvents();
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        // Placed and sized, so that it shows on the first frame: a new
        // auto-fitted window stays hidden for its first frame, which would
        // leave the first swap with nothing drawn.
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("Reference");
        ImGui::TextUnformatted("A bare Dear ImGui window");
        ImGui::End();
        ImGui::Render();
        int width = 0, height = 0;
        glfwGetFramebufferSize(window, &width, &height);
        glViewport(0, 0, width, height);
        glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window);
        if (first) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            std::fprintf(stderr, "first frame %lld\n", now.tv_sec * 1000000000LL + now.tv_nsec);
            std::fflush(stderr);
            first = false;
            if (!stay) break;
        }
    }
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}
