// The one place where the host front end meets SDL2, which stands in for the
// SDL3 calls the front end is written against. Everything that differs
// between the two lives here: gamepads are SDL2 game controllers opened by
// list index, GUID text comes from SDL_JoystickGetGUIDString, the audio
// stream is a callback device (SDL converting to the hardware format) or a
// queue fed through an SDL_AudioStream, and its lock is the device lock;
// the game window's letterboxed logical presentation, float render
// rectangles, renderer vsync and display index take their SDL2 forms.
// State owned: the queue-mode rate converter. No other module includes SDL
// headers for gamepads or audio.
#pragma once

#include <SDL.h>
#include <stdint.h>

// SDL3 names for the SDL2 game controller.
typedef SDL_GameController SDL_Gamepad;

// Gamepad button numbers run 0..25 in the front end; SDL2 has 0..20, so
// 21..25 read as released.
enum { PSX_SDL_GAMEPAD_BUTTONS = 26, PSX_SDL_GAMEPAD_AXES = 6 };

// The joystick hints every SDL start of the front end sets first
// (background events, HIDAPI on, RawInput off, enhanced reports, DirectInput
// off unless the environment names it).
void psx_sdl_set_joystick_hints(void);

// ---- Joystick list (indices into SDL's current list)
int psx_sdl_joystick_count(void);
// The instance id of list entry i; -1 outside the list.
SDL_JoystickID psx_sdl_joystick_instance_at(int i);
int psx_sdl_is_gamepad_at(int i);
// GUID text (lower-case hexadecimal, 32 characters) of list entry i; empty
// outside the list. out holds at least 40 bytes.
void psx_sdl_joystick_guid_at(int i, char out[40]);

// ---- Gamepads
SDL_Gamepad* psx_sdl_gamepad_open_at(int i);
// The open handle of a joystick instance, or null when none is open.
SDL_Gamepad* psx_sdl_gamepad_from_instance(SDL_JoystickID id);
void psx_sdl_gamepad_close(SDL_Gamepad* pad);
SDL_JoystickID psx_sdl_gamepad_instance(SDL_Gamepad* pad);  // -1 when none
void psx_sdl_gamepad_guid(SDL_Gamepad* pad, char out[40]);
const char* psx_sdl_gamepad_name(SDL_Gamepad* pad);  // null when unnamed
int psx_sdl_gamepad_button(SDL_Gamepad* pad, int button);
int psx_sdl_gamepad_axis(SDL_Gamepad* pad, int axis);
int psx_sdl_gamepad_rumble(SDL_Gamepad* pad, uint16_t low, uint16_t high, uint32_t ms);
// SDL's name for list entry i before it is opened; null when none.
const char* psx_sdl_gamepad_name_at(int i);
// The pad's mapping string, cut to size; empty when SDL has none.
void psx_sdl_gamepad_mapping(SDL_Gamepad* pad, char* out, size_t size);
// Gyroscope: whether the pad has one, switching it on (1) or off (0; 0 on
// success), and one reading of its three values (0 on success).
int psx_sdl_gamepad_has_gyro(SDL_Gamepad* pad);
int psx_sdl_gamepad_set_gyro(SDL_Gamepad* pad, int on);
int psx_sdl_gamepad_gyro(SDL_Gamepad* pad, float out[3]);
// SDL's own names; -1 when unknown.
int psx_sdl_gamepad_button_from_string(const char* name);
int psx_sdl_gamepad_axis_from_string(const char* name);
// The names SDL's mapping strings use for a button or axis number; null when
// SDL has none.
const char* psx_sdl_gamepad_button_string(int button);
const char* psx_sdl_gamepad_axis_string(int axis);

// ---- Keyboard and mouse
const uint8_t* psx_sdl_keyboard_state(void);  // one byte per scancode
SDL_Window* psx_sdl_keyboard_focus(void);
uint32_t psx_sdl_mouse_buttons(void);  // bit n: button n + 1 held
int psx_sdl_scancode_from_name(const char* name);  // 0 when unknown
const char* psx_sdl_scancode_name(int scancode);    // "" when unnamed
// SDL's name of a key code as the key map files spell it ("Return",
// "Keypad +", "K"); "" when SDL has none.
const char* psx_sdl_key_name(int keycode);

// ---- Audio playback device
// Fills len bytes of device audio; runs on SDL's audio thread with the device
// locked.
typedef void (*PsxSdlFeed)(void* userdata, uint8_t* buffer, int len);
// Opens the default playback device for signed 16-bit stereo-or-mono at
// rate (SDL converts to the hardware format). With a feed the device pulls
// through it; without one it is a queue that takes frames at queue_rate and
// converts them to rate. Paused when it opens. 0 on failure.
SDL_AudioDeviceID psx_sdl_audio_device_open(int rate, int channels, int samples, PsxSdlFeed feed,
                                            void* userdata, int queue_rate);
void psx_sdl_audio_device_close(SDL_AudioDeviceID dev);
int psx_sdl_audio_device_resume(SDL_AudioDeviceID dev);
void psx_sdl_audio_device_lock(SDL_AudioDeviceID dev);
void psx_sdl_audio_device_unlock(SDL_AudioDeviceID dev);
// Queue mode: bytes of queue_rate frames in; 0 or -1.
int psx_sdl_audio_device_queue(SDL_AudioDeviceID dev, const void* data, int bytes);
// Bytes waiting to play, counted at queue_rate frames.
int psx_sdl_audio_device_queued(SDL_AudioDeviceID dev);
void psx_sdl_audio_device_clear(SDL_AudioDeviceID dev);

// ---- Window and 2D renderer (game window, software presenter) ------------
// SDL3 keeps one logical-presentation call with a letterbox mode, SDL3's
// render calls take float rectangles, displays are ids rather than indices,
// and vsync is a renderer property; SDL2 spells each of these differently.

// The primary display's usable area; 1 when both sizes are known (> 0).
int psx_sdl_primary_usable_area(int* w, int* h);
// A window at an undefined position; flags as SDL2 window flags.
SDL_Window* psx_sdl_create_window(const char* title, int w, int h, uint32_t flags);
// SDL3's display content scale: SDL2 has none, so the ratio of the
// window's drawable width to its width in points (1 on X11); 0 when unknown.
float psx_sdl_window_display_scale(SDL_Window* window);
// SDL3's fullscreen flag is the desktop-sized borderless mode.
uint32_t psx_sdl_fullscreen_flag(void);
// The display the window is on (SDL2 index; -1 when unknown).
int psx_sdl_window_display(SDL_Window* window);
// SDL's default 2D renderer for the window. Mouse events keep window
// units whatever its logical presentation (SDL2 would rewrite them).
SDL_Renderer* psx_sdl_create_renderer(SDL_Window* window);
// Logical presentation of w x h letterboxed into the output; 0 x 0 turns it
// off. 0 on success.
int psx_sdl_set_logical_letterbox(SDL_Renderer* renderer, int w, int h);
void psx_sdl_get_logical(SDL_Renderer* renderer, int* w, int* h);
// Draws src (whole texture when null) to a float rectangle. 0 on success.
int psx_sdl_render_texture(SDL_Renderer* renderer, SDL_Texture* texture, const SDL_Rect* src,
                           const SDL_FRect* dst);
// Renderer vsync on or off; 0 on success.
int psx_sdl_set_render_vsync(SDL_Renderer* renderer, int on);
// Output size in pixels; 0 on success.
int psx_sdl_render_output_size(SDL_Renderer* renderer, int* w, int* h);
// Texture sampling: nearest (1) or linear (0).
int psx_sdl_set_texture_nearest(SDL_Texture* texture, int nearest);
// Reads the whole output as packed RGB (w x 3 bytes a row, top row first)
// with logical presentation, scale and viewport set aside for the read and
// put back afterwards. out holds w x h x 3 bytes for the output size that
// psx_sdl_render_output_size reports. 0 on success.
int psx_sdl_read_output_rgb(SDL_Renderer* renderer, uint8_t* out, int w, int h);
// Sets the window icon from 8-bit RGBA pixels (bytes R, G, B, A in memory
// order). 0 on success.
int psx_sdl_set_window_icon_rgba(SDL_Window* window, const uint8_t* rgba, int w, int h);
