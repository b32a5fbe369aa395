// SDL's own X connection as the Vulkan tests see it (vk_x11_probe.cpp).
#pragma once

#include <SDL2/SDL.h>

#include <cstddef>

namespace vk_x11_probe {

// Sets a property of `bytes` on the window through SDL's connection (one
// request larger than the classic limit), deletes it reading it back: true
// when the property held all the bytes. Had libxcb closed the connection
// over the request's size, Xlib would end the process.
bool sdl_sends_large_request(SDL_Window* window, size_t bytes);

}  // namespace vk_x11_probe
