// Kestrove Network: the desktop client.
#include <sys/prctl.h>

#include "client/desktop/assets/embedded_assets.h"
#include "client/desktop/composition.h"
#include "client/desktop/platform/desktop_program.h"
#include "client/desktop/platform/gtk_leak_suppressions.h"

// Before any library's initialiser runs (the loader calls the program's own early initialisers
// first): no other process of this user may trace this one, read or write its memory, or take
// its descriptors, so nothing but code the user loads into it can speak for it to the helper.
static void nonDumpable(int, char**, char**) {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}
__attribute__((section(".preinit_array"), used)) static void (*kNonDumpable)(int, char**,
                                                                            char**) = nonDumpable;

// GnuTLS comes into the program only as a dependency of libcurl's LDAP and RTMP support, which the
// program never uses (its transfers are HTTPS through OpenSSL). Its initialiser would still set up
// the whole library when it is loaded (random generator, algorithm tables, system priorities,
// p11-kit): half a megabyte held for nothing. This is GnuTLS's own switch for that
// (GNUTLS_SKIP_GLOBAL_INIT in <gnutls/gnutls.h>); a library that does use GnuTLS initialises it
// itself, as libldap and librtmp do.
extern "C" int _gnutls_global_init_skip(void) {
  return 1;
}

int main(int argc, char** argv) {
  // runDesktop first of all ignores SIGPIPE: a peer that closes its end gives a write error.
  return kestrove::desktop::gtk::runDesktop(
      argc, argv,
      [](std::string_view name) { return kestrove::desktop::assets::embeddedAsset(name); },
      kestrove::desktop::compositionRoot());
}
