#pragma once
// What the leak checker of a sanitizer build leaves out: the font and
// JavaScript engines under GTK and WebKit, and GTK's accessibility bridge
// with the libdbus connection it talks over (nothing of ours uses libdbus: we
// speak D-Bus through GIO and sd-bus), keep what they set up for the life of
// the process and never free it, which would fail every window test. Include
// this in exactly one file of each executable (its `main`); it defines the
// hook the sanitizer runtime looks for, and nothing in any other build.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:atk_bridge_adaptor_init\n"
         "leak:libdbus-1.so\n";
}
#endif
