#pragma once
// TaskDialogIndirect, looked up at run time so a process without the common-controls 6 manifest (a
// test program) still starts; MessageBoxW stands in where it is missing.
// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on

namespace valdren::win32 {

// Shows `config` modally; `pressed` gets the button id. Falls back to a message box with `fallback_text`.
HRESULT show_task_dialog(const TASKDIALOGCONFIG& config, int* pressed, const wchar_t* fallback_text);

}  // namespace valdren::win32
