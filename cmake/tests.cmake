enable_testing()
find_package(GTest REQUIRED)

file(GLOB support_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
list(FILTER support_srcs EXCLUDE REGEX "_test\\.cpp$")
# Linked into each test program itself (a --wrap target must be there
# before the libraries that call it).
list(FILTER support_srcs EXCLUDE REGEX "/(exe_folder|keep_system_libraries)\\.cpp$")

# In the sanitizer build the test programs' own sources (tests and
# tests/support) compile at -O0: they are a large part of that build and
# compile in about half the time unoptimised, and they are not what the tests
# check. The libraries they link keep the build's flags, so the product code
# is tested as it is built. A target's options come after
# CMAKE_CXX_FLAGS_DEBUG on the command line, so this -O0 wins.
function(psx_test_sources_unoptimised target)
  if(PSX_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# The test programs compile in unity batches when PSX_UNITY_TESTS is on
# (cmake/unity.cmake).
psx_unity_program(testsupport support_srcs ${support_srcs})
add_library(testsupport STATIC ${support_srcs})
psx_unity(testsupport)
psx_test_sources_unoptimised(testsupport)
find_package(ZLIB REQUIRED)  # reference checksums in tests
target_link_libraries(testsupport PUBLIC GTest::gtest GTest::gmock Threads::Threads ZLIB::ZLIB)
target_compile_definitions(testsupport PUBLIC
  TARNWHEEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  TARNWHEEL_BINARY_DIR="${CMAKE_BINARY_DIR}")

# tests/<name>/*.cpp -> test_<name>; tests/<name>/<label>/*.cpp -> test_<name>_<label>
# with that ctest label (window: needs a display, net: loopback sockets,
# slow: more than a few seconds).
# Suites that play against a real-time clock (a sound card consuming at its
# own pace) run alone: beside other tests on a small machine they starve. So
# does the rollback pair over the lossiest link, whose ending is still open.
# Tests that type into a window start an X server of their own.
set(PSX_SERIAL_SUITES
    "^(DiskAudio[.]|RollbackRecoveryProduct[.]ALossyLink)")
# The other netplay product pairs must not starve either (a peer silent for
# 1.5 s ends the match, and a load barrier's state transfer can outlast its
# timeout), but a pair keeps about one core busy: each takes one ctest slot
# and one of the "pair" resource's slots, which tools/run-tests.sh sizes to a
# quarter of the cores (at least one). So the pairs run one after another
# from the start, beside the other tests, instead of alone at the end.
set(PSX_PAIR_SUITES
    "^(NetplayProduct|NetplayBarrierProduct|RollbackProduct|RollbackFmvProduct|RollbackRecoveryProduct)[.]")

# The tests start their programs some eight hundred times (a suite's short
# tests share a process: cmake/test_groups.cmake), and each test program holds
# every library: as a position-independent executable each start spends a
# good part of its time applying the program's relative relocations (and
# faulting in the pages they touch). Test programs, and the helpers tests start many
# times, are linked at a fixed address instead; the product keeps its
# default.
# Tests known to fail now and then for a cause outside what they check (the
# rollback pair: which guesses go wrong, and so which episodes open and
# where a host's save falls among them, follows the pace of the two products
# against the link's delay, which a loaded machine changes; over the lossiest
# link a peer now and then ends in failure, an ending that run still leaves
# open): they
# carry the label "flaky", the one label tools/run-tests.sh retries once, and
# the run names each one it retried.
set(PSX_FLAKY_TESTS
    "^(ZenityPicker[.](AModPackageInstalledThroughTheDialog|TheWizardsBiosRequestTakesTheDialogsAnswer)|LobbyTwoClients[.]IceLatencyProbeThroughTheRelay|RollbackProduct[.](EpisodesUndoTheLinksWrongGuesses|AGuessTheLinkMadeWrongIsReportedAndRewound|OnLoopbackEpisodesCommitAndBothStayEqual)|RollbackRecoveryProduct[.]ALossyLinkEndsWithBothMachinesEqual)$")

function(psx_test_executable target)
  target_link_options(${target} PRIVATE -no-pie)
endfunction()

function(psx_add_test_program target label_list)
  psx_unity_program(${target} srcs ${ARGN})
  add_executable(${target} ${srcs})
  psx_unity(${target})
  psx_test_sources_unoptimised(${target})
  target_link_libraries(${target} PRIVATE psx_all testsupport GTest::gtest_main)
  # The launcher's sidecar files go to a test's folder, never beside the
  # test program (tests/support/exe_folder.cpp).
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/exe_folder.cpp
                 ${CMAKE_SOURCE_DIR}/tests/support/keep_system_libraries.cpp)
  target_link_options(${target} PRIVATE -Wl,--wrap=_Z18lm_self_exe_folderPcm
                      -Wl,--export-dynamic-symbol=dlclose)
  psx_test_executable(${target})
  set(work ${CMAKE_BINARY_DIR}/testwork/${target})
  file(MAKE_DIRECTORY ${work})
  # ctest reads the program's tests when it starts (cmake/test_groups.cmake
  # lists and groups them), so a rebuilt program is read again, and so is
  # one whose settings here (labels, name patterns) changed.
  set(props ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  string(CONCAT content
    "set(PSX_TEST_SETTINGS \"\${CMAKE_CURRENT_LIST_FILE}\")\n"
    "set(PSX_TEST_EXE [==[$<TARGET_FILE:${target}>]==])\n"
    "set(PSX_TEST_WORK [==[${work}]==])\n"
    "set(PSX_TEST_LIST ${target}_TESTS)\n"
    "set(PSX_TEST_LABELS [==[${label_list}]==])\n"
    "set(PSX_TEST_CACHE [==[${CMAKE_CURRENT_BINARY_DIR}/${target}_tests.cmake]==])\n"
    "set(PSX_TEST_COSTS [==[${CMAKE_SOURCE_DIR}/tools/test-costs.txt]==])\n"
    "set(PSX_SERIAL_SUITES [==[${PSX_SERIAL_SUITES}]==])\n"
    "set(PSX_PAIR_SUITES [==[${PSX_PAIR_SUITES}]==])\n"
    "set(PSX_FLAKY_TESTS [==[${PSX_FLAKY_TESTS}]==])\n"
    "include([==[${CMAKE_SOURCE_DIR}/cmake/test_groups.cmake]==])\n")
  file(GENERATE OUTPUT ${props} CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
endfunction()

foreach(name IN LISTS PSX_FOLDERS ITEMS support)
  file(GLOB tsrcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*.cpp ${CMAKE_SOURCE_DIR}/tests/${name}/*.c)
  if(name STREQUAL "support")
    list(FILTER tsrcs INCLUDE REGEX "_test\\.cpp$")
  endif()
  if(tsrcs)
    psx_add_test_program(test_${name} "${name}" ${tsrcs})
  endif()
  foreach(label window net slow)
    file(GLOB lsrcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/${label}/*.cpp)
    if(lsrcs)
      psx_add_test_program(test_${name}_${label} "${name};${label}" ${lsrcs})
    endif()
  endforeach()
endforeach()

# The program as the start-up tests run it: the real main linked with a
# registry of two test BIOS images whose backend runs a guest program
# through the interpreter.
if(TARGET tarnwheel AND TARGET test_host)
  add_executable(tarnwheel_test ${CMAKE_SOURCE_DIR}/tests/host/program/test_bios_registry.cpp)
  target_link_libraries(tarnwheel_test PRIVATE psx_main psx_all testsupport)
  psx_test_executable(tarnwheel_test)
  add_dependencies(test_host tarnwheel tarnwheel_test)
endif()

# The bus tests script the serial port's answer on holding I_MASK bit 7
# and whether the game has started, and count the calls of load and store
# observers. The scheduler tests hide a running handler from ChangeThread
# once, to reach the fiber hand-over of an exception escape.
if(TARGET test_core)
  target_link_options(test_core PRIVATE -Wl,--wrap=psx_get_in_exception)
  target_link_options(test_core PRIVATE -Wl,--wrap=sio_card_should_hold_imask_bit7
                      -Wl,--wrap=fntrace_is_game_started)
  target_link_options(test_core PRIVATE -Wl,--wrap=ds_note_write -Wl,--wrap=ls_write_hook
                      -Wl,--wrap=debug_server_trace_write_check)
  target_link_options(test_core PRIVATE -Wl,--wrap=ds_note_read -Wl,--wrap=ls_read_hook
                      -Wl,--wrap=debug_server_trace_ram_read_watch)
  # The frame pacer runs on a scripted counter and sleep.
  target_link_options(test_core PRIVATE -Wl,--wrap=psx_host_perf_counter
                      -Wl,--wrap=psx_host_perf_frequency -Wl,--wrap=psx_host_sleep_ms)
  # The function trace tests log the neighbours one hook call reaches.
  target_link_options(test_core PRIVATE -Wl,--wrap=mod_runtime_on_dispatch
                      -Wl,--wrap=text_xlate_on_dispatch -Wl,--wrap=parity_trace_is_armed
                      -Wl,--wrap=parity_trace_record -Wl,--wrap=psx_bail_record
                      -Wl,--wrap=dirty_ram_clear_image_baseline
                      -Wl,--wrap=memory_clear_low_boot_scratch
                      -Wl,--wrap=cdrom_notify_game_started -Wl,--wrap=boot_state_trigger_capture)
  # The load accelerator and data-shard tests script the CD-ROM's load state
  # and interrupt distance and log the interrupt check points.
  target_link_options(test_core PRIVATE -Wl,--wrap=cdrom_load_in_progress -Wl,--wrap=cdrom_cycles_to_irq
                      -Wl,--wrap=psx_check_interrupts_at)
  # The precision tests make the large table allocation fail and leave out
  # the GPU's decision whether PGXP runs.
  target_link_options(test_core PRIVATE -Wl,--wrap=precision_table_alloc
                      -Wl,--wrap=gpu_pgxp_rederive_enable)
endif()

# The crash tests stand in for a listening debug server in one child; the
# post-load probe's tests script the GP0 word count.
if(TARGET test_debug)
  target_link_options(test_debug PRIVATE -Wl,--wrap=debug_server_get_status -Wl,--wrap=debug_server_poll
                      -Wl,--wrap=gpu_get_gp0_count)
endif()

# The vblank hand-off tests script netplay, the interrupt check and the
# per-frame neighbours of the GPU; the table selection tests can hide the
# Vulkan table.
if(TARGET test_gpu)
  target_link_options(test_gpu PRIVATE
    -Wl,--wrap=psx_netplay_active -Wl,--wrap=psx_get_in_exception
    -Wl,--wrap=psx_compiled_irq_resume_pc -Wl,--wrap=psx_last_irq_check_pc
    -Wl,--wrap=psx_netplay_rb_sticky_bb_pc -Wl,--wrap=sio_hold_present_for_card
    -Wl,--wrap=psx_irq_raise -Wl,--wrap=mod_runtime_on_vblank
    -Wl,--wrap=sio_ovik_card_unstick_pump -Wl,--wrap=vk_backend_get)
endif()

# The interpreter's widescreen and overlay tests stand in for the widescreen
# engine and the overlay loader (its dispatch, fingerprint log and resident
# CRC); the native replay tests log the interrupt check points. The stand-ins
# pass through while unscripted.
if(TARGET test_runcode)
  # The overlay guest program runs through the stand-in's dispatch.
  target_link_libraries(test_runcode PRIVATE psx_standin)
  # Captured code compiled by the overlay toolchain beside the programs.
  add_dependencies(test_runcode overlay_toolchain)
  # The PGXP tests record the operands the interpreter hands the ALU hook.
  target_link_options(test_runcode PRIVATE -Wl,--wrap=psx_pgxp_alu)
  target_link_options(test_runcode PRIVATE
    -Wl,--wrap=psx_ws_is_cull_bias_site -Wl,--wrap=psx_ws_activation_margin
    -Wl,--wrap=psx_ws_is_signed_x_bound_site -Wl,--wrap=psx_ws_screen_x_bound
    -Wl,--wrap=psx_ws_is_cull_range_site -Wl,--wrap=psx_ws_is_cull_slti_site
    -Wl,--wrap=psx_ws_cull_slti -Wl,--wrap=psx_ws_is_cull_negsub_site -Wl,--wrap=psx_ws_x_margin
    -Wl,--wrap=psx_ws_is_cull_xclip_load_site -Wl,--wrap=psx_ws_xclip_bound
    -Wl,--wrap=psx_ws_is_backdrop_site -Wl,--wrap=psx_ws_backdrop_x
    -Wl,--wrap=psx_ws_auto_cull_on -Wl,--wrap=psx_ws_func_has_screen_cull
    -Wl,--wrap=psx_ws_cull_bltz_at -Wl,--wrap=psx_ws_cull_bltz
    -Wl,--wrap=overlay_fp_enabled -Wl,--wrap=overlay_loader_is_candidate
    -Wl,--wrap=overlay_loader_dispatch -Wl,--wrap=overlay_regs_snap -Wl,--wrap=overlay_fp_log
    -Wl,--wrap=psx_overlay_resident_crc_at
    -Wl,--wrap=psx_check_interrupts_at -Wl,--wrap=psx_check_interrupts)
  # The capture tests script the millisecond clock, the writers' sleeps and
  # the code provider.
  target_link_options(test_runcode PRIVATE -Wl,--wrap=psx_host_mono_ms -Wl,--wrap=psx_host_sleep_ms
                      -Wl,--wrap=code_provider_active)
endif()

# The DMA tests stand in for the devices at the far end of each channel
# (GPU ports, CD-ROM sector buffer, SPU transfer port, code capture hooks)
# and count DMA interrupts; the stand-ins pass through while switched off.
if(TARGET test_devices)
  target_link_options(test_devices PRIVATE
    -Wl,--wrap=psx_irq_raise -Wl,--wrap=gpu_write_gp0 -Wl,--wrap=gpu_set_gp0_source
    -Wl,--wrap=gpu_read_gpuread -Wl,--wrap=gpu_set_gp0_linked_list_node
    -Wl,--wrap=gpu_ws_end_linked_list -Wl,--wrap=cdrom_dma_ready -Wl,--wrap=cdrom_dma_read
    -Wl,--wrap=cdrom_dma_sector_word_count -Wl,--wrap=cdrom_get_setloc_lba
    -Wl,--wrap=spu_dma_write -Wl,--wrap=spu_dma_read
    -Wl,--wrap=overlay_capture_before_dma -Wl,--wrap=overlay_capture_on_dma
    -Wl,--wrap=spu_cd_audio_push)
  # The memory-card tests count the toasts the card store shows and record
  # the order of its file writes and syncs.
  target_link_options(test_devices PRIVATE -Wl,--wrap=host_osd_push -Wl,--wrap=pwrite
    -Wl,--wrap=fdatasync)
  # The CD-ROM diagnostics tests script netplay's bisect switch, tick and
  # re-simulation flag.
  target_link_options(test_devices PRIVATE -Wl,--wrap=psx_netplay_cd_bisect_active
    -Wl,--wrap=psx_netplay_sim_tick -Wl,--wrap=psx_netplay_is_resimulating)
endif()

# The host tests script the front end's neighbours: the session pass tests
# the clocks, the display probe and the order of the frame body's steps; the
# disc verify tests what the front end tells the lobby; the host audio tests
# the pump's trace events, what it hands to the resampler ring, and netplay.
# Every stand-in passes through while unscripted.
if(TARGET test_host)
  target_link_options(test_host PRIVATE
    -Wl,--wrap=psx_lobby_set_disc_fp -Wl,--wrap=audio_trace_event -Wl,--wrap=rab_push
    -Wl,--wrap=psx_netplay_active
    -Wl,--wrap=psx_game_run_vblank_hooks -Wl,--wrap=_Z19sample_pad_into_siov
    -Wl,--wrap=latency_ring_frame_begin -Wl,--wrap=cdrom_savestate_boost_vblank
    -Wl,--wrap=latency_ring_restamp_input -Wl,--wrap=adaptive_display_aspect_tick
    -Wl,--wrap=refresh_widescreen_projection -Wl,--wrap=presentation_step
    -Wl,--wrap=runtime_perf_frame_end -Wl,--wrap=psx_selfcheck_flush_load
    -Wl,--wrap=psx_netplay_rb_flush_resume -Wl,--wrap=stack_profile_sample
    -Wl,--wrap=overlay_autocapture_tick -Wl,--wrap=psx_netplay_finish_frame
    -Wl,--wrap=runtime_perf_frame_begin -Wl,--wrap=mod_runtime_on_savestate_loaded
    -Wl,--wrap=smooth_60_reset -Wl,--wrap=post_load_probe_arm -Wl,--wrap=psx_game_run_stop_hooks
    -Wl,--wrap=psx_netplay_shutdown -Wl,--wrap=psx_rewind_shutdown -Wl,--wrap=memcard_flush_all
    -Wl,--wrap=autocompile_shutdown -Wl,--wrap=overlay_autocapture_shutdown
    -Wl,--wrap=overlay_capture_wait_pending -Wl,--wrap=overlay_capture_write_json
    -Wl,--wrap=psx_host_audio_close -Wl,--wrap=debug_server_shutdown
    -Wl,--wrap=psx_host_audio_request_resync -Wl,--wrap=gl_renderer_invalidate_present
    -Wl,--wrap=_Z17close_game_windowv -Wl,--wrap=dma_init -Wl,--wrap=mdec_init -Wl,--wrap=timers_init
    -Wl,--wrap=interrupts_init -Wl,--wrap=sio_init -Wl,--wrap=psx_event_step_conservative_env_init
    -Wl,--wrap=spu_init -Wl,--wrap=gpu_init -Wl,--wrap=mod_runtime_enable_disc_patches
    -Wl,--wrap=frame_host_events -Wl,--wrap=fast_forward_frame -Wl,--wrap=psx_selfcheck_finish_frame
    -Wl,--wrap=load_transition_note -Wl,--wrap=sdl_audio_update -Wl,--wrap=latency_ring_mark
    -Wl,--wrap=post_load_probe_on_vblank -Wl,--wrap=netplay_barrier_admit
    -Wl,--wrap=frame_pacer_wait -Wl,--wrap=_Z27apply_input_override_to_siot -Wl,--wrap=host_osd_push
    -Wl,--wrap=freeze_heartbeat_start -Wl,--wrap=cdrom_set_game_speed
    -Wl,--wrap=cdrom_set_instant_rate -Wl,--wrap=cdrom_get_instant_rate
    -Wl,--wrap=dirty_ram_register_text_image -Wl,--wrap=psx_video_menu_settings_load
    -Wl,--wrap=fntrace_is_game_started
    -Wl,--wrap=cdrom_load_in_progress -Wl,--wrap=cdrom_xa_stream_active
    -Wl,--wrap=mdec_get_decode_count -Wl,--wrap=sio_get_pad_rumble -Wl,--wrap=psx_get_cycle_count
    -Wl,--wrap=SDL_GetTicks64 -Wl,--wrap=psx_host_perf_counter -Wl,--wrap=psx_host_perf_frequency
    -Wl,--wrap=psx_host_sleep_ms -Wl,--wrap=SDL_GetWindowDisplayIndex
    -Wl,--wrap=SDL_GetCurrentDisplayMode -Wl,--wrap=SDL_RenderSetVSync
    -Wl,--wrap=cdrom_set_disc_scex -Wl,--wrap=sio_set_pad_config_capable -Wl,--wrap=_Z21dev_any_input_enabledv
    -Wl,--wrap=_ZN11TarnwheelV413identify_discERKNSt10filesystem7__cxx114pathERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEjbbPKNS_17NetplayDiscExpectE)
endif()

# The event step, hotkey and video state tests record what they reach of the
# menus, overlays, game hooks and widescreen engine, script netplay's seat and
# goodbye and count its pumps, and script the display's
# usable area and the window's pixel size (tests/host/event_fakes.h).
if(TARGET test_host)
  target_link_options(test_host PRIVATE
    -Wl,--wrap=savestate_menu_move -Wl,--wrap=savestate_menu_toggle -Wl,--wrap=savestate_menu_close
    -Wl,--wrap=savestate_menu_submit -Wl,--wrap=savestate_input_guard_arm
    -Wl,--wrap=freeze_heartbeat_set_paused -Wl,--wrap=psx_savestate_menu_hit_close
    -Wl,--wrap=psx_video_menu_take_quit -Wl,--wrap=psx_video_menu_take_pick_disc
    -Wl,--wrap=psx_video_menu_settings_save -Wl,--wrap=psx_game_run_event_hooks
    -Wl,--wrap=psx_rewind_note_frame -Wl,--wrap=gte_set_display_aspect -Wl,--wrap=gpu_ws_configure
    -Wl,--wrap=SDL_GetDisplayUsableBounds -Wl,--wrap=SDL_GetWindowSizeInPixels
    -Wl,--wrap=psx_video_menu_mouse_move -Wl,--wrap=psx_video_menu_is_visible
    -Wl,--wrap=psx_rewind_is_open -Wl,--wrap=psx_rewind_toggle
    -Wl,--wrap=psx_rewind_nav_press -Wl,--wrap=psx_netplay_is_host -Wl,--wrap=psx_netplay_pump
    -Wl,--wrap=psx_netplay_peer_disconnected)
endif()

# The launcher session tests script the launcher window, the overlay-cache
# worker and the mod commit (tests/host/launcher_session_test.cpp).
if(TARGET test_host)
  target_link_options(test_host PRIVATE
    -Wl,--wrap=vantle_launcher_run_window -Wl,--wrap=_Z20overlay_cache_workerPPcR13PsxBootConfig
    -Wl,--wrap=_ZN11TarnwheelV418mod_runtime_commitERKNSt10filesystem7__cxx114pathEPNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE
    -Wl,--wrap=_ZN11TarnwheelV429mod_runtime_clear_for_netplayEPNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE)
endif()

# The overlay-cache worker tests record the loader start, the compile
# configuration and the code provider, and script the compiler search.
if(TARGET test_host)
  target_link_options(test_host PRIVATE
    -Wl,--wrap=overlay_loader_init -Wl,--wrap=autocompile_toolchain_available
    -Wl,--wrap=autocompile_configure -Wl,--wrap=autocompile_set_cache_paths
    -Wl,--wrap=code_provider_init)
endif()

# The stand-in runs the boot ROM and the demo disc on the whole machine.
if(TARGET psx_standin)
  file(GLOB standin_tsrcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/standin/*.cpp)
  if(standin_tsrcs)
    psx_add_test_program(test_standin_slow "standin;slow" ${standin_tsrcs})
    target_link_libraries(test_standin_slow PRIVATE psx_standin)
    # The savestate proof runs the outermost dispatch under the scheduler and
    # takes the savestate poll, the vblank callback and the front end's
    # after-load call (pass-through unless a test asks).
    target_link_options(test_standin_slow PRIVATE -Wl,--wrap=psx_dispatch -Wl,--wrap=savestate_poll
                        -Wl,--wrap=gpu_set_vblank_callback -Wl,--wrap=psx_frontend_on_savestate_loaded)
    if(PSX_GUEST_IMAGES)
      add_dependencies(test_standin_slow guest_images)
      target_compile_definitions(test_standin_slow PRIVATE TW_BOOTROM="${PSX_BOOTROM}"
                                 TW_DEMO_CUE="${PSX_DEMO_CUE}" TW_DEMO_DIR="${CMAKE_BINARY_DIR}/demo")
      include(cmake/product_tests.cmake)
    endif()
  endif()
endif()

# The window tests read back every present just before SDL shows it, script
# the performance counter and SDL milliseconds, count renderer vsync calls,
# and stand in for MDEC activity, the guest overlay registry, the latency
# statistics and the native-wide renderer, and record toasts (pass-through
# while unscripted).
if(TARGET test_host_window)
  target_link_options(test_host_window PRIVATE
    -Wl,--wrap=SDL_RenderPresent -Wl,--wrap=SDL_GetPerformanceCounter -Wl,--wrap=SDL_GetTicks64
    -Wl,--wrap=SDL_RenderSetVSync -Wl,--wrap=mdec_recently_active
    -Wl,--wrap=psx_guest_overlay_count -Wl,--wrap=psx_guest_overlay_at
    -Wl,--wrap=latency_ring_set_backend -Wl,--wrap=ws_native_wide_active -Wl,--wrap=ws_nw_extra
    -Wl,--wrap=gr_wide_supported -Wl,--wrap=gr_render_wide_display -Wl,--wrap=host_osd_push)
endif()

# The OpenGL back end's window tests hide an entry point from the loader,
# refuse the adaptive swap interval, script netplay and run the blending
# schedule on a scripted clock (each pass-through while unscripted).
if(TARGET test_gpu_window)
  target_link_options(test_gpu_window PRIVATE
    -Wl,--wrap=SDL_GL_GetProcAddress -Wl,--wrap=SDL_GL_SetSwapInterval
    -Wl,--wrap=psx_netplay_active -Wl,--wrap=psx_host_perf_counter -Wl,--wrap=psx_host_sleep_ms)
endif()

# The on-screen display tests run the toasts and the volume bar on a
# scripted SDL millisecond clock; the save slot, save-state menu and rewind
# tests script netplay and the scheduler's mode, catch the resume that ends a
# load and record toasts (tests/ui/ui_fakes.h).
if(TARGET test_ui)
  target_link_options(test_ui PRIVATE -Wl,--wrap=SDL_GetTicks -Wl,--wrap=psx_netplay_active
    -Wl,--wrap=psx_netplay_is_host -Wl,--wrap=psx_hle_scheduler_enabled -Wl,--wrap=psx_scheduler_resume_at
    -Wl,--wrap=host_osd_push -Wl,--wrap=psx_netplay_request_save -Wl,--wrap=psx_netplay_request_load)
endif()

# The Vulkan back end's window tests fake what the driver reports through
# SDL's loader entry, and ask SDL's X connection what it sends.
if(TARGET test_gpu_window)
  target_link_options(test_gpu_window PRIVATE -Wl,--wrap=SDL_Vulkan_GetVkGetInstanceProcAddr)
  find_package(X11 REQUIRED)
  target_link_libraries(test_gpu_window PRIVATE X11::X11 X11::xcb)
endif()

# The peer the network tests start as a second process. The network library
# needs nothing of the runtime, so the peer links its objects alone (with the
# three files of lower folders it calls, as the libraries compiled them): it
# starts in milliseconds where the whole program's initialisation would take
# seconds under the sanitizers.
set(psx_net_alone_objs $<TARGET_OBJECTS:psx_net>
    $<FILTER:$<TARGET_OBJECTS:psx_disc>,INCLUDE,/disc/psx_sha256[.]cpp[.]o$>
    $<FILTER:$<TARGET_OBJECTS:psx_launcher>,INCLUDE,/launcher/model/sha1[.]cpp[.]o$>
    $<FILTER:$<TARGET_OBJECTS:psx_config>,INCLUDE,/config/atomic_file[.]cpp[.]o$>)
if(TARGET test_net_net)
  add_executable(vnet_test_peer ${CMAKE_SOURCE_DIR}/tests/net/peer/vnet_test_peer.cpp ${psx_net_alone_objs})
  target_link_libraries(vnet_test_peer PRIVATE Threads::Threads OpenSSL::SSL OpenSSL::Crypto PkgConfig::PSX_NICE)
  set_target_properties(vnet_test_peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  psx_test_executable(vnet_test_peer)
  add_dependencies(test_net_net vnet_test_peer)
endif()

# The link simulator tests run its hold queue on a scripted clock (pass-through
# while unscripted).
if(TARGET test_net)
  target_link_options(test_net PRIVATE -Wl,--wrap=_Z20vnet_os_monotonic_msv)
endif()

# The code-generation host tests start the real program in project trees and
# stand in for the launcher's relaunch target.
if(TARGET test_launcher AND TARGET tarnwheel)
  add_dependencies(test_launcher tarnwheel)
  target_link_options(test_launcher PRIVATE -Wl,--wrap=vantle_launcher_relaunch_exe)
endif()

# The shell's tests record the dashboard's panel calls, choose whether a
# game can launch, count network-settings saves and match launches (each
# stand-in passes through to the real function) and hand the lobby room its
# snapshot.
if(TARGET test_launcher)
  target_link_options(test_launcher PRIVATE -Wl,--wrap=panel_game_draw -Wl,--wrap=panel_controller_draw
                      -Wl,--wrap=panel_identity_draw -Wl,--wrap=panel_save_draw -Wl,--wrap=panel_tpak_draw
                      -Wl,--wrap=launcher_model_can_launch -Wl,--wrap=np_save_network_settings
                      -Wl,--wrap=np_lobby_snapshot -Wl,--wrap=np_try_launch)
endif()

# The launcher model tests run the real disc verifier on the demo disc.
if(TARGET test_launcher AND PSX_GUEST_IMAGES)
  add_dependencies(test_launcher guest_images)
  target_compile_definitions(test_launcher PRIVATE TW_DEMO_CUE="${PSX_DEMO_CUE}")
endif()

# The lobby client as a second process for the two-player tests, built from
# its own source and the objects of the lobby client's files and the network
# library.
if(TARGET test_netplay_net)
  add_executable(psx_lobby_test_client ${CMAKE_SOURCE_DIR}/tests/netplay/client/psx_lobby_test_client.cpp
                 $<FILTER:$<TARGET_OBJECTS:psx_netplay>,INCLUDE,/netplay/lobby/psx_lobby_client[_a-z]*[.]cpp[.]o$>
                 ${psx_net_alone_objs})
  target_link_libraries(psx_lobby_test_client PRIVATE Threads::Threads OpenSSL::SSL OpenSSL::Crypto PkgConfig::PSX_NICE)
  set_target_properties(psx_lobby_test_client PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  psx_test_executable(psx_lobby_test_client)
  add_dependencies(test_netplay_net psx_lobby_test_client)
endif()

# A LAN lobby player as its own process, driving the launcher's netplay
# table as the product hands it over (the end-to-end LAN tests run two or
# three of them from separate program folders).
if(TARGET test_netplay_slow)
  add_executable(lan_table_client ${CMAKE_SOURCE_DIR}/tests/netplay/client/lan_table_client.cpp)
  target_link_libraries(lan_table_client PRIVATE psx_all)
  set_target_properties(lan_table_client PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  psx_test_executable(lan_table_client)
  add_dependencies(test_netplay_slow lan_table_client)
  # A player of an ICE match, meeting the other through a lobby server.
  add_executable(netplay_ice_client ${CMAKE_SOURCE_DIR}/tests/netplay/client/netplay_ice_client.cpp)
  target_link_libraries(netplay_ice_client PRIVATE psx_all)
  set_target_properties(netplay_ice_client PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  add_dependencies(test_netplay_slow netplay_ice_client)
  # The LAN match product test meets its players in a lobby through it.
  if(TARGET test_standin_slow)
    add_dependencies(test_standin_slow lan_table_client)
  endif()
endif()

# The identity tests count the account client's initialisations.
if(TARGET test_netplay)
  target_link_options(test_netplay PRIVATE -Wl,--wrap=vnet_account_init)
  # The rollback core's tests make the snapshot ring's creation fail.
  target_link_options(test_netplay PRIVATE -Wl,--wrap=rbe_snap_ring_create)
  # The scheduler binding tests catch what is bound and script the rollback
  # core's answers to the gates.
  target_link_options(test_netplay PRIVATE -Wl,--wrap=_Z14rbe_sched_bindPK15RbeSchedBinding -Wl,--wrap=psx_netplay_rb_active
    -Wl,--wrap=psx_netplay_rb_boot_dig0_gate -Wl,--wrap=psx_netplay_rb_fmv_media_active
    -Wl,--wrap=psx_netplay_rb_fmv_desync_hold -Wl,--wrap=psx_netplay_rb_post_fmv_heal_sticky
    -Wl,--wrap=psx_netplay_rb_fmv_settle_active)
  # The media tests script whether video plays.
  target_link_options(test_netplay PRIVATE -Wl,--wrap=psx_netplay_rb_media_now)
  # The admission barrier tests script netplay, SDL's clock and events, and
  # the program's end (tests/netplay/netplay_barrier_test.cpp).
  target_link_options(test_netplay PRIVATE -Wl,--wrap=SDL_GetTicks -Wl,--wrap=SDL_Delay
    -Wl,--wrap=SDL_PumpEvents -Wl,--wrap=SDL_FlushEvent -Wl,--wrap=SDL_PollEvent
    -Wl,--wrap=psx_netplay_active -Wl,--wrap=psx_netplay_is_running -Wl,--wrap=psx_netplay_pump
    -Wl,--wrap=psx_netplay_in_load_barrier -Wl,--wrap=psx_netplay_peer_disconnected
    -Wl,--wrap=psx_netplay_input_desync -Wl,--wrap=psx_netplay_admit_wait_info -Wl,--wrap=psx_netplay_diverged
    -Wl,--wrap=psx_netplay_needs_local_sample -Wl,--wrap=psx_netplay_stage_local
    -Wl,--wrap=psx_netplay_poll_admit -Wl,--wrap=psx_netplay_wait_recv -Wl,--wrap=psx_netplay_shutdown
    -Wl,--wrap=shutdown_runtime -Wl,--wrap=psx_crash_trace_set_exit_origin
    -Wl,--wrap=psx_netplay_rb_tip_holding -Wl,--wrap=psx_netplay_rb_media_kf_busy
    -Wl,--wrap=netplay_hold_last_present_tick)
  # The rollback episode tests run the timers on a scripted clock, record the
  # rollback messages sent and script the ones taken (pass-through while
  # unscripted).
  target_link_options(test_netplay PRIVATE -Wl,--wrap=psx_host_mono_ms -Wl,--wrap=_Z25vnet_session_send_rb_syncP11VNetSessionjjjjhhh
    -Wl,--wrap=_Z30vnet_session_send_rb_seal_rowsP11VNetSessionjjjhjPK13RbeInputFramei -Wl,--wrap=_Z25vnet_session_take_rb_syncP11VNetSessionPjS1_S1_S1_PhS2_S2_
    -Wl,--wrap=_Z30vnet_session_take_rb_seal_rowsP11VNetSessionPjS1_S1_PhS1_P13RbeInputFramePi -Wl,--wrap=_Z25vnet_session_take_rb_postP11VNetSessionPjS1_S1_S1_Ph
    -Wl,--wrap=psx_netplay_rb_schedule_live_realign -Wl,--wrap=psx_netplay_rb_honor_peer_abort_realign
    -Wl,--wrap=psx_netplay_rb_pick_realign_tip
    -Wl,--wrap=_Z30vnet_session_peek_remote_inputPK11VNetSessionijP14VNetInputFrame
    -Wl,--wrap=_Z33vnet_session_send_rb_frame_commitP11VNetSessionjj)
endif()

# The lobby client's network tests script the account session the hello
# carries, both clocks, the default STUN server, the interface list and the
# list probe's calls (pass-through while unscripted).
if(TARGET test_netplay_net)
  target_link_options(test_netplay_net PRIVATE -Wl,--wrap=vnet_account_session
    -Wl,--wrap=_Z15vnet_os_wall_msv -Wl,--wrap=_Z20vnet_os_monotonic_msv
    -Wl,--wrap=_Z30vnet_external_ipv4_config_initP14VNetStunConfig
    -Wl,--wrap=_Z19vnet_ipv4_enumerateP13VNetIpv4Entryi
    -Wl,--wrap=_Z23vnet_rtt_probe_set_peerP12VNetRttProbePKc
    -Wl,--wrap=_Z22vnet_rtt_probe_ping_tsP12VNetRttProbePm)
endif()

# The launcher window tests count presents, run a hook at every drawn
# frame, stand in for the UI loop (a relaunch), record the order of the
# dialogs drawn, through the driver's stand-ins, and see the launch record
# the lobby room takes.
if(TARGET test_launcher_window)
  set(launcher_wraps draw_ui np_try_launch _Z25launcher_platform_presentP16LauncherPlatform launcher_backend_run draw_setup_wizard_modal
      draw_bios_switch_modal draw_bios_play_modal draw_pgo_modal draw_fmv_timing_modal draw_file_browser_modal
      draw_skip_launcher_modal draw_netplay_player_modal draw_network_settings_modal draw_netplay_host_modal
      draw_join_lobby_modal draw_netplay_direct_modal draw_netplay_automatch_modal draw_moderation_modal
      draw_netplay_report_modal draw_restore_defaults_modal draw_tpak_modal draw_footer draw_settings
      panel_hotkeys_draw)
  list(TRANSFORM launcher_wraps PREPEND "-Wl,--wrap=")
  target_link_options(test_launcher_window PRIVATE ${launcher_wraps})
endif()

# The setup road's tests lay out project roots whose product links the
# libraries of this build folder, and play the demo disc there.
if(TARGET test_launcher_slow AND PSX_GUEST_IMAGES)
  add_dependencies(test_launcher_slow psx_standin guest_images)
  target_compile_definitions(test_launcher_slow PRIVATE TW_BUILD_DIR="${CMAKE_BINARY_DIR}")
endif()
if(TARGET test_launcher_slow)
  add_executable(setup_road_driver ${CMAKE_SOURCE_DIR}/tests/launcher/road/setup_road_driver.cpp)
  target_link_libraries(setup_road_driver PRIVATE psx_all)
  psx_test_executable(setup_road_driver)
  add_dependencies(test_launcher_slow setup_road_driver)
  if(TARGET tarnwheel)
    add_dependencies(test_launcher_slow tarnwheel)
  endif()
  # The setup host as a fresh install starts it, its launcher window walking
  # the wizard (tests/launcher/road/setup_host_window.cpp).
  add_executable(setup_host_road ${CMAKE_SOURCE_DIR}/tests/launcher/road/setup_host_window.cpp)
  target_link_libraries(setup_host_road PRIVATE psx_main psx_all)
  psx_test_executable(setup_host_road)
  target_link_options(setup_host_road PRIVATE -Wl,--wrap=vantle_launcher_run_window
                      -Wl,--wrap=vantle_launcher_relaunch_exe)
  add_dependencies(test_launcher_slow setup_host_road)
  # The same host with its real launcher window, steered from inside its
  # frames (tests/launcher/road/setup_host_steer.cpp) on a private X server.
  add_executable(setup_host_steered ${CMAKE_SOURCE_DIR}/tests/launcher/road/setup_host_steer.cpp)
  target_link_libraries(setup_host_steered PRIVATE psx_main psx_all)
  psx_test_executable(setup_host_steered)
  target_link_options(setup_host_steered PRIVATE -Wl,--wrap=draw_ui
                      -Wl,--wrap=_Z25launcher_platform_presentP16LauncherPlatform
                      -Wl,--wrap=vantle_launcher_run_window -Wl,--wrap=vantle_launcher_relaunch_exe)
  add_dependencies(test_launcher_slow setup_host_steered)
  # That road (on its own X server) does a real generate
  # and build: room for a loaded machine.
  set(road_props ${CMAKE_CURRENT_BINARY_DIR}/test_launcher_slow_window_road.cmake)
  file(WRITE ${road_props}
    "foreach(t IN LISTS test_launcher_slow_TESTS)\n"
    "  if(t MATCHES \"^SetupWindowRoad[.]\")\n"
    "    set_tests_properties(\${t} PROPERTIES TIMEOUT 900)\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${road_props})
endif()
