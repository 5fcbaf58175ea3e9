/* The reference window: GLFW + OpenGL, opens a 640x480 window, clears and
 * swaps once, and reports the monotonic time of that swap on standard error.
 * With --stay it then waits for events until killed (for its resident memory). */
#include <GLFW/glfw3.h>

#include <stdio.h>
#include <string.h>
#include <time.h>

int main(int argc, char** argv) {
    if (!glfwInit()) return 1;
    GLFWwindow* window = glfwCreateWindow(640, 480, "Trivial", NULL, NULL);
    if (!window) return 1;
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glfwSwapBuffers(window);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    fprintf(stderr, "first frame %lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    fflush(stderr);
    if (argc > 1 && strcmp(argv[1], "--stay") == 0)
        while (!glfwWindowShouldClose(window)) glfwWaitEvents();
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}
