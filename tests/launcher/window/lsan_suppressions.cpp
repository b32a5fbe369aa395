// SDL's desktop session helpers keep a libdbus buffer for the life of the
// process; Mesa, the GL dispatch layers and Xlib keep theirs too.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\nleak:libX11.so\nleak:libGLX_mesa.so\n"
         "leak:libGLdispatch.so\nleak:libGLX.so\nleak:_dri.so\nleak:libLLVM\n";
}
