; The Windows installer of 鲸梭快传 (quarlo_downloader and quarlo-cli), built with NSIS.
; Per user: installs into %LOCALAPPDATA%\Programs, writes only under HKCU, needs no administrator.
;
;   makensis -DVERSION=1.1.8.15 -DVERSION_TEXT=1.1.8+15 -DSTAGE=<folder> -DFILE_LIST=<nsh>
;            -DOUTFILE=<setup.exe> [-DDEVBUILD] [-DSIGN=<command>] [-DTARGET=<target>] packaging/windows/quarlo.nsi
; STAGE holds the deployed program, laid out from packaging/windows/deploy.list (./dev
; package-windows); FILE_LIST removes exactly those files (packaging/windows/file_list.py writes
; it), so that the uninstaller never deletes anything it did not install, whatever folder was
; chosen. DEVBUILD marks an installer of a development build (the local substitute service, the
; development CA), made only for the tests: its name, title and install folder say so, and it is
; never a release. SIGN is a command that signs the file named after it (with a timestamp): the
; installer and the uninstaller it carries are signed with it as makensis writes them.


Unicode true
; 32-bit: the NSIS that Windows runners install ships only x86 stubs and plugins. A 32-bit
; installer writes the same per-user folders and HKCU keys (neither is redirected for 32-bit
; programs) and installs the 64-bit program all the same. TARGET is for the installer's own test
; under wine on a machine that runs no 32-bit program (-DTARGET=amd64-unicode, with Debian's
; NSIS, which has those stubs too); a release never sets it.
!ifndef TARGET
  !define TARGET x86-unicode
!endif
Target ${TARGET}
ManifestDPIAware true
RequestExecutionLevel user
; A file that cannot be written (still in use) stops the installation instead of being skipped,
; which would leave old and new files mixed; a silent run then ends with an error.
AllowSkipFiles off
!ifdef DEVBUILD
  SetCompressor zlib ; a test installer: made quickly, never shipped
!else
  SetCompressor /SOLID lzma
!endif

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "WinMessages.nsh"

!ifndef VERSION | VERSION_TEXT | STAGE | FILE_LIST | OUTFILE
  !error "VERSION, VERSION_TEXT, STAGE, FILE_LIST and OUTFILE must be given with -D"
!endif
!ifdef SIGN
  !finalize '${SIGN} "%1"' = 0
  !uninstfinalize '${SIGN} "%1"' = 0
!endif

!define PRODUCT "鲸梭快传"
!define PUBLISHER "Quarlo"
!define PROGRAM "quarlo_downloader.exe"
!define CLI "quarlo-cli.exe"
!define WINDOW_TITLE "鲸梭快传"
!define CLOSE_WAIT_SECONDS 5
!define SYNCHRONIZE 0x00100000
!define WAIT_OBJECT_0 0
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QuarloDownloader"
!define SCHEME_KEY "Software\Classes\quarlodl"

!ifdef DEVBUILD
  !define FOLDER "QuarloDownloader-DevBuild-Test"
  Name "${PRODUCT} (DEVELOPMENT BUILD, TEST ONLY, NOT A RELEASE)"
  BrandingText "DEVELOPMENT BUILD TEST INSTALLER - NOT A RELEASE"
  !undef UNINSTALL_KEY
  !define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QuarloDownloader-DevBuild-Test"
!else
  !define FOLDER "QuarloDownloader"
  Name "${PRODUCT}"
!endif

OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${FOLDER}"
; An earlier installation is upgraded where it is.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"

VIProductVersion "${VERSION}"
VIFileVersion "${VERSION}"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} 安装程序"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION_TEXT}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION_TEXT}"
VIAddVersionKey /LANG=0 "LegalCopyright" "Copyright (C) Quarlo. All rights reserved."

!define MUI_ICON "../../src/host/icons/quarlo-downloader.ico" ; makensis works in this folder
!define MUI_UNICON "../../src/host/icons/quarlo-downloader.ico" ; makensis works in this folder
!define MUI_ABORTWARNING
!define MUI_LANGDLL_REGISTRY_ROOT HKCU
!define MUI_LANGDLL_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MUI_LANGDLL_REGISTRY_VALUENAME "InstallerLanguage"
!define MUI_FINISHPAGE_RUN "$INSTDIR\${PROGRAM}"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "SimpChinese"
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_RESERVEFILE_LANGDLL

LangString CloseProgram ${LANG_SIMPCHINESE} "${PRODUCT} 正在运行，已请它关闭，但它没有在 ${CLOSE_WAIT_SECONDS} 秒内退出。请关闭它后点“重试”，或点“取消”停止。"
LangString CloseProgram ${LANG_ENGLISH} "${PRODUCT} is running. It was asked to close but did not exit within ${CLOSE_WAIT_SECONDS} seconds. Close it and choose Retry, or choose Cancel to stop."
LangString CliRunning ${LANG_SIMPCHINESE} "quarlo-cli.exe 正在运行（可能正在下载）。安装程序不会结束它：请等它结束或按 Ctrl-C 停止后点“重试”，或点“取消”停止。"
LangString CliRunning ${LANG_ENGLISH} "quarlo-cli.exe is running (it may be downloading). The installer will not end it: wait until it ends or stop it with Ctrl-C, then choose Retry, or choose Cancel to stop."
LangString Stopped ${LANG_SIMPCHINESE} "已停止，未做任何更改。"
LangString Stopped ${LANG_ENGLISH} "Stopped; nothing was changed."
LangString OldNotRemoved ${LANG_SIMPCHINESE} "无法移除旧版本的文件（卸载程序返回 $1）。已停止。"
LangString OldNotRemoved ${LANG_ENGLISH} "The files of the earlier version could not be removed (its uninstaller returned $1). Stopped."

; The desktop program is asked to close as the user would close it (its window gets WM_CLOSE:
; running downloads are paused and reported), and given a few seconds. Its window is told from
; others by its title, its class (one of Qt's, "Qt...") and its being visible: Qt also keeps hidden
; windows of the same title and class, which do not close the program. What counts is the end of
; its process, not of its window: the program goes on ending its session after the window has
; gone, and its files stay in use until the process has ended. A copy that runs without a window
; (starting, or ending) keeps its executable from being opened for writing, which is how it is
; recognised. Silent: a program that stays makes the run stop with exit code 2.
!macro CloseRunningProgram un
  Function ${un}closeRunningProgram
    retry:
    StrCpy $4 0 ; the window after which to look
    next:
    FindWindow $0 "" "${WINDOW_TITLE}" "" $4
    ${If} $0 != 0
      StrCpy $4 $0
      System::Call 'user32::IsWindowVisible(p r0) i .r5'
      System::Call 'user32::GetClassNameW(p r0, w .r6, i ${NSIS_MAX_STRLEN}) i'
      StrCpy $6 $6 2
      ${If} $5 == 0
      ${OrIf} $6 != "Qt"
        Goto next
      ${EndIf}
      ; The process behind the window, opened before it is asked to close, so that its end is seen.
      System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1) i'
      System::Call 'kernel32::OpenProcess(i ${SYNCHRONIZE}, i 0, i r1) p .r2'
      SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=2000
      ${If} $2 P<> 0
        System::Call 'kernel32::WaitForSingleObject(p r2, i ${CLOSE_WAIT_SECONDS}000) i .r3'
        System::Call 'kernel32::CloseHandle(p r2)'
        ${If} $3 == ${WAIT_OBJECT_0}
          Goto retry ; ended: look again, for another copy
        ${EndIf}
        Goto stays
      ${EndIf}
    ${EndIf}
    ; No window (or its process could not be opened): wait while the executable is in use.
    StrCpy $1 0
    ${Do}
      ${IfNot} ${FileExists} "$INSTDIR\${PROGRAM}"
        Return
      ${EndIf}
      ClearErrors
      FileOpen $0 "$INSTDIR\${PROGRAM}" a
      ${IfNot} ${Errors}
        FileClose $0
        Return
      ${EndIf}
      Sleep 250
      IntOp $1 $1 + 1
    ${LoopUntil} $1 >= 20 ; CLOSE_WAIT_SECONDS at 4 steps a second
    stays:
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(CloseProgram)" /SD IDCANCEL IDRETRY retry
    DetailPrint "$(Stopped)"
    SetErrorLevel 2
    Quit
  FunctionEnd

  ; A running quarlo-cli.exe is never ended: it may be in the middle of a download. A running
  ; executable cannot be opened for writing, which is how it is recognised.
  Function ${un}waitForCli
    retry:
    ${IfNot} ${FileExists} "$INSTDIR\${CLI}"
      Return
    ${EndIf}
    ClearErrors
    FileOpen $0 "$INSTDIR\${CLI}" a
    ${IfNot} ${Errors}
      FileClose $0
      Return
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(CliRunning)" /SD IDCANCEL IDRETRY retry
    DetailPrint "$(Stopped)"
    SetErrorLevel 2
    Quit
  FunctionEnd
!macroend
!insertmacro CloseRunningProgram ""
!insertmacro CloseRunningProgram "un."

; An earlier installation's files go first, with its own uninstaller, which removes exactly the
; files that version installed: a file that this version no longer has (a plugin dropped from the
; package, say) must not stay behind and be loaded. Run in place (_?=), so that it is waited for.
; The scheme, the shortcut and the Add/Remove Programs entry it removes are written again below.
Function removeEarlierVersion
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 == ""
  ${OrIfNot} ${FileExists} "$0\uninstall.exe"
    Return
  ${EndIf}
  ClearErrors
  ExecWait '"$0\uninstall.exe" /S _?=$0' $1
  ${If} ${Errors}
  ${OrIf} $1 != 0
    MessageBox MB_OK|MB_ICONSTOP "$(OldNotRemoved)" /SD IDOK
    DetailPrint "$(OldNotRemoved)"
    SetErrorLevel 2
    Quit
  ${EndIf}
  Delete "$0\uninstall.exe"
  RMDir "$0" ; an earlier installation elsewhere leaves no empty folder
FunctionEnd

Function .onInit
  SetShellVarContext current
  !insertmacro MUI_LANGDLL_DISPLAY
FunctionEnd

Section "Install"
  SetShellVarContext current
  Call closeRunningProgram
  Call waitForCli
  Call removeEarlierVersion
  SetOutPath "$INSTDIR"
  File /r "${STAGE}\*"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The scheme, so that the web site's hand-off works right away.
  WriteRegStr HKCU "${SCHEME_KEY}" "" "URL:${PRODUCT}"
  WriteRegStr HKCU "${SCHEME_KEY}" "URL Protocol" ""
  WriteRegStr HKCU "${SCHEME_KEY}\DefaultIcon" "" '"$INSTDIR\${PROGRAM}",0'
  WriteRegStr HKCU "${SCHEME_KEY}\shell\open\command" "" '"$INSTDIR\${PROGRAM}" "%1"'

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\${PROGRAM}" 0

  ; Add/Remove Programs.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION_TEXT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${PROGRAM}",0'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Function un.onInit
  SetShellVarContext current
  !insertmacro MUI_UNGETLANGUAGE
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.closeRunningProgram
  Call un.waitForCli

  ; The scheme goes only when it still starts this copy: another copy or another program that
  ; took it since keeps it. (StrCmp ignores case, as Windows' paths do.)
  ReadRegStr $0 HKCU "${SCHEME_KEY}\shell\open\command" ""
  StrCmp $0 '"$INSTDIR\${PROGRAM}" "%1"' 0 +2
    DeleteRegKey HKCU "${SCHEME_KEY}"

  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  !include "${FILE_LIST}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR" ; only when nothing else is left in it
SectionEnd
