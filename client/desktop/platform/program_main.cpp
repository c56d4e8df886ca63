// Kestrove Network: the desktop client.
#include "client/desktop/assets/embedded_assets.h"
#include "client/desktop/composition.h"
#include "client/desktop/platform/desktop_program.h"
#include "client/desktop/platform/gtk_leak_suppressions.h"

int main(int argc, char** argv) {
  // runDesktop first of all ignores SIGPIPE: a peer that closes its end gives a write error.
  return kestrove::desktop::gtk::runDesktop(
      argc, argv,
      [](std::string_view name) { return kestrove::desktop::assets::embeddedAsset(name); },
      kestrove::desktop::compositionRoot());
}
