// SDL2 behind the SDL3-shaped calls of the host front end (see the header).
#include "host/platform/sdl_compat.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// ---- Joystick list

int psx_sdl_joystick_count(void) {
  // SDL reports an error as a negative number. Turning it into 0 makes the index checks in the
  // functions below reject every index.
  const int n = SDL_NumJoysticks();
  return n < 0 ? 0 : n;
}

SDL_JoystickID psx_sdl_joystick_instance_at(int i) {
  if (i < 0 || i >= psx_sdl_joystick_count()) return -1;
  return SDL_JoystickGetDeviceInstanceID(i);
}

int psx_sdl_is_gamepad_at(int i) {
  if (i < 0 || i >= psx_sdl_joystick_count()) return 0;
  return SDL_IsGameController(i) ? 1 : 0;
}

// SDL writes 32 hexadecimal digits and a terminator, 33 bytes in all, so 40 is enough.
static void guid_text(SDL_JoystickGUID guid, char out[40]) {
  SDL_JoystickGetGUIDString(guid, out, 40);
}

void psx_sdl_joystick_guid_at(int i, char out[40]) {
  // Emptied first, so an index outside the list leaves a valid empty string.
  out[0] = 0;
  if (i < 0 || i >= psx_sdl_joystick_count()) return;
  guid_text(SDL_JoystickGetDeviceGUID(i), out);
}

// ---- Gamepads

SDL_Gamepad* psx_sdl_gamepad_open_at(int i) {
  if (i < 0 || i >= psx_sdl_joystick_count()) return nullptr;
  return SDL_GameControllerOpen(i);
}

SDL_Gamepad* psx_sdl_gamepad_from_instance(SDL_JoystickID id) {
  // This only looks up a handle that is already open and does not add a reference, so the result
  // needs no close of its own.
  return SDL_GameControllerFromInstanceID(id);
}

void psx_sdl_gamepad_close(SDL_Gamepad* pad) {
  if (pad) SDL_GameControllerClose(pad);
}

SDL_JoystickID psx_sdl_gamepad_instance(SDL_Gamepad* pad) {
  SDL_Joystick* js = pad ? SDL_GameControllerGetJoystick(pad) : nullptr;
  return js ? SDL_JoystickInstanceID(js) : -1;
}

void psx_sdl_gamepad_guid(SDL_Gamepad* pad, char out[40]) {
  out[0] = 0;
  SDL_Joystick* js = pad ? SDL_GameControllerGetJoystick(pad) : nullptr;
  if (js) guid_text(SDL_JoystickGetGUID(js), out);
}

const char* psx_sdl_gamepad_name(SDL_Gamepad* pad) {
  return pad ? SDL_GameControllerName(pad) : nullptr;
}

int psx_sdl_gamepad_button(SDL_Gamepad* pad, int button) {
  // The front end counts buttons up to 25, beyond SDL2's range. The check comes before the enum
  // cast and makes those numbers read as released.
  if (!pad || button < 0 || button >= SDL_CONTROLLER_BUTTON_MAX) return 0;
  return SDL_GameControllerGetButton(pad, static_cast<SDL_GameControllerButton>(button)) ? 1 : 0;
}

int psx_sdl_gamepad_axis(SDL_Gamepad* pad, int axis) {
  if (!pad || axis < 0 || axis >= SDL_CONTROLLER_AXIS_MAX) return 0;
  return SDL_GameControllerGetAxis(pad, static_cast<SDL_GameControllerAxis>(axis));
}

int psx_sdl_gamepad_rumble(SDL_Gamepad* pad, uint16_t low, uint16_t high, uint32_t ms) {
  return pad ? SDL_GameControllerRumble(pad, low, high, ms) : -1;
}

const char* psx_sdl_gamepad_name_at(int i) {
  if (i < 0 || i >= psx_sdl_joystick_count()) return nullptr;
  return SDL_GameControllerNameForIndex(i);
}

void psx_sdl_gamepad_mapping(SDL_Gamepad* pad, char* out, size_t size) {
  if (!out || size == 0) return;
  out[0] = 0;
  char* m = pad ? SDL_GameControllerMapping(pad) : nullptr;
  if (!m) return;
  // snprintf cuts the text and always terminates it: a size of 8 keeps 7 characters. SDL allocated
  // the mapping string, so it is released with SDL_free after the copy.
  snprintf(out, size, "%s", m);
  SDL_free(m);
}

int psx_sdl_gamepad_has_gyro(SDL_Gamepad* pad) {
  return pad && SDL_GameControllerHasSensor(pad, SDL_SENSOR_GYRO) ? 1 : 0;
}

int psx_sdl_gamepad_set_gyro(SDL_Gamepad* pad, int on) {
  if (!pad) return -1;
  return SDL_GameControllerSetSensorEnabled(pad, SDL_SENSOR_GYRO, on ? SDL_TRUE : SDL_FALSE);
}

int psx_sdl_gamepad_gyro(SDL_Gamepad* pad, float out[3]) {
  if (!pad) return -1;
  // SDL delivers gyroscope values once psx_sdl_gamepad_set_gyro has switched the sensor on.
  return SDL_GameControllerGetSensorData(pad, SDL_SENSOR_GYRO, out, 3);
}

int psx_sdl_gamepad_button_from_string(const char* name) {
  const SDL_GameControllerButton b = SDL_GameControllerGetButtonFromString(name);
  return b == SDL_CONTROLLER_BUTTON_INVALID ? -1 : static_cast<int>(b);
}

int psx_sdl_gamepad_axis_from_string(const char* name) {
  const SDL_GameControllerAxis a = SDL_GameControllerGetAxisFromString(name);
  return a == SDL_CONTROLLER_AXIS_INVALID ? -1 : static_cast<int>(a);
}

const char* psx_sdl_gamepad_button_string(int button) {
  if (button < 0 || button >= SDL_CONTROLLER_BUTTON_MAX) return nullptr;
  return SDL_GameControllerGetStringForButton(static_cast<SDL_GameControllerButton>(button));
}

const char* psx_sdl_gamepad_axis_string(int axis) {
  if (axis < 0 || axis >= SDL_CONTROLLER_AXIS_MAX) return nullptr;
  return SDL_GameControllerGetStringForAxis(static_cast<SDL_GameControllerAxis>(axis));
}

// ---- Keyboard and mouse

const uint8_t* psx_sdl_keyboard_state(void) { return SDL_GetKeyboardState(nullptr); }
SDL_Window* psx_sdl_keyboard_focus(void) { return SDL_GetKeyboardFocus(); }
uint32_t psx_sdl_mouse_buttons(void) { return SDL_GetMouseState(nullptr, nullptr); }

int psx_sdl_scancode_from_name(const char* name) {
  const SDL_Scancode sc = SDL_GetScancodeFromName(name);
  return sc == SDL_SCANCODE_UNKNOWN ? 0 : static_cast<int>(sc);
}

const char* psx_sdl_scancode_name(int scancode) {
  // Scancode 0 is SDL's unknown key, so it gives an empty name like the values outside the table.
  if (scancode <= 0 || scancode >= SDL_NUM_SCANCODES) return "";
  return SDL_GetScancodeName(static_cast<SDL_Scancode>(scancode));
}

const char* psx_sdl_key_name(int keycode) {
  // Keys without a character carry SDLK_SCANCODE_MASK and skip the Unicode range test below. The
  // up arrow, 0x40000052, is far above 0x10FFFF and still gets its name.
  if (keycode == SDLK_UNKNOWN) return "";
  // A character key beyond Unicode would come back as a made-up encoding.
  if (!(keycode & SDLK_SCANCODE_MASK) && (keycode < 0 || keycode > 0x10FFFF)) return "";
  const char* n = SDL_GetKeyName(static_cast<SDL_Keycode>(keycode));
  return n ? n : "";
}

// ---- Audio playback device
//
// SDL2 has one device per open call. A feed device calls back on SDL's audio
// thread; a queue device takes frames at queue_rate through an
// SDL_AudioStream that converts them to the device's rate before queueing.

static SDL_AudioStream* s_queue_stream = nullptr;  // queue device only
// The id of the queue device, 0 when there is none. The queue functions compare against it, so a
// feed device never touches the stream.
static SDL_AudioDeviceID s_queue_dev = 0;
// Set when a queue device opens and used to turn device-rate byte counts back into queue-rate
// ones.
static int s_queue_in_rate = 0, s_queue_out_rate = 0, s_queue_channels = 2;

// Opens the device and, when no feed is given, builds the converter and records the queue state.
// The device starts paused, so nothing plays before psx_sdl_audio_device_resume.
SDL_AudioDeviceID psx_sdl_audio_device_open(int rate, int channels, int samples, PsxSdlFeed feed,
                                            void* userdata, int queue_rate) {
  SDL_AudioSpec want;
  SDL_zero(want);
  want.freq = rate;
  want.format = AUDIO_S16LSB;
  want.channels = static_cast<Uint8>(channels);
  want.samples = static_cast<Uint16>(samples);
  // A null callback puts the SDL device in queue mode, which SDL_QueueAudio requires.
  want.callback = feed;
  want.userdata = userdata;
  SDL_AudioSpec have;
  // The final 0 allows no format changes, so SDL converts to the hardware itself and the requested
  // rate holds. That is why the code below uses rate and never reads have.
  const SDL_AudioDeviceID dev = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (dev == 0) return 0;
  if (!feed) {
    // A queue rate of zero or less means the frames already arrive at the device rate.
    if (queue_rate <= 0) queue_rate = rate;
    // Format and channel count are the same on both sides, so only the rate changes.
    s_queue_stream = SDL_NewAudioStream(AUDIO_S16LSB, static_cast<Uint8>(channels), queue_rate,
                                         AUDIO_S16LSB, static_cast<Uint8>(channels), rate);
    // Without its converter the queue device is useless, so it is closed and the caller sees an
    // ordinary open failure.
    if (!s_queue_stream) {
      SDL_CloseAudioDevice(dev);
      return 0;
    }
    s_queue_dev = dev;
    s_queue_in_rate = queue_rate;
    s_queue_out_rate = rate;
    s_queue_channels = channels;
  }
  return dev;
}

void psx_sdl_audio_device_close(SDL_AudioDeviceID dev) {
  if (dev == 0) return;
  SDL_CloseAudioDevice(dev);
  // Only the queue device owns the converter. Resetting the id to 0 makes later queue calls with
  // the old id fail instead of using a freed stream.
  if (dev == s_queue_dev) {
    SDL_FreeAudioStream(s_queue_stream);
    s_queue_stream = nullptr;
    s_queue_dev = 0;
  }
}

int psx_sdl_audio_device_resume(SDL_AudioDeviceID dev) {
  if (dev == 0) return -1;
  SDL_PauseAudioDevice(dev, 0);
  return 0;
}

// While the lock is held SDL does not run the feed callback, so state shared with it can be
// changed. Each lock needs a matching unlock.
void psx_sdl_audio_device_lock(SDL_AudioDeviceID dev) {
  if (dev) SDL_LockAudioDevice(dev);
}

void psx_sdl_audio_device_unlock(SDL_AudioDeviceID dev) {
  if (dev) SDL_UnlockAudioDevice(dev);
}

// Puts the input through the converter, then moves everything it has ready into SDL's queue in
// pieces of up to 16 KiB.
int psx_sdl_audio_device_queue(SDL_AudioDeviceID dev, const void* data, int bytes) {
  if (dev == 0 || dev != s_queue_dev || bytes < 0) return -1;
  if (SDL_AudioStreamPut(s_queue_stream, data, bytes) != 0) return -1;
  uint8_t buf[16384];
  for (;;) {
    const int got = SDL_AudioStreamGet(s_queue_stream, buf, sizeof buf);
    if (got < 0) return -1;
    // Zero means nothing more is ready. The resampler may hold back a few samples until the next
    // call supplies more input.
    if (got == 0) return 0;
    if (SDL_QueueAudio(dev, buf, static_cast<Uint32>(got)) != 0) return -1;
  }
}

// Counts both the bytes in SDL's queue and those still in the converter, then expresses them at
// the caller's rate.
int psx_sdl_audio_device_queued(SDL_AudioDeviceID dev) {
  if (dev == 0 || dev != s_queue_dev) return 0;
  // Bytes per frame: two for each 16-bit sample, times the channels, so 4 for stereo.
  const int frame = 2 * s_queue_channels;
  // Example for stereo, 44100 in and 48000 out: 19200 bytes are 4800 device frames, which become
  // 4410 queue frames, and the function returns 17640 bytes.
  const uint64_t out_bytes = SDL_GetQueuedAudioSize(dev) +
                             static_cast<uint64_t>(SDL_AudioStreamAvailable(s_queue_stream));
  // Device-rate bytes back to queue-rate bytes, whole frames.
  const uint64_t frames = out_bytes / frame * static_cast<uint64_t>(s_queue_in_rate) /
                          static_cast<uint64_t>(s_queue_out_rate);
  // The cap keeps the product inside an int: 0x7FFFFFF frames of 4 bytes are 536870908 bytes.
  return static_cast<int>(frames > 0x7FFFFFF ? 0x7FFFFFF : frames) * frame;
}

void psx_sdl_audio_device_clear(SDL_AudioDeviceID dev) {
  if (dev == 0) return;
  // Sound can wait in two places, the converter and SDL's queue, so both are emptied. A feed
  // device keeps nothing in either.
  if (dev == s_queue_dev) {
    SDL_AudioStreamClear(s_queue_stream);
    SDL_ClearQueuedAudio(dev);
  }
}

// ---- Window and 2D renderer (game window, software presenter) ------------

int psx_sdl_primary_usable_area(int* w, int* h) {
  SDL_Rect r{};
  // On failure the rectangle is zeroed, so the caller gets sizes of 0 and a return value of 0.
  if (SDL_GetDisplayUsableBounds(0, &r) != 0) r = SDL_Rect{};
  if (w) *w = r.w;
  if (h) *h = r.h;
  return r.w > 0 && r.h > 0;
}

SDL_Window* psx_sdl_create_window(const char* title, int w, int h, uint32_t flags) {
  return SDL_CreateWindow(title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w, h, flags);
}

float psx_sdl_window_display_scale(SDL_Window* window) {
  if (!window) return 0.0f;
  int w = 0, h = 0, pw = 0, ph = 0;
  SDL_GetWindowSize(window, &w, &h);
  SDL_GL_GetDrawableSize(window, &pw, &ph);
  // A window 1280 points wide with a 2560 pixel drawable gives 2.0.
  return w > 0 && pw > 0 ? static_cast<float>(pw) / static_cast<float>(w) : 0.0f;
}

uint32_t psx_sdl_fullscreen_flag(void) { return SDL_WINDOW_FULLSCREEN_DESKTOP; }

int psx_sdl_window_display(SDL_Window* window) {
  return window ? SDL_GetWindowDisplayIndex(window) : -1;
}

// SDL2's renderer rewrites the mouse coordinates of every event into its
// logical space (an event watch it adds when created); SDL3 leaves them in
// window units, which is what the front end maps to pixels. A watch added
// before the renderer's keeps the event as it came, one added after puts the
// coordinates back. Watches run in the order added and one event at a time,
// so the copy belongs to the event being watched.
namespace {

// SDL runs watches on the thread that pushes the event, so each thread keeps its own copy.
thread_local SDL_Event t_raw_mouse;
// The event t_raw_mouse was copied from, used only to compare addresses; null when no copy is
// pending.
thread_local const SDL_Event* t_raw_of = nullptr;

bool is_mouse_event(const SDL_Event* e) {
  return e->type == SDL_MOUSEMOTION || e->type == SDL_MOUSEBUTTONDOWN || e->type == SDL_MOUSEBUTTONUP ||
         e->type == SDL_MOUSEWHEEL;
}

// Runs ahead of the renderer's watch and saves the event before its coordinates change. SDL
// ignores what a watch returns.
int keep_raw_mouse(void*, SDL_Event* e) {
  if (is_mouse_event(e)) {
    t_raw_mouse = *e;
    t_raw_of = e;
  }
  return 1;
}

int restore_raw_mouse(void*, SDL_Event* e) {
  // The address check makes sure the copy came from this same event. It is then dropped, because
  // SDL may reuse the address for a later event.
  if (t_raw_of == e && is_mouse_event(e)) *e = t_raw_mouse;
  t_raw_of = nullptr;
  return 1;
}

}  // namespace

SDL_Renderer* psx_sdl_create_renderer(SDL_Window* window) {
  // Watches from an earlier call are removed first. Otherwise the old restore watch would sit
  // ahead of the new renderer's watch and run too early.
  SDL_DelEventWatch(keep_raw_mouse, nullptr);
  SDL_DelEventWatch(restore_raw_mouse, nullptr);
  SDL_AddEventWatch(keep_raw_mouse, nullptr);
  // SDL_CreateRenderer adds its own watch, so it must stay between the two additions. Index -1
  // lets SDL choose the driver.
  SDL_Renderer* r = SDL_CreateRenderer(window, -1, 0);
  SDL_AddEventWatch(restore_raw_mouse, nullptr);
  return r;
}

int psx_sdl_set_logical_letterbox(SDL_Renderer* renderer, int w, int h) {
  // SDL2 letterboxes whenever integer scaling is off.
  SDL_RenderSetIntegerScale(renderer, SDL_FALSE);
  // A size of 0 x 0 turns the logical presentation off.
  return SDL_RenderSetLogicalSize(renderer, w, h);
}

void psx_sdl_get_logical(SDL_Renderer* renderer, int* w, int* h) {
  SDL_RenderGetLogicalSize(renderer, w, h);
}

int psx_sdl_render_texture(SDL_Renderer* renderer, SDL_Texture* texture, const SDL_Rect* src,
                           const SDL_FRect* dst) {
  return SDL_RenderCopyF(renderer, texture, src, dst);
}

int psx_sdl_set_render_vsync(SDL_Renderer* renderer, int on) {
  // Any nonzero value becomes 1, the plain vsync setting.
  return renderer ? SDL_RenderSetVSync(renderer, on ? 1 : 0) : -1;
}

int psx_sdl_render_output_size(SDL_Renderer* renderer, int* w, int* h) {
  return SDL_GetRendererOutputSize(renderer, w, h);
}

int psx_sdl_set_texture_nearest(SDL_Texture* texture, int nearest) {
  return SDL_SetTextureScaleMode(texture, nearest ? SDL_ScaleModeNearest : SDL_ScaleModeLinear);
}

// Saves the logical size, scale and viewport, clears them so the read covers real output pixels,
// and then restores them. Call it before presenting, since SDL leaves the back buffer undefined
// afterwards.
int psx_sdl_read_output_rgb(SDL_Renderer* renderer, uint8_t* out, int w, int h) {
  if (!renderer || !out || w <= 0 || h <= 0) return -1;
  int lw = 0, lh = 0;
  float sx = 1.0f, sy = 1.0f;
  SDL_Rect viewport{};
  // All three are read before the first reset, because changing the logical size also alters scale
  // and viewport.
  SDL_RenderGetLogicalSize(renderer, &lw, &lh);
  SDL_RenderGetScale(renderer, &sx, &sy);
  SDL_RenderGetViewport(renderer, &viewport);
  // SDL2 keeps the logical viewport and scale when the logical size is
  // cleared, so both are reset by hand.
  SDL_RenderSetLogicalSize(renderer, 0, 0);
  SDL_RenderSetScale(renderer, 1.0f, 1.0f);
  SDL_RenderSetViewport(renderer, nullptr);
  SDL_Rect all{0, 0, w, h};
  // The pitch of w * 3 leaves no padding: a row of 320 pixels takes 960 bytes. The result is kept
  // so the state is restored even when the read fails.
  int rc = SDL_RenderReadPixels(renderer, &all, SDL_PIXELFORMAT_RGB24, out, w * 3);
  // The logical size goes back first because setting it recomputes scale and viewport. Scale comes
  // before viewport because SDL multiplies the viewport by the current scale.
  if (lw > 0 && lh > 0) SDL_RenderSetLogicalSize(renderer, lw, lh);
  SDL_RenderSetScale(renderer, sx, sy);
  SDL_RenderSetViewport(renderer, &viewport);
  return rc;
}

int psx_sdl_set_window_icon_rgba(SDL_Window* window, const uint8_t* rgba, int w, int h) {
  // The surface borrows the caller's pixels without copying them, and they are only read, so the
  // const_cast changes nothing. ABGR8888 names a packed 32-bit value, which on a little-endian
  // machine lies in memory as R, G, B, A.
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(
      const_cast<uint8_t*>(rgba), w, h, 32, w * 4, SDL_PIXELFORMAT_ABGR8888);
  if (!surface) return -1;
  SDL_SetWindowIcon(window, surface);
  // SDL_SetWindowIcon makes its own copy, so the surface can go at once and the caller may free
  // the pixels after the return.
  SDL_FreeSurface(surface);
  return 0;
}

void psx_sdl_set_joystick_hints(void) {
  SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
  SDL_SetHint("SDL_JOYSTICK_HIDAPI", "1");
  SDL_SetHint("SDL_JOYSTICK_RAWINPUT", "0");
  // Override priority makes this value win over an environment variable of the same name. The
  // plain SDL_SetHint calls give way to the environment.
  SDL_SetHintWithPriority("SDL_JOYSTICK_ENHANCED_REPORTS", "1", SDL_HINT_OVERRIDE);
  SDL_SetHint("SDL_JOYSTICK_HIDAPI_XBOX", "1");
  // Any value in the environment, even an empty one, leaves this hint alone.
  if (!getenv("SDL_JOYSTICK_DIRECTINPUT")) SDL_SetHint("SDL_JOYSTICK_DIRECTINPUT", "0");
}
