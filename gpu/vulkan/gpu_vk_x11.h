// The game window's Vulkan surface on X11 (gpu_vk_x11.cpp).
#pragma once

#include <SDL2/SDL.h>

#include "gpu/vulkan/gpu_vk_internal.h"

// The window's surface: on X11 with the xcb surface extension enabled on
// instance, through a connection of this module's own; otherwise, or when
// that fails, SDL's surface. 1 made, 0 failed.
int vk_x11_surface_create(SDL_Window* window, VkInstance instance, PFN_vkGetInstanceProcAddr gipa,
                          VkSurfaceKHR* surface);
// The xcb connection of that surface; null while the surface is SDL's.
struct xcb_connection_t;
xcb_connection_t* vk_x11_surface_connection(void);
// Closes that connection, once the surface made on it is destroyed.
void vk_x11_surface_close(void);
