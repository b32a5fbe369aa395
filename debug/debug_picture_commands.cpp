// Debug commands that look at pictures: screenshots of the displayed
// picture at 1x, at the internal scale and native-wide, VRAM windows as PNG
// files or hexadecimal text, the display ring that keeps the picture and the
// whole VRAM of the last 64 recorded frames, and the present and coherence
// rings of the host and the OpenGL renderer.
//
// State: the display ring (64 slots; their picture and VRAM stores live in
// one block allocated on the first capture) and the cached PSX_DISPLAY_RING
// switch. Emulation thread only.
// Invariants: a slot is valid only once its capture completed, and then
// holds the frame number it was written for; a client's file path stays
// under the working folder; files are opened without following a link.
#include <fcntl.h>
#include <unistd.h>

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_commands.h"
#include "debug/debug_path.h"
#include "debug/debug_request.h"
#include "debug/debug_server.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/opengl/gpu_gl_present.h"
#include "gpu/opengl/gpu_gl_renderer.h"
#include "gpu/shared/render_backend.h"
#include "gpu/vulkan/gpu_vk_renderer.h"
#include "gpu/widescreen/gpu_ws.h"
#include "host/frame/present_ring.h"

namespace {

// Frame n lives in slot n % 64, so frame 130 takes slot 2 and replaces frame 66.
constexpr int kRingSlots = 64;
// Largest picture a slot can store; the capture crops a bigger one to its top left part.
constexpr int kRingW = 640, kRingH = 256;
constexpr size_t kRingPixels = size_t(kRingW) * kRingH;
constexpr size_t kVramWords = 1024u * 512u;

// One recorded frame. Both pointers lead into the shared block at s_disp_ring_px and are never
// freed on their own. The rows in pixels are packed at the stored width, not at kRingW, so a
// reader must use width as the row length.
struct DisplayRingSlot {
  uint32_t frame;
  uint16_t width, height;
  uint8_t depth24;
  uint8_t valid;
  uint16_t* pixels;
  uint16_t* vram;
};

DisplayRingSlot s_disp_ring[kRingSlots];
uint16_t* s_disp_ring_px = nullptr;  // 64 x (picture store + VRAM store)
// -1 means the environment has not been read yet; after that it holds 0 or 1.
int s_disp_ring_switch = -1;         // PSX_DISPLAY_RING, read once
// Set by the first display-ring command: until a client asks for the ring,
// frames are not captured (a capture reads the picture and the whole VRAM).
bool s_disp_ring_wanted = false;

// The client's path (or the default) into out; false after replying.
bool client_path(int id, const char* req, const char* fallback, char (&out)[512]) {
  // The default name is used only when json_get_str reports no path. Both kinds of name then pass
  // the same check, and on false the reply has already been sent, so callers just return.
  if (!json_get_str(req, "path", out, sizeof out)) std::snprintf(out, sizeof out, "%s", fallback);
  if (!path_inside_working_folder(out)) {
    send_err(id, "path outside the working folder");
    return false;
  }
  return true;
}

// A new file in the output folder for a client's name; out holds the path
// written.
std::FILE* open_client_file(const char* path, DebugOutFile* out) {
  // Sub-folders are not created here, so a name in a missing one fails. The message pointer is
  // null because callers have checked the path already and answer with their own text.
  if (!debug_out_create(path, out, nullptr)) return nullptr;
  std::FILE* f = debug_out_stdio(out);
  if (!f) debug_out_discard(out);
  return f;
}

// Closes a written file: true when every byte reached it; a failed file is
// removed.
bool finish_client_file(std::FILE* f, DebugOutFile* out, bool ok) {
  // fclose comes first in the expression so that the stream is closed even when ok is already
  // false. Its result matters because buffered bytes may reach the file only now, and a full disk
  // can show up at this point. The stream owned the file's descriptor, so what remains for
  // debug_out_close is the folder.
  ok = (std::fclose(f) == 0) && ok;
  if (ok)
    debug_out_close(out);
  else
    debug_out_discard(out);
  return ok;
}

// Writes rgb as a PNG for path and replies with the error, or returns true.
bool write_png(int id, const char* path, const uint8_t* rgb, uint32_t w, uint32_t h, DebugOutFile* out) {
  std::FILE* f = open_client_file(path, out);
  if (!f) {
    send_err(id, "cannot open file");
    return false;
  }
  // The encoder runs while the arguments are evaluated, before finish_client_file closes the
  // stream, so one call covers both encoding and flushing errors.
  if (!finish_client_file(f, out, png_write_rgb(f, rgb, w, h) != 0)) {
    send_err(id, "png encode failed");
    return false;
  }
  return true;
}

void sync_cpu_vram() {
  // Both renderers are asked, with no test here of which one is active.
  gl_renderer_sync_cpu();
  vk_renderer_sync_cpu();
}

// 0xFFRRGGBB words to packed RGB; null when memory runs out.
uint8_t* argb_to_rgb(const uint32_t* px, size_t n) {
  // At least one byte is requested, since malloc(0) may return null and callers take null as lack
  // of memory.
  uint8_t* rgb = static_cast<uint8_t*>(std::malloc(n > 0 ? n * 3 : 1));
  if (!rgb) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    // The top byte is dropped: 0xFF102030 becomes the bytes 0x10, 0x20, 0x30.
    rgb[3 * i] = uint8_t(px[i] >> 16);
    rgb[3 * i + 1] = uint8_t(px[i] >> 8);
    rgb[3 * i + 2] = uint8_t(px[i]);
  }
  return rgb;
}

void reply_picture(int id, const char* path, int w, int h) {
  // out.path holds at most 1099 characters, so there is room even if escaping doubles each one.
  char esc[2300];
  json_escape_string(esc, sizeof esc, path);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%d,\"height\":%d}", id, esc, w, h);
}

// Writes a picture of 0xFFRRGGBB words and replies.
void send_argb_png(int id, const char* path, const uint32_t* px, int w, int h) {
  // The source words stay with the caller, which frees them afterwards. A reply is sent on each
  // way out: here for lack of memory, in write_png for file errors, and through reply_picture on
  // success.
  uint8_t* rgb = argb_to_rgb(px, size_t(w) * size_t(h));
  if (!rgb) return send_err(id, "alloc failed");
  DebugOutFile out;
  const bool ok = write_png(id, path, rgb, uint32_t(w), uint32_t(h), &out);
  std::free(rgb);
  if (ok) reply_picture(id, out.path, w, h);
}

bool ring_started() { return s_disp_ring_px != nullptr; }

// The slot holding frame f, or null after replying with the reason.
const DisplayRingSlot* ring_slot(int id, int frame) {
  if (!ring_started()) {
    send_err(id, "display ring not started");
    return nullptr;
  }
  // Callers reject negative frames first, as a negative remainder would index before the array.
  // The slot alone proves nothing: once frame 130 is stored, a request for 66 reaches the same
  // slot 2 and fails the frame comparison.
  const DisplayRingSlot& s = s_disp_ring[frame % kRingSlots];
  if (!s.valid || s.frame != uint32_t(frame)) {
    send_err(id, "frame not in display ring");
    return nullptr;
  }
  return &s;
}

const char* present_path_name(uint8_t p) {
  // The position in the table is the code's value, so the order must match the numbers the ring
  // records. A value past the end prints "?" instead of reading beyond the table.
  static const char* const names[] = {"blank", "native43", "wide", "canonical"};
  return p < 4 ? names[p] : "?";
}
const char* gl_present_kind_name(uint8_t k) {
  static const char* const names[] = {"vram", "wide", "cpu", "blank", "interp"};
  return k < 5 ? names[k] : "?";
}
const char* gl_coh_kind_name(uint8_t k) {
  // Code 0 has no name of its own and prints "?", just like codes of 12 and above.
  static const char* const names[] = {"?",     "flush",  "fill",    "copy_src", "copy", "draw",
                                      "pack",  "ensure", "present", "upload",   "peek", "diff"};
  return k < 12 ? names[k] : "?";
}

}  // namespace

extern "C" {

// ---- The display ring ----------------------------------------------------

void debug_display_ring_want(void) { s_disp_ring_wanted = true; }

// Stores the picture and the VRAM of frame n. It costs almost nothing until a ring command has
// asked for captures, and each early return before the slot is chosen leaves the ring unchanged.
void debug_display_ring_capture(uint64_t n) {
  if (!s_disp_ring_wanted) return;
  if (s_disp_ring_switch < 0) {
    const char* v = std::getenv("PSX_DISPLAY_RING");
    // Only a value that starts with '0' turns the ring off; an unset or empty variable leaves it
    // on. The result is kept, so later changes to the environment have no effect.
    s_disp_ring_switch = !(v && v[0] == '0');
  }
  if (!s_disp_ring_switch) return;
  if (!s_disp_ring_px) {
    // Each slot takes 163840 picture words and 524288 VRAM words, 688128 in all; 64 slots of
    // 2-byte words come to 84 MiB. This is why the block waits until a client wants the ring.
    s_disp_ring_px = static_cast<uint16_t*>(std::calloc(kRingSlots * (kRingPixels + kVramWords), sizeof(uint16_t)));
    if (!s_disp_ring_px) return;  // tried again next frame
    for (int i = 0; i < kRingSlots; ++i) {
      // Slot i starts at word i * 688128, with its VRAM store right behind its picture store.
      s_disp_ring[i].pixels = s_disp_ring_px + size_t(i) * (kRingPixels + kVramWords);
      s_disp_ring[i].vram = s_disp_ring[i].pixels + kRingPixels;
    }
  }
  DisplayRingSlot& s = s_disp_ring[n % kRingSlots];
  s.frame = uint32_t(n);
  // Cleared before the next return, so a frame with the display off leaves an invalid slot and not
  // an older picture under the new frame number.
  s.valid = 0;
  GpuDisplayInfo d{};
  gpu_get_display_info(&d);
  if (d.disabled || d.width <= 0 || d.height <= 0) return;
  const int w = std::min(d.width, kRingW), h = std::min(d.height, kRingH);
  s.width = uint16_t(w);
  s.height = uint16_t(h);
  s.depth24 = d.depth24 ? 1 : 0;
  // The renderer is asked only for a rectangle that lies wholly in the 1024x512 area; a picture
  // 640 wide at x 700 would end at 1340 and goes to the loop. The loop also serves when the
  // renderer declines, and it fills pixels in the same packed layout.
  if (!(d.display_x + w <= 1024 && d.display_y + h <= 512 &&
        gl_renderer_fbo_peek(d.display_x, d.display_y, w, h, s.pixels))) {
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c)
        s.pixels[r * w + c] = gpu_vram_peek(uint32_t(d.display_x + c), uint32_t(d.display_y + r));
  }
  // The same choice for the whole VRAM: the renderer's pixels if it delivers them, otherwise the
  // CPU copy, at two bytes a word.
  if (!gl_renderer_fbo_peek(0, 0, 1024, 512, s.vram)) std::memcpy(s.vram, gpu_get_vram(), kVramWords * 2);
  // Set last, when both stores are filled, because ring_slot relies on this flag alone to know the
  // data is complete.
  s.valid = 1;
}

void handle_display_ring_stats(int id, const char*) {
  // Asking for the statistics already switches capturing on, so a client can use this command to
  // start the ring and then poll it until frames appear.
  debug_display_ring_want();
  int valid = 0;
  uint32_t oldest = 0, newest = 0;
  // Before the first capture the loop does not run, and the reply has valid 0 with both frame
  // numbers 0. A client must look at valid to tell that from a real frame 0.
  for (int i = 0; ring_started() && i < kRingSlots; ++i) {
    if (!s_disp_ring[i].valid) continue;
    const uint32_t f = s_disp_ring[i].frame;
    // The count so far doubles as the "first one" test: while it is 0, the frame seeds both ends
    // instead of being compared with the initial zeros.
    oldest = valid ? std::min(oldest, f) : f;
    newest = valid ? std::max(newest, f) : f;
    ++valid;
  }
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"capacity\":%d,\"valid\":%d,\"oldest_frame\":%u,\"newest_frame\":%u}", id, kRingSlots,
      valid, oldest, newest);
}

// Writes the stored picture of one past frame as a PNG. The arguments are checked before the ring
// is searched, but the ring is requested before either, so even a refused call starts the
// captures.
void handle_display_ring_get(int id, const char* req) {
  debug_display_ring_want();
  const int frame = json_get_int(req, "frame", -1);
  if (frame < 0) return send_err(id, "missing frame");
  char path[512];
  if (!json_get_str(req, "path", path, sizeof path) || !path[0]) return send_err(id, "missing path");
  if (!path_inside_working_folder(path)) return send_err(id, "path outside the working folder");
  const DisplayRingSlot* s = ring_slot(id, frame);
  if (!s) return;
  // The conversion below takes each stored word as one 15-bit pixel, which does not fit 24-bit
  // data. The VRAM dump of the same frame has no such limit.
  if (s->depth24) return send_err(id, "frame is 24bpp scanout (unsupported)");
  const size_t n = size_t(s->width) * s->height;
  uint8_t* rgb = static_cast<uint8_t*>(std::malloc(n * 3));
  if (!rgb) return send_err(id, "alloc failed");
  for (size_t i = 0; i < n; ++i) {
    const uint16_t p = s->pixels[i];
    // Red is in the low five bits, then green, then blue; bit 15 is ignored. The shift leaves the
    // low three bits zero, so full white 0x7FFF becomes 248, 248, 248 and not 255.
    rgb[3 * i] = uint8_t((p & 31) << 3);
    rgb[3 * i + 1] = uint8_t(((p >> 5) & 31) << 3);
    rgb[3 * i + 2] = uint8_t(((p >> 10) & 31) << 3);
  }
  DebugOutFile out;
  const bool ok = write_png(id, path, rgb, s->width, s->height, &out);
  std::free(rgb);
  if (!ok) return;
  char esc[2300];
  json_escape_string(esc, sizeof esc, out.path);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%d,\"path\":\"%s\",\"width\":%u,\"height\":%u}", id, frame,
                        esc, unsigned(s->width), unsigned(s->height));
}

// Writes the slot's whole VRAM as raw words, with no header, in the machine's own byte order: 1024
// x 512 words, or 1048576 bytes. Rows are 1024 words long.
void handle_display_ring_aux(int id, const char* req) {
  debug_display_ring_want();
  const int frame = json_get_int(req, "frame", -1);
  if (frame < 0) return send_err(id, "missing frame");
  char path[512];
  if (!json_get_str(req, "path", path, sizeof path) || !path[0]) return send_err(id, "missing path");
  if (!path_inside_working_folder(path)) return send_err(id, "path outside the working folder");
  const DisplayRingSlot* s = ring_slot(id, frame);
  if (!s) return;
  DebugOutFile out;
  std::FILE* f = open_client_file(path, &out);
  if (!f) return send_err(id, "cannot open file");
  const size_t words = std::fwrite(s->vram, sizeof(uint16_t), kVramWords, f);
  // A short write makes the count differ, and the partial file is then removed before the error is
  // sent.
  if (!finish_client_file(f, &out, words == kVramWords)) return send_err(id, "write failed");
  char esc[2300];
  json_escape_string(esc, sizeof esc, out.path);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%d,\"path\":\"%s\",\"vram_words\":%u}", id, frame, esc,
                        unsigned(words));
}

// ---- Screenshots ---------------------------------------------------------

void handle_screenshot_file(int id, const char* req) {
  char path[512];
  if (!client_path(id, req, "psx_screenshot.png", path)) return;
  GpuDisplayInfo d{};
  gpu_get_display_info(&d);
  if (d.disabled || d.width <= 0 || d.height <= 0) return send_err(id, "display disabled");
  if (!d.depth24) sync_cpu_vram();
  // Larger pictures are cropped at the right and bottom; the reply gives the cropped size.
  const int h = std::min(d.height, 512), w = std::min(d.width, 640);
  DebugOutFile out;
  std::FILE* f = open_client_file(path, &out);
  if (!f) return send_err(id, "cannot open file");
  uint8_t* rgb = static_cast<uint8_t*>(std::malloc(size_t(w) * size_t(h) * 3));
  if (!rgb) {
    // The file exists before the pixel buffer does, so this way out must pass false to close and
    // remove the empty file.
    finish_client_file(f, &out, false);
    return send_err(id, "alloc failed");
  }
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      uint8_t* p = rgb + 3 * (size_t(r) * size_t(w) + size_t(c));
      // Coordinates count from the top left of the displayed picture, as the display info carries
      // its position in VRAM.
      gpu_display_pixel_rgb(&d, uint32_t(c), uint32_t(r), &p[0], &p[1], &p[2]);
    }
  const bool ok = finish_client_file(f, &out, png_write_rgb(f, rgb, uint32_t(w), uint32_t(h)) != 0);
  std::free(rgb);
  if (!ok) return send_err(id, "png encode failed");
  char esc[2300];
  json_escape_string(esc, sizeof esc, out.path);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%u,\"height\":%u}", id, esc, unsigned(w),
                        unsigned(h));
}

// Tries the picture at the internal scale first and falls back to 1x. No file is created until a
// picture is ready, so the failures before that leave nothing to remove.
void handle_screenshot_hires(int id, const char* req) {
  char path[512];
  if (!client_path(id, req, "psx_screenshot_hires.png", path)) return;
  GpuDisplayInfo d{};
  gpu_get_display_info(&d);
  if (d.disabled || d.width <= 0 || d.height <= 0) return send_err(id, "display disabled");
  if (d.depth24) return send_err(id, "24bpp scanout (unsupported)");
  int s = std::max(1, gr_scale());
  const int w = std::min(d.width, 640), h = std::min(d.height, 512);
  // Sized for the scaled picture, which also covers the 1x fallback: 320x240 at scale 2 needs 640
  // x 480 = 307200 words.
  uint32_t* px = static_cast<uint32_t*>(std::calloc(size_t(s) * w * s * h, sizeof(uint32_t)));
  if (!px) return send_err(id, "alloc failed");
  int got = gr_render_display_hires(px, s * w * 4, d.display_x, d.display_y, s * w, s * h);
  // Fewer pixels than requested counts as no picture. Setting s to 1 matters beyond the retry,
  // since the PNG size and the scale in the reply are both computed from it later. The words the
  // retry uses are cleared, so nothing from the first attempt remains in them.
  if (got < s * w * s * h) {
    s = 1;
    std::memset(px, 0, size_t(w) * h * sizeof(uint32_t));
    got = gr_render_display(px, w * 4, d.display_x, d.display_y, w, h);
    if (got < w * h) {
      std::free(px);
      return send_err(id, "no display surface");
    }
  }
  uint8_t* rgb = argb_to_rgb(px, size_t(s) * w * s * h);
  std::free(px);
  if (!rgb) return send_err(id, "alloc failed");
  DebugOutFile out;
  const bool ok = write_png(id, path, rgb, uint32_t(s * w), uint32_t(s * h), &out);
  std::free(rgb);
  if (!ok) return;
  char esc[2300];
  json_escape_string(esc, sizeof esc, out.path);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%u,\"height\":%u,\"scale\":%d}", id, esc,
                        unsigned(s * w), unsigned(s * h), s);
}

// Takes the displayed picture with its extra native-wide columns. Each missing condition gets its
// own error, so there is no fallback to the ordinary screenshot here.
void handle_wide_shot(int id, const char* req) {
  char path[512];
  if (!client_path(id, req, "psx_wide.png", path)) return;
  gl_renderer_sync_cpu();
  if (!gr_wide_supported()) return send_err(id, "active backend has no wide compositor");
  const int e = ws_nw_extra();
  if (e <= 0) return send_err(id, "native-wide not engaged (extra=0; need a wide game frame)");
  GpuDisplayInfo d{};
  gpu_get_display_info(&d);
  if (d.disabled || d.width <= 0 || d.height <= 0) return send_err(id, "display disabled");
  const int s = std::max(1, gr_scale());
  // The extra columns are counted in native pixels and scaled along with the picture: extra 100
  // and width 320 at scale 2 give 840. Unlike the other screenshots, this size is not cropped.
  const int W = s * (e + d.width), H = s * d.height;
  uint32_t* px = static_cast<uint32_t*>(std::calloc(size_t(W) * H, sizeof(uint32_t)));
  if (!px) return send_err(id, "alloc failed");
  if (gr_render_wide_display(px, W * 4, d.display_x, d.display_y, d.height) < 1) {
    std::free(px);
    return send_err(id, "no wide surface for displayed buffer");
  }
  // This call sends the reply in success and failure alike, so only the buffer is left to release.
  send_argb_png(id, path, px, W, H);
  std::free(px);
}

void handle_wide_full(int id, const char* req) {
  char path[512];
  if (!client_path(id, req, "psx_wide_full.png", path)) return;
  const int base = json_get_int(req, "base_x", 0);
  gl_renderer_sync_cpu();
  // Limit in pixels, not bytes: the buffer takes 16 MiB and can hold, for example, 2048x2048. The
  // limit is passed on with the buffer, and the real size comes back in w and h.
  constexpr int kCap = 4194304;
  uint32_t* px = static_cast<uint32_t*>(std::malloc(size_t(kCap) * sizeof(uint32_t)));
  if (!px) return send_err(id, "alloc failed");
  int w = 0, h = 0;
  if (gr_wide_dump_full(px, kCap, &w, &h, base) <= 0 || w <= 0 || h <= 0) {
    std::free(px);
    return send_err(id, "no wide surface (SW backend? native-wide engaged?)");
  }
  send_argb_png(id, path, px, w, h);
  std::free(px);
}

void handle_screenshot(int id, const char* req) {
  // The wide picture is chosen only if the backend supports it and extra columns are in use. The
  // choice is final: an error in handle_wide_shot goes to the client. It also decides the default
  // file name, as each handler has its own.
  if (gr_wide_supported() && ws_nw_extra() > 0) return handle_wide_shot(id, req);
  handle_screenshot_file(id, req);
}

void handle_dump_buffer(int id, const char* req) {
  const int y = json_get_int(req, "y", 0);
  char path[512];
  if (!client_path(id, req, "psx_buffer.png", path)) return;
  sync_cpu_vram();
  DebugOutFile out;
  std::FILE* f = open_client_file(path, &out);
  if (!f) return send_err(id, "cannot open file");
  uint8_t* rgb = static_cast<uint8_t*>(std::malloc(512 * 240 * 3));
  if (!rgb) {
    finish_client_file(f, &out, false);
    return send_err(id, "alloc failed");
  }
  // A hand-made display window lets the screenshot's pixel reader show a 512x240 area at x 0 and
  // the client's y, whether or not it is on screen.
  GpuDisplayInfo d{};
  d.display_x = 0;
  d.display_y = y;
  d.width = 512;
  d.height = 240;
  for (int r = 0; r < 240; ++r)
    for (int c = 0; c < 512; ++c) {
      uint8_t* p = rgb + 3 * (size_t(r) * 512 + size_t(c));
      gpu_display_pixel_rgb(&d, uint32_t(c), uint32_t(r), &p[0], &p[1], &p[2]);
    }
  const bool ok = finish_client_file(f, &out, png_write_rgb(f, rgb, 512, 240) != 0);
  std::free(rgb);
  if (!ok) return send_err(id, "png encode failed");
  char esc[2300];
  json_escape_string(esc, sizeof esc, out.path);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"y\":%d}", id, esc, y);
}

void handle_present_shot(int id, const char* req) {
  char path[512];
  if (!client_path(id, req, "psx_present_shot.png", path)) return;
  // The file is made (new, in the output folder) now; the presenter fills
  // it at its next frame through the path it is handed.
  DebugOutFile out;
  if (!debug_out_create(path, &out, nullptr)) return send_err(id, "cannot open file");
  // The presenter is handed a path of at most 511 characters, though out.path can hold more. If it
  // is too long or the request is refused, the empty file made above is removed.
  if (std::strlen(out.path) >= 512 || !present_shot_request(out.path)) {
    debug_out_discard(&out);
    return send_err(id, "present_shot unavailable (headless, or the Vulkan backend which has no present readback)");
  }
  // Both descriptors are closed but the file stays for the presenter. That is why it gets out.path
  // and not io_path, which would stop working with the folder's descriptor.
  debug_out_close(&out);
  char esc[2300];
  json_escape_string(esc, sizeof esc, out.path);
  // This reply comes before the picture is written, which "staged" tells the client;
  // present_shot_seq can be asked later for the sequence and the result.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"staged\":true,\"seq\":%d}", id, esc,
                        int(present_shot_seq()));
}

void handle_present_shot_seq(int id, const char*) {
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"seq\":%d,\"wrote\":%d}", id, int(present_shot_seq()),
                        present_shot_ok());
}

void handle_screenshot_present(int id, const char* req) {
  char path[512];
  if (!client_path(id, req, "psx_present.png", path)) return;
  if (!path[0] || !gr_request_present_capture(path)) return send_err(id, "capture busy or unavailable");
  char esc[1100];
  json_escape_string(esc, sizeof esc, path);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"queued\":true,\"path\":\"%s\"}", id, esc);
}

void handle_screenshot_present_status(int id, const char*) {
  // The sizes start at 0, so the reply has defined values even when the status call does not set
  // them.
  int w = 0, h = 0;
  const int state = gr_present_capture_status(&w, &h);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"state\":%d,\"width\":%d,\"height\":%d}", id, state, w, h);
}

// ---- VRAM peeks ----------------------------------------------------------

void handle_vram_peek(int id, const char* req) {
  const int x = json_get_int(req, "x", 0), y = json_get_int(req, "y", 0);
  // At most 128 x 128 = 16384 pixels, which makes 65536 hexadecimal digits.
  const int w = std::clamp(json_get_int(req, "w", 8), 1, 128), h = std::clamp(json_get_int(req, "h", 1), 1, 128);
  const size_t n = size_t(w) * size_t(h);
  char* hex = static_cast<char*>(std::malloc(n * 4 + 1));
  if (!hex) return send_err(id, "alloc failed");
  size_t pos = 0;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      // The sums are made in 64 bits, because a client's x near the int limit plus c would
      // overflow an int.
      const int64_t px = int64_t(x) + c, py = int64_t(y) + r;
      // Pixels outside the VRAM read as 0000, so the text has exactly w * h * 4 digits and a
      // client can find a pixel by its position.
      const uint16_t v = px >= 0 && py >= 0 && px < 1024 && py < 512 ? gpu_vram_peek(uint32_t(px), uint32_t(py)) : 0;
      // Size 5 is four digits and the terminator. The next pixel overwrites that terminator, and
      // the one extra byte in the allocation is for the last.
      std::snprintf(hex + pos, 5, "%04x", v);
      pos += 4;
    }
  hex[pos] = '\0';
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"hex\":\"%s\"}", id, x, y, w, h,
                        hex);
  std::free(hex);
}

// Reads the renderer's framebuffer directly, without syncing the CPU copy first, so the result can
// be compared with vram_peek. A rectangle the renderer refuses gives an error instead of zeros.
void handle_gl_fbo_peek(int id, const char* req) {
  const int x = json_get_int(req, "x", 0), y = json_get_int(req, "y", 0);
  const int w = std::clamp(json_get_int(req, "w", 8), 1, 128), h = std::clamp(json_get_int(req, "h", 1), 1, 128);
  const size_t n = size_t(w) * size_t(h);
  uint16_t* px = static_cast<uint16_t*>(std::malloc(n * sizeof(uint16_t)));
  char* hex = static_cast<char*>(std::malloc(n * 4 + 1));
  if (!px || !hex) {
    // One of the two may have been allocated; free accepts the null one.
    std::free(px);
    std::free(hex);
    return send_err(id, "alloc failed");
  }
  if (!gl_renderer_fbo_peek(x, y, w, h, px)) {
    std::free(px);
    std::free(hex);
    return send_err(id, "GL pipeline inactive or rect out of range");
  }
  for (size_t i = 0; i < n; ++i) std::snprintf(hex + 4 * i, 5, "%04x", px[i]);
  hex[4 * n] = '\0';
  uint32_t dirty = 0;
  GlPendingDiag pending{};
  GlPackDiag pack{};
  gl_renderer_diag(&dirty, &pending, &pack);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"gpu_dirty\":%d,\"pending\":[%d,%d,%d,%d,%d],"
      "\"pack\":[%d,%d,%d,%d,%d],\"hex\":\"%s\"}",
      id, x, y, w, h, int(dirty), pending.count, pending.x0, pending.y0, pending.x1, pending.y1, pack.valid, pack.x0,
      pack.y0, pack.x1, pack.y1, hex);
  std::free(px);
  std::free(hex);
}

void handle_gl_vram_diff(int id, const char*) {
  uint32_t count = 0;
  // An inverted box, with its minimum above its maximum, stands for "nothing found" until real
  // corners replace it.
  int bbox[4] = {1024, 512, -1, -1};
  int xy[8][2] = {};
  uint32_t values[8] = {};
  if (!gl_renderer_vram_diff(&count, bbox, xy, values)) return send_err(id, "GL pipeline inactive");
  uint32_t dirty = 0;
  GlPendingDiag pending{};
  GlPackDiag pack{};
  gl_renderer_diag(&dirty, &pending, &pack);
  char samples[512];
  size_t pos = 0;
  samples[0] = '\0';
  // count is the number of all mismatches, while the arrays hold eight at most; the reply gives
  // the full count beside the samples.
  for (uint32_t i = 0; i < std::min<uint32_t>(count, 8); ++i) {
    // Each sample holds the CPU copy's pixel high and the framebuffer's low.
    const int k = std::snprintf(samples + pos, sizeof samples - pos, "%s[%d,%d,\"0x%04X\",\"0x%04X\"]", i ? "," : "",
                                xy[i][0], xy[i][1], unsigned(values[i] & 0xFFFF), unsigned(values[i] >> 16));
    // A sample that does not fit is cut off again at its start, so the list ends after a whole
    // sample and the JSON stays well formed.
    if (k < 0 || size_t(k) >= sizeof samples - pos) {
      samples[pos] = '\0';
      break;
    }
    pos += size_t(k);
  }
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"mismatches\":%u,\"bbox\":[%d,%d,%d,%d],\"gpu_dirty\":%d,\"samples_xy_fbo_cpu\":[%s]}",
      id, count, bbox[0], bbox[1], bbox[2], bbox[3], int(dirty), samples);
}

// ---- Present and coherence rings -----------------------------------------

void handle_present_ring(int id, const char* req) {
  const int n = std::clamp(json_get_int(req, "n", 300), 1, 4096);
  // Allows 112 bytes an event plus 96 for the frame around them; 300 events take 33696 bytes.
  const size_t cap = size_t(n) * 112 + 96;
  char* buf = static_cast<char*>(std::malloc(cap));
  if (!buf) return send_err(id, "alloc failed");
  const uint64_t total = present_ring_total();
  size_t pos = size_t(std::snprintf(buf, cap, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"events\":[", id,
                                    static_cast<unsigned long long>(total)));
  bool first = true;
  // Starts n events before the end: total 1000 and n 300 give 700 to 999, while a total of 50
  // starts at 0. The test also avoids unsigned wraparound. The position limit leaves over 128
  // bytes for the last event and the closing brackets.
  for (uint64_t seq = total > uint64_t(n) ? total - uint64_t(n) : 0; seq < total && pos < size_t(n) * 112 - 32;
       ++seq) {
    PresentRingEntry e{};
    // An event the ring cannot return is skipped. Each event carries its own sequence number, so a
    // client can see the gap, and the separate first flag keeps the commas right.
    if (!present_ring_get(seq, &e)) continue;
    // Events are plain arrays without keys, so a client reads the values by position; changing
    // their order changes the protocol.
    pos += size_t(std::snprintf(buf + pos, cap - pos, "%s[%llu,%u,\"%s\",%u,%u,%u,%u,%u,%u,%ld,%u,%u,%u]",
                                first ? "" : ",", static_cast<unsigned long long>(seq), e.frame,
                                present_path_name(e.path), unsigned(e.present_width), unsigned(e.width),
                                unsigned(e.height), unsigned(e.gate), unsigned(e.native43), unsigned(e.fallback),
                                long(e.tag_age), unsigned(e.wide_extra), unsigned(e.prev_vertices),
                                unsigned(e.overhang_prims)));
    first = false;
  }
  // snprintf returns the length it wanted, so pos can pass the end of the buffer. The limit keeps
  // the two brackets and the terminator inside the block.
  std::snprintf(buf + std::min(pos, cap - 3), 3, "]}");
  debug_server_send_line(buf);
  std::free(buf);
}

void handle_gl_present_ring(int id, const char* req) {
  const int n = std::clamp(json_get_int(req, "n", 300), 1, 4096);
  const size_t cap = size_t(n) * 112 + 96;
  char* buf = static_cast<char*>(std::malloc(cap));
  if (!buf) return send_err(id, "alloc failed");
  const uint64_t total = gl_renderer_pres_total();
  size_t pos = size_t(std::snprintf(buf, cap, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"now_ms\":%u,\"events\":[", id,
                                    static_cast<unsigned long long>(total), static_cast<unsigned>(SDL_GetTicks())));
  bool first = true;
  // The same window over the last n records as in present_ring, but with more room held back, 160
  // bytes, as these events are longer.
  for (uint64_t seq = total > uint64_t(n) ? total - uint64_t(n) : 0; seq < total && pos < size_t(n) * 112 - 64;
       ++seq) {
    GlPresentRecord r{};
    if (!gl_renderer_pres_get(seq, &r)) continue;
    pos += size_t(std::snprintf(
        buf + pos, cap - pos, "%s[%llu,%u,\"%s\",%u,[%d,%d,%d,%d],[%d,%d,%d,%d],[%u,%u,%u],%u,[%u,%u,%u,%u]]",
        first ? "" : ",", static_cast<unsigned long long>(seq), r.frame, gl_present_kind_name(r.kind), r.ticks,
        r.src_x, r.src_y, r.src_w, r.src_h, r.dst_x, r.dst_y, r.dst_w, r.dst_h, r.dest_rgb[0], r.dest_rgb[1],
        r.dest_rgb[2], unsigned(r.gl_error), r.src_rgb[0], r.src_rgb[1], r.src_rgb[2], r.src_probed));
    first = false;
  }
  std::snprintf(buf + std::min(pos, cap - 3), 3, "]}");
  debug_server_send_line(buf);
  std::free(buf);
}

void handle_gl_coh_ring(int id, const char* req) {
  const int n = std::clamp(json_get_int(req, "n", 200), 1, 8192);
  // -1 turns the filter off. With a value, only records from that frame onwards are kept.
  const int frame_min = json_get_int(req, "frame_min", -1);
  const size_t cap = (size_t(n) + 1) * 64;
  char* buf = static_cast<char*>(std::malloc(cap));
  if (!buf) return send_err(id, "alloc failed");
  const uint64_t total = gl_renderer_coh_total();
  size_t pos = size_t(std::snprintf(buf, cap, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"events\":[", id,
                                    static_cast<unsigned long long>(total)));
  bool first = true;
  // The window is chosen before the frame filter, so frame_min thins out the last n records and
  // does not reach further back; the reply may hold fewer than n events.
  for (uint64_t seq = total > uint64_t(n) ? total - uint64_t(n) : 0; seq < total && pos < cap - 128; ++seq) {
    GlCoherenceRecord r{};
    if (!gl_renderer_coh_get(seq, &r)) continue;
    if (frame_min >= 0 && r.frame < uint32_t(frame_min)) continue;
    pos += size_t(std::snprintf(buf + pos, cap - pos, "%s[%llu,%u,\"%s\",%d,%d,%d,%d]", first ? "" : ",",
                                static_cast<unsigned long long>(seq), r.frame, gl_coh_kind_name(r.kind), r.x0, r.y0,
                                r.x1, r.y1));
    first = false;
  }
  // Closes the list within the buffer as in the other two rings, also when no record passed the
  // filter and the list is empty.
  std::snprintf(buf + std::min(pos, cap - 3), 3, "]}");
  debug_server_send_line(buf);
  std::free(buf);
}

}  // extern "C"
