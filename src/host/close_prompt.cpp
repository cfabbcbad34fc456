/*
 * Ties closing the window to the client's download state and cancellation.
 */
#include "host/close_prompt.h"

#include "client/cancel.h"
#include "log/log.h"

namespace valdren::host {

bool close_needs_asking() { return client::downloads_running(); }

void stop_download_for_close() {
  // Logs only when the cancel returns true.
  if (client::cancel_running_downloads()) log::write("window closed by the player: the download is stopped, its part kept");
}

}  // namespace valdren::host
