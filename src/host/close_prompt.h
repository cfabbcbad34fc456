#pragma once
// Closing the window while a download runs asks the player first: the download stops, and its part
// waits for the next start. Both window hosts ask with these words; a close that another program asks
// for (the installer) never asks.
#include <string_view>

namespace valdren::host {

// True when closing the window now would stop a download.
bool close_needs_asking();

// Stops the running download so that its part is kept whole for the next start.
void stop_download_for_close();

inline constexpr std::string_view kCloseQuestionTitle = "Valdren";
inline constexpr std::string_view kCloseQuestion = "Egy letöltés még fut. Biztosan kilépsz?";
inline constexpr std::string_view kCloseQuestionDetail =
    "A letöltés most megáll, de a launcher következő indításakor folytatható onnan, ahol abbamaradt.";

}  // namespace valdren::host
