// The script host's table of operations for the drawing library.
#include "scripthost/host/plhost.h"
#include "scripthost/plobj/plobj.h"

namespace {

const DrwScriptHost kHost{plo_handler};

// Linking this library makes every engine start install the table first.
const int g_registered = (plo_set_host_installer(plo_install_host), 1);

}  // namespace

void plo_install_host() {
  (void)g_registered;
  drw_set_script_host(&kHost);
}
