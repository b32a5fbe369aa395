/* The one source of a library whose code comes from another build folder
   (PSX_PREBUILT_DIR): an archive needs a member. */
typedef int psx_prebuilt_stub_unit;
