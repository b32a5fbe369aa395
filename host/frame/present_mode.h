// The netplay presentation mode: the state the game window, the SDL software
// presenter and the presentation step share. The game window, the lowest of
// the three, owns it; netplay and the presentation step set it, and the
// window and the presenter read it to choose the staging scale.
#pragma once

extern "C" {
// Netplay presentation mode; restricted = any of the three.
extern int s_netplay_sw_gpu_locked;
extern int s_netplay_gl_present;
extern int s_netplay_sim_native_scale;
int present_restricted(void);

// Staging scale of the software path: 1 while netplay restricts it, else
// the render scale.
int sw_staging_scale(void);
}
