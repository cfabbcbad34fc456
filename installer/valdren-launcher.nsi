; The launcher's per-user installer (no administrator rights). Built by CMake with makensis:
;   -DVERSION=1.0.0 -DLAUNCHER_EXE=... -DICON=... -DOUTFILE=... [-DSIGN_COMMAND=cmake/authenticode-sign]
; Understands what the launcher's self-update passes: /P (passive), /S (quiet), /UPDATE, /R (start the
; launcher afterwards) and /ARGS followed by the launcher's own arguments (always last).
; A 64-bit installer for the 64-bit launcher (and for Wine without its 32-bit half).
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!define PRODUCT "Valdren Launcher"
!define EXE "valdren-launcher.exe"
!define REG_APP "Software\valdren\Valdren Launcher"
!define REG_UNINSTALL "Software\Microsoft\Windows\CurrentVersion\Uninstall\com.valdren.launcher"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${REG_APP}" "InstallDir"
BrandingText "${PRODUCT} ${VERSION}"

!ifdef SIGN_COMMAND
  ; The uninstaller is written into the installer, so it is signed before it goes in; the installer
  ; once it is whole. A failed signing fails the build and leaves no unsigned installer behind.
  !uninstfinalize '"${SIGN_COMMAND}" "%1"' = 0
  !finalize '"${SIGN_COMMAND}" --remove-on-failure "%1"' = 0
!endif

VIProductVersion "${VERSION}.0"
VIAddVersionKey "CompanyName" "valdren"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "valdren"

!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "StrFunc.nsh"
${StrStr}

Var Passive
Var Update
Var Relaunch
Var LaunchArgs

Page directory SkipWhenUnattended
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  ${GetParameters} $0
  ; Everything after /ARGS belongs to the launcher, so options are looked for only before it.
  ${StrStr} $1 $0 "/ARGS"
  ${If} $1 != ""
    StrLen $2 $1
    StrLen $3 $0
    IntOp $3 $3 - $2
    StrCpy $0 $0 $3
    StrCpy $LaunchArgs $1 "" 5
    ; Drop the blank that separates /ARGS from the first argument.
    StrCpy $2 $LaunchArgs 1
    ${If} $2 == " "
      StrCpy $LaunchArgs $LaunchArgs "" 1
    ${EndIf}
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/P" $2
  ${IfNot} ${Errors}
    StrCpy $Passive 1
    SetAutoClose true
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/UPDATE" $2
  ${IfNot} ${Errors}
    StrCpy $Update 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/R" $2
  ${IfNot} ${Errors}
    StrCpy $Relaunch 1
  ${EndIf}
FunctionEnd

Function SkipWhenUnattended
  ${If} $Passive == 1
  ${OrIf} $Update == 1
    Abort
  ${EndIf}
FunctionEnd

Section "Install"
  SetOutPath "$INSTDIR"
  ; An update starts while the old launcher is still ending: give it a moment to let go of its file.
  StrCpy $9 0
  ${Do}
    ClearErrors
    Delete "$INSTDIR\${EXE}"
    ${IfNot} ${Errors}
    ${OrIfNot} ${FileExists} "$INSTDIR\${EXE}"
      ${Break}
    ${EndIf}
    IntOp $9 $9 + 1
    ${If} $9 >= 20
      ${Break}
    ${EndIf}
    Sleep 250
  ${Loop}
  File "/oname=${EXE}" "${LAUNCHER_EXE}"

  ; The launcher's self-update reads this to name its installer kind.
  FileOpen $0 "$INSTDIR\installer-kind.txt" w
  FileWrite $0 "nsis"
  FileClose $0

  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}"

  WriteRegStr HKCU "${REG_APP}" "InstallDir" "$INSTDIR"
  WriteRegStr HKCU "${REG_UNINSTALL}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${REG_UNINSTALL}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${REG_UNINSTALL}" "Publisher" "valdren"
  WriteRegStr HKCU "${REG_UNINSTALL}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${REG_UNINSTALL}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${REG_UNINSTALL}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${REG_UNINSTALL}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${REG_UNINSTALL}" "NoModify" 1
  WriteRegDWORD HKCU "${REG_UNINSTALL}" "NoRepair" 1
SectionEnd

Function .onInstSuccess
  ${If} $Relaunch == 1
    Exec '"$INSTDIR\${EXE}" $LaunchArgs'
  ${EndIf}
FunctionEnd

Section "Uninstall"
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\installer-kind.txt"
  Delete "$INSTDIR\uninstall.exe"
  ; The web view's data folder, and the one beside the program that earlier versions used; the
  ; player's settings in the roaming AppData stay.
  RMDir /r "$LOCALAPPDATA\com.valdren.launcher\EBWebView"
  RMDir "$LOCALAPPDATA\com.valdren.launcher"
  RMDir /r "$INSTDIR\${EXE}.WebView2"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${REG_UNINSTALL}"
  DeleteRegKey HKCU "${REG_APP}"
  DeleteRegKey /ifempty HKCU "Software\valdren"
SectionEnd
