// vmr-local's usage text, on its own so that the manual page generator can take it without the
// service and the libraries behind it.
#include "local/usage.h"

namespace local {

// The adjacent literals join into one string, so each line has to carry its own \n. The defaults,
// such as 8787, and the quoted start-up lines are plain text that nothing here ties to the code
// that acts on them, so a change there has to be repeated here. The include above is needed too: a
// const pointer at namespace scope is private to its file unless an extern declaration comes
// first, and users of kUsage would then fail to link.
const char* const kUsage =
    "Usage: vmr-local [--port N] [--apps-port N] [--data DIR] [--step-ms N] [--clock-scale N]\n"
    "                 [--tls-cert FILE --tls-key FILE]\n"
    "\n"
    "Runs the deployment service on this machine, on 127.0.0.1 only.\n"
    "\n"
    "Options:\n"
    "  --port N         port to listen on (default 8787; 0 picks a free one)\n"
    "  --apps-port N    where deployed workers answer (default 8788; 0 picks a free\n"
    "                   one), each as WORKER.ENVIRONMENT.STACK.localhost:N\n"
    "  --data DIR       data directory (default $XDG_DATA_HOME/vmr-local or\n"
    "                   ~/.local/share/vmr-local)\n"
    "  --step-ms N      pause between deployment steps in milliseconds (default 50)\n"
    "  --clock-scale N  run the clock of schedule and interval triggers N times\n"
    "                   faster (default 1)\n"
    "  --tls-cert FILE  serve HTTPS with this certificate chain (PEM)\n"
    "  --tls-key FILE   and this private key (PEM); give both or neither\n"
    "  -h, --help       show this help\n"
    "  --version        show the version\n"
    "\n"
    "The first line on standard output is \"listening on http://127.0.0.1:PORT\"\n"
    "(https with --tls-cert). The second is \"workers on http://127.0.0.1:PORT\",\n"
    "the apps port. The next is \"console on http://127.0.0.1:PORT/?code=CODE\": the\n"
    "read-only web console, where the code signs one browser in.\n"
    "On first start a personal token is written to DIR/personal-token (mode 0600).\n";

}  // namespace local
