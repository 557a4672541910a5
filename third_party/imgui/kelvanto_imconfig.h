#pragma once
// Dear ImGui's compile-time configuration for kelvanto (read by imgui.h in every
// file that includes it, the toolkit's own sources among them).

// 32-bit vertex indices: one draw list then holds more than 65,536 vertices. The
// toolkit reserves four vertices per character of a text it draws, so with 16-bit
// indices a single label or editor line of about 16,000 characters ends the program.
#define ImDrawIdx unsigned int

// Characters are 32 bits wide: a character outside the Basic Multilingual Plane (an
// emoji) stays itself through the text editor instead of becoming U+FFFD.
#define IMGUI_USE_WCHAR32
