// Dear ImGui's OpenGL 3 renderer, on the system's OpenGL headers and libGL (which
// the program links anyway) in place of the small loader the toolkit ships. That
// loader, in this version, writes one entry past its table of function pointers,
// opens libGL by name for each window and closes it again from an exit handler.
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>

#define IMGUI_IMPL_OPENGL_LOADER_CUSTOM
#include "backends/imgui_impl_opengl3.cpp"
