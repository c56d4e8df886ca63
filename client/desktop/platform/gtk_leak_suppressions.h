// GTK, fontconfig and WebKit keep process-lifetime allocations that they never free; they are
// not this program's leaks. Include in exactly one file of each program that starts GTK; the hook
// is read only by the leak checker of a sanitizer build.
#pragma once

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libfontconfig.so\nleak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\n"
         "leak:libgio-2.0.so\nleak:libpango\nleak:libcairo.so\nleak:libharfbuzz.so\n"
         "leak:libX11.so\nleak:libatk\nleak:libdbus\nleak:libsoup-3.0.so\nleak:libnotify\n"
         "leak:libayatana\nleak:libdbusmenu\nleak:libgdk_pixbuf\n";
}
